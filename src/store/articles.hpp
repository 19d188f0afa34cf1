#pragma once
// Articles: the author's four texts with the revision that guards them, the list, and deletion
// behind a confirmed preview.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.hpp"
#include "store/store.hpp"

namespace velto::store::articles {

inline constexpr std::string_view STALE = "文章已变更，未覆盖较新的内容。请保留本次输入并重新打开文章。";
inline constexpr std::string_view CHANGED = "文章、历史版本或录音已变更，未删除。请重新打开文章并核对后再试。";

struct Article {
    std::string id;
    std::string title;
    std::string source;
    std::string markdown;
    std::string feedback;
    std::int64_t updated_at = 0;
    std::int64_t revision = 0;
    std::vector<std::string> questions;
    std::optional<std::string> source_id;
    std::optional<std::string> draft_id;
    std::optional<std::string> pending_recording;
};

struct ArticleSummary {
    std::string id;
    std::string title;
    std::int64_t updated_at = 0;
    std::optional<std::string> pending_recording;
};

// The four editable texts the page sends.
struct Fields {
    std::string title;
    std::string source;
    std::string markdown;
    std::string feedback;
};

// What the author confirms before a deletion; equal only when all nine fields are.
struct DeletePreview {
    std::string id;
    std::int64_t revision = 0;
    std::optional<std::string> pending_recording;
    std::int64_t audio_count = 0;
    std::int64_t source_count = 0;
    std::int64_t version_count = 0;
    std::optional<std::string> last_audio_id;
    std::optional<std::string> last_source_id;
    std::optional<std::string> last_version_id;

    bool operator==(const DeletePreview&) const = default;
};

nlohmann::ordered_json to_json(const Article& article);
nlohmann::ordered_json to_json(const ArticleSummary& summary);
nlohmann::ordered_json to_json(const DeletePreview& preview);

// Record readers for command arguments: from_json<Fields>(value), from_json<DeletePreview>(value).
// The error is a short description; the command layer names the record ("struct Fields"). Keys
// given twice never reach them: the strict reader (strict_json) refuses those first.
template <class Record>
Result<Record> from_json(const nlohmann::json& value);
template <>
Result<Fields> from_json<Fields>(const nlohmann::json& value);
template <>
Result<DeletePreview> from_json<DeletePreview>(const nlohmann::json& value);

// Opens no transaction, so it may run inside a caller's.
Result<Article> load(Store& store, std::string_view id);
// Newest change first; among equal times the later-created article first.
Result<std::vector<ArticleSummary>> list(Store& store);
Result<Article> create(Store& store, const Fields& fields);
// Fails with STALE unless the article exists at exactly `revision`.
Result<Article> save(Store& store, std::string_view id, std::int64_t revision, const Fields& fields);
// Opens no transaction.
Result<DeletePreview> delete_preview(Store& store, std::string_view id);
Result<DeletePreview> prepare_delete(Store& store, std::string_view id, std::int64_t revision);
// Deletes the article (its rows elsewhere go by cascade; its id is queued for the audio clean-up)
// only while its preview still equals the confirmed one. ("delete" itself is a keyword.)
Result<void> remove(Store& store, const DeletePreview& confirmed);

}  // namespace velto::store::articles
