/*
 * Passes both source-text requests straight to the store, each inside a single with_store call,
 * and hands the store's own result or failure back to the caller.
 */
#include "commands/sources.hpp"

#include "commands/articles.hpp"

namespace velto::source_commands {

Result<std::vector<store::media::Source>> list_sources(Database& db, std::string id) {
    return with_store(db, [&](store::Store& s) { return store::media::sources(s, id); });
}

Result<store::articles::Article> use_source(Database& db, std::string id, std::string source_id,
                                            std::int64_t revision) {
    return with_store(db, [&](store::Store& s) { return store::media::use_source(s, id, source_id, revision); });
}

}  // namespace velto::source_commands
