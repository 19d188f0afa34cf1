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
    return with_store(db, [&](store::Store& s) -> store::Result<std::optional<articles::Article>> {
        auto accepted = versions::accept_draft(s, id, version);
        if (!accepted) return std::unexpected(accepted.error());
        if (!*accepted) return std::nullopt;
        // Under the same hold, so the page gets exactly the text the acceptance produced.
        auto article = articles::load(s, id);
        if (!article) return std::unexpected(article.error());
        return std::move(*article);
    });
}

}  // namespace velto::version_commands
