/*
 * Serves an article's version history and turns a confirmed preview into a new version. Listing,
 * restoring, accepting and previewing each run in one hold of the store. Generation is a longer
 * job: it takes a draft lock, begins the request in the store, asks the service, then records the
 * parsed reply against that same request.
 */
#include "commands/versions.hpp"

#include "draft.hpp"
#include "llm.hpp"
#include "writing.hpp"

namespace velto::version_commands {

namespace versions = store::versions;
namespace articles = store::articles;

Result<std::vector<versions::Version>> list_versions(Database& db, std::string id) {
    return with_store(db, [&](store::Store& s) { return versions::list(s, id); });
}

Result<articles::Article> restore_version(Database& db, std::string id, std::string version, std::int64_t revision) {
    return with_store(db, [&](store::Store& s) { return versions::restore(s, id, version, revision); });
}

Result<std::optional<articles::Article>> apply_draft(Database& db, std::string id, std::string version) {
    return with_store(db, [&](store::Store& s) -> Result<std::optional<articles::Article>> {
        auto accepted = VELTO_TRY(versions::accept_draft(s, id, version));
        // An acceptance that did not happen is a success holding an empty optional, not an error,
        // so callers must test both the Result and its value.
        if (!accepted) return std::nullopt;
        // Under the same hold, so the page gets exactly the text the acceptance produced.
        auto article = VELTO_TRY(articles::load(s, id));
        return article;
    });
}

Result<versions::Preview> prepare_draft(Database& db, std::string id, std::int64_t revision,
                                        std::vector<style::Evidence> examples, std::vector<std::string> omitted) {
    return with_store(db, [&](store::Store& s) { return draft::preview(s, id, revision, examples, omitted); });
}

Result<std::optional<std::string>> generate_draft(App& app, Database& db, versions::Preview preview) {
    return run_blocking<std::optional<std::string>>(
        [&app, &db, preview = std::move(preview)]() -> Result<std::optional<std::string>> {
            // Both checks come before any lock or store step, so without a cache directory no
            // draft has been begun.
            if (!app.host) return fail(std::string(NO_CACHE_DIR));
            auto cache = app.host->cache_dir();
            if (!cache) return fail(std::string(NO_CACHE_DIR));
            // Declared first so it goes last: held from before begin_draft until after record_draft.
            auto draft_lock = VELTO_TRY(writing::lock_draft(*cache, preview.id));

            // Lives outside the inner block because that block's end releases the database lock,
            // while the request is still needed for the exchange and for record_draft.
            std::optional<draft::Request> request;
            {
                auto guard = VELTO_TRY(db.lock());
                auto begun = VELTO_TRY(versions::begin_draft(*guard, preview));
                request.emplace(std::move(begun));
            }

            // The database stays unlocked for the whole exchange with the service.
            const llm::Transport production;
            auto reply = VELTO_TRY(llm::complete(request->settings, llm::Prompt{request->system, request->materials},
                                                 app.transport ? *app.transport : production));

            auto guard = VELTO_TRY(db.lock());
            // A reply that does not parse ends the job here, before record_draft, so no version is
            // recorded from it.
            auto parsed = VELTO_TRY(draft::parse(reply));
            auto recorded = VELTO_TRY(versions::record_draft(*guard, *request, std::move(parsed)));
            return recorded;
        });
}

}  // namespace velto::version_commands
