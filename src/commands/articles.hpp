#pragma once
// The article commands: each runs inline, holds the database lock for one store operation and
// lets it go before the reply is written.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch.hpp"
#include "lib.hpp"
#include "result.hpp"
#include "store/articles.hpp"
#include "voice/voice.hpp"

namespace velto {

template <>
struct Decode<store::articles::Fields> {
    static constexpr std::string_view name = "struct Fields";
    static Result<store::articles::Fields> read(const nlohmann::json& value) {
        return store::articles::from_json<store::articles::Fields>(value);
    }
};

template <>
struct Decode<store::articles::DeletePreview> {
    static constexpr std::string_view name = "struct DeletePreview";
    static Result<store::articles::DeletePreview> read(const nlohmann::json& value) {
        return store::articles::from_json<store::articles::DeletePreview>(value);
    }
};

namespace article_commands {

inline constexpr std::string_view COPY_SUFFIX = "（副本）";

Result<std::vector<store::articles::ArticleSummary>> list_articles(Database& db);
Result<store::articles::Article> open_article(Database& db, std::string id);
Result<store::articles::Article> create_article(Database& db);
Result<store::articles::Article> save_article(Database& db, std::string id, std::int64_t revision,
                                              store::articles::Fields fields);
Result<store::articles::Article> save_copy(Database& db, store::articles::Fields fields);
Result<store::articles::DeletePreview> prepare_delete(Database& db, std::string id, std::int64_t revision);
// Takes the audio-task guard first, without waiting; releases it before the database lock.
Result<void> delete_article(Database& db, voice::Voice& voice, store::articles::DeletePreview preview);

}  // namespace article_commands
}  // namespace velto
