/*
 * Runs each article command as one store call inside with_store, passing the store's result or
 * error straight back. Saving and preparing a deletion hand the caller's revision to the store
 * along with the id. Deletion takes two steps: the preview from prepare_delete comes back as the
 * argument of delete_article, which alone here also needs the voice guard.
 */
#include "commands/articles.hpp"

namespace velto::article_commands {

namespace articles = store::articles;

Result<std::vector<articles::ArticleSummary>> list_articles(Database& db) {
    return with_store(db, [](store::Store& s) { return articles::list(s); });
}

Result<articles::Article> open_article(Database& db, std::string id) {
    return with_store(db, [&](store::Store& s) { return articles::load(s, id); });
}

Result<articles::Article> create_article(Database& db) {
    return with_store(db, [](store::Store& s) { return articles::create(s, articles::Fields{}); });
}

Result<articles::Article> save_article(Database& db, std::string id, std::int64_t revision, articles::Fields fields) {
    return with_store(db, [&](store::Store& s) { return articles::save(s, id, revision, fields); });
}

Result<articles::Article> save_copy(Database& db, articles::Fields fields) {
    // Changes only this by-value copy, and create takes no id, so the copy becomes a separate
    // article: "A" is stored as "A（副本）".
    fields.title += COPY_SUFFIX;
    return with_store(db, [&](store::Store& s) { return articles::create(s, fields); });
}

Result<articles::DeletePreview> prepare_delete(Database& db, std::string id, std::int64_t revision) {
    return with_store(db, [&](store::Store& s) { return articles::prepare_delete(s, id, revision); });
}

Result<void> delete_article(Database& db, voice::Voice& voice, articles::DeletePreview preview) {
    return with_guard_and_store(db, voice, [&](store::Store& s) { return articles::remove(s, preview); });
}

}  // namespace velto::article_commands
