#pragma once
// The history of an article's Markdown: model drafts, hand edits of a draft, restored copies;
// the author's corrections carried from version to version; and the two steps that frame a
// draft request (checking and keeping what the new draft could replace before it goes out,
// recording the reply after).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.hpp"
#include "store/articles.hpp"
#include "store/store.hpp"
#include "style.hpp"

namespace velto::draft {
struct Request;
struct Draft;
}  // namespace velto::draft

namespace velto::store::versions {

inline constexpr std::string_view NO_VERSION = "找不到这篇文章的指定版本。";
inline constexpr std::string_view MATERIALS_CHANGED = "接收方或材料有变动，请重新核对。";
// Put in front of the feedback that went out with a request when it joins the corrections.
inline constexpr std::string_view FEEDBACK_LINE = "过往反馈（只保留明确的事实更正）：";

struct Version {
    std::string id;
    std::string kind;  // "generated", "manual" or "restored"
    std::string markdown;
    std::vector<std::string> questions;
    std::string feedback;
    std::optional<std::string> model;
    std::int64_t created_at = 0;
};

// What a draft request will send, as the author saw it at consent.
struct Preview {
    std::string id;
    std::int64_t revision = 0;
    std::string base_url;
    std::string model;
    std::string materials;
    std::vector<style::Evidence> examples;
    std::vector<std::string> omitted;
};

nlohmann::ordered_json to_json(const Version& version);
nlohmann::ordered_json to_json(const Preview& preview);
// All seven keys required; the error is a short description (the command layer names the record).
Result<Preview> preview_from_json(const nlohmann::json& value);

struct Corrections {
    bool edited = false;  // the article's Markdown differs from its current draft version
    std::vector<std::string> list;
};

// Newest first; an unknown article has none.
Result<std::vector<Version>> list(Store& store, std::string_view article);
// True when the generated version became the article's text; false (committed, nothing changed)
// when the article was saved since the request.
Result<bool> accept_draft(Store& store, std::string_view article, std::string_view version);
// Reads only; opens no transaction.
Result<Corrections> corrections(Store& store, const articles::Article& article);
// Stores the article's Markdown as a "manual" version and makes it the current draft, in the
// database and in `article`. Opens no transaction: callers run it inside theirs.
Result<void> save_manual(Store& store, articles::Article& article, const std::vector<std::string>& corrections);
// Copies the version as a new "restored" one that becomes the article's text, keeping an edited
// source text and hand edits first.
Result<articles::Article> restore(Store& store, std::string_view article, std::string_view version,
                                  std::int64_t revision);

// Rebuilds the request from the store and refuses it unless address, model and materials equal
// the confirmed preview's; then keeps the edited source text and hand edits. The returned
// request's article carries the new source and draft ids.
Result<draft::Request> begin_draft(Store& store, const Preview& preview);
// Stores the reply as a "generated" version; none when the article was deleted meanwhile.
Result<std::optional<std::string>> record_draft(Store& store, const draft::Request& request, draft::Draft draft);

}  // namespace velto::store::versions
