#include "commands/settings.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "export.hpp"
#include "store/articles.hpp"
#include "store/store.hpp"
#include "text.hpp"

namespace velto::settings_commands {

namespace {

llm::Transport transport_of(const App& app) { return app.transport ? *app.transport : llm::Transport{}; }

platform::keystore::KeyStore& keys_of(const App& app) {
    if (app.transport && app.transport->keys) return *app.transport->keys;
    return platform::keystore::system();
}

// Whether anything is at the path itself: a symbolic link counts, whether or not it leads
// anywhere, so a dangling link is confirmed like a file instead of failing at the move.
Result<bool> occupied(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) return true;
    if (errno == ENOENT) return false;
    return fail(EXPORT_CHECK_FAILED);
}

}  // namespace

Result<std::optional<llm::Settings>> read_settings(Database& db) {
    return with_store(db, [](store::Store& s) { return llm::settings(s); });
}

Result<void> save_settings(App& app, Database& db, std::string base_url, std::string model, std::string api_key) {
    return run_blocking<void>([&]() -> Result<void> {
        auto guard = VELTO_TRY(db.lock());
        auto previous = VELTO_TRY(guard->config());
        return llm::configure(previous, base_url, model, api_key, *guard, keys_of(app));
    });
}

Result<void> test_connection(App& app, Database& db) {
    auto config = VELTO_TRY(with_store(db, [](store::Store& s) { return s.config(); }));
    if (!config) return fail(NOT_CONFIGURED);
    const llm::Transport transport = transport_of(app);
    return run_blocking<void>([&]() { return llm::test_connection(*config, transport); });
}

std::string suggested_name(std::string_view title) {
    std::string name(text::trim(exporting::file_name(title, 60)));
    if (name.empty()) name = "Velto";
    return name + ".md";
}

Result<bool> export_markdown(App& app, Database& db, std::string id, std::int64_t revision) {
    auto article = VELTO_TRY(with_store(db, [&](store::Store& s) { return store::articles::load(s, id); }));
    if (article.revision != revision) return fail(EXPORT_STALE);
    if (text::blank(article.markdown)) return fail(EXPORT_EMPTY);
    Host* host = app.host;
    if (!host) return fail(JOB_INTERRUPTED);

    return run_blocking<bool>([&]() -> Result<bool> {
        auto chosen = host->save_file("导出文章", suggested_name(article.title), FileFilter{"Markdown", {"md"}});
        if (!chosen) return false;
        std::filesystem::path target = std::move(*chosen);
        if (target.empty() || !target.is_absolute()) return fail(EXPORT_NOT_LOCAL);
        // The save dialog leaves the name as typed; the file is Markdown whatever the author
        // typed, and the question about an existing file is asked about the name written.
        if (!target.has_extension()) target += ".md";
        auto exists = VELTO_TRY(occupied(target));
        if (exists && !host->confirm("已有同名文件，是否用当前正文覆盖？", "覆盖", "取消")) return false;
        if (!exporting::write(target, article.markdown, exists)) return fail(EXPORT_FAILED);
        return true;
    });
}

}  // namespace velto::settings_commands
