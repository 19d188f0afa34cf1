/*
 * Carries out the article requests as store calls made under the database lock. Listing, opening,
 * creating, saving, copying and preparing a delete go through under_lock, which reduces a store
 * failure to its message. The delete itself locks by hand, since it also needs the audio-task
 * guard, and takes the DeletePreview type that prepare_delete answers with.
 */
#include "commands/articles.hpp"

#include <optional>

namespace velto::article_commands {

namespace articles = store::articles;

Result<std::vector<articles::ArticleSummary>> list_articles(Database& db) {
    return under_lock(db, [](store::Store& s) { return articles::list(s); });
}

Result<articles::Article> open_article(Database& db, std::string id) {
    return under_lock(db, [&](store::Store& s) { return articles::load(s, id); });
}

Result<articles::Article> create_article(Database& db) {
    return under_lock(db, [](store::Store& s) { return articles::create(s, articles::Fields{}); });
}

Result<articles::Article> save_article(Database& db, std::string id, std::int64_t revision, articles::Fields fields) {
    return under_lock(db, [&](store::Store& s) { return articles::save(s, id, revision, fields); });
}

Result<articles::Article> save_copy(Database& db, articles::Fields fields) {
    // Appended unconditionally, so copying "A（副本）" gives "A（副本）（副本）". The fields are a by-value
    // parameter, so the caller's title stays unchanged.
    fields.title += COPY_SUFFIX;
    return under_lock(db, [&](store::Store& s) { return articles::create(s, fields); });
}

Result<articles::DeletePreview> prepare_delete(Database& db, std::string id, std::int64_t revision) {
    return under_lock(db, [&](store::Store& s) { return articles::prepare_delete(s, id, revision); });
}

Result<void> delete_article(Database& db, voice::Voice& voice, articles::DeletePreview preview) {
    // File lock before the database lock, never the other way round.
    auto entered = voice.enter();
    if (!entered) return fail(entered.error());
    // Optional so that it can be released early: at scope end the later-declared lock would go
    // first.
    std::optional<voice::Guard> guard(std::move(*entered));
    auto lock = db.lock();
    if (!lock) return fail(lock.error());
    auto done = articles::remove(**lock, preview);
    // Runs before the result is checked, so a failed removal gives up the guard in the same order.
    guard.reset();
    if (!done) return fail(done.error().message());
    return {};
}

}  // namespace velto::article_commands
