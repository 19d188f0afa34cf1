#pragma once
// Source texts of an article (transcripts and snapshots of the edited text) and the folders below
// the recordings directory that ids name.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/audio.hpp"
#include "result.hpp"
#include "store/articles.hpp"
#include "store/store.hpp"

namespace velto::store::media {

inline constexpr std::string_view NO_SPEECH = "没有识别到语音。";

// ---- source texts ----

// A transcript has `model` and `segments`; a snapshot has neither and names in `original` the
// root entry of the line of text it continues.
struct Source {
    std::string id;
    std::string body;
    std::optional<std::string> model;
    std::optional<std::string> original;
    std::vector<audio::Segment> segments;
    std::int64_t created_at = 0;
};

nlohmann::ordered_json to_json(const Source& source);

// The article's entries, newest first (an unknown article has none).
Result<std::vector<Source>> sources(Store& store, std::string_view article);
// Stores a transcript (segment texts joined by line feeds) and answers its id; the article
// itself is not touched.
Result<std::string> add_transcript(Store& store, std::string_view article, std::string_view model,
                                   const std::vector<audio::Segment>& segments);
// Makes an entry the article's source text, keeping an edited text as a snapshot first.
Result<articles::Article> use_source(Store& store, std::string_view article, std::string_view source,
                                     std::int64_t revision);
// Keeps the article's edited source text as a new entry when it differs from its current one.
// Runs inside the caller's transaction (it opens none) and updates `article.source_id`.
Result<void> snapshot_source(Store& store, articles::Article& article);

// ---- folders ----

// The folder named by a UUID below `dir`, in canonical form (lower case, hyphenated). Accepts
// 32 hex digits plain or as 8-4-4-4-12, the latter also in braces or as "urn:uuid:". Refuses a
// symbolic link at that path; whether the folder exists is not checked.
velto::Result<std::filesystem::path> child_dir(const std::filesystem::path& dir, std::string_view id);

}  // namespace velto::store::media
