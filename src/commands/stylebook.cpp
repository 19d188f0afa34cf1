/*
 * Forwards the sample, preference and preview commands to the stylebook store, each in one
 * with_store call. Style extraction goes further: the store turns the confirmed preview into a
 * request, the model service answers it, and the reply is parsed into candidates for the caller.
 */
#include "commands/stylebook.hpp"

#include "llm.hpp"

namespace velto::stylebook_commands {

namespace stylebook = store::stylebook;

Result<stylebook::Library> style_library(Database& db) {
    return with_store(db, [](store::Store& s) { return stylebook::library(s); });
}

Result<std::string> save_sample(Database& db, std::string title, std::string body, std::string origin) {
    return with_store(db, [&](store::Store& s) { return stylebook::add_sample(s, title, body, origin); });
}

Result<void> remove_sample(Database& db, std::string id) {
    return with_store(db, [&](store::Store& s) { return stylebook::remove_sample(s, id); });
}

Result<void> save_preference(Database& db, stylebook::Preference preference) {
    return with_store(db, [&](store::Store& s) { return stylebook::save_preference(s, preference); });
}

Result<void> remove_preference(Database& db, std::string id, std::int64_t revision) {
    return with_store(db, [&](store::Store& s) { return stylebook::remove_preference(s, id, revision); });
}

Result<stylebook::StylePreview> prepare_style(Database& db, std::vector<std::string> ids) {
    return with_store(db, [&](store::Store& s) { return stylebook::style_preview(s, ids); });
}

Result<std::vector<style::Candidate>> extract_style(App& app, Database& db, stylebook::StylePreview preview) {
    auto request = VELTO_TRY(with_store(db, [&](store::Store& s) { return stylebook::begin_style(s, preview); }));
    const llm::Transport transport = app.transport ? *app.transport : llm::Transport{};
    // Capturing by reference works because run_blocking hands back the job's result, so request
    // and transport are still alive while the lambda uses them.
    return run_blocking<std::vector<style::Candidate>>([&]() -> Result<std::vector<style::Candidate>> {
        auto reply =
            VELTO_TRY(llm::complete(request.settings, llm::Prompt{request.system, request.materials}, transport));
        // These samples come from begin_style, not from the preview argument, so the reply is
        // judged by what the store returned.
        return style::parse(reply, request.samples);
    });
}

}  // namespace velto::stylebook_commands
