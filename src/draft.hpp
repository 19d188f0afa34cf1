#pragma once
// Drafts: the model's reply, the author's corrections between drafts, and the draft request.
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "store/articles.hpp"
#include "store/store.hpp"
#include "store/versions.hpp"
#include "style.hpp"

namespace velto::draft {

struct Draft {
    std::string markdown;                // as the model wrote it; never blank
    std::vector<std::string> questions;  // points for the author to check, as written
};

// The reply content (untrimmed) as one JSON object {"markdown": string, "questions": [string...]}.
Result<Draft> parse(std::string_view reply);

// Runs of consecutive non-blank lines joined with "\n"; "\r\n" ends a line, a lone "\r" does not.
std::vector<std::string> blocks(std::string_view text);

// The passages the author wrote by hand into `edited` after the model wrote `generated`, merged
// into the list kept so far.
std::vector<std::string> corrections(std::string_view generated, std::string_view edited,
                                     const std::vector<std::string>& previous);

// What a draft request tells the model about one article, before it is written out.
struct Materials {
    std::string source;
    bool revised = false;  // the source was revised apart from its transcript
    std::string markdown;
    std::string feedback;
    std::vector<std::string> corrections;
    std::vector<style::Rule> preferences;
    std::vector<std::string> examples;
};

// The user message in the model-materials form: "source" and "revised" always; "markdown",
// "feedback" and (when not empty) "authorCorrections" only with a non-blank Markdown;
// "preferences" and "examples" when not empty. Texts go out as stored.
std::string materials_text(const Materials& materials);

extern const std::string_view SYSTEM_PROMPT;

inline constexpr std::string_view TOO_MANY_EXAMPLES = "一次最多选择两段样文。";
inline constexpr std::string_view NO_SOURCE = "请先填写原始素材。";
inline constexpr std::string_view NO_SETTINGS = "请先配置写作模型。";

// A draft request as built from the store for one article.
struct Request {
    store::Config settings;
    std::string materials;             // the user message
    std::string system;                // SYSTEM_PROMPT
    store::articles::Article article;  // as loaded at the start
    std::vector<std::string> corrections;
    bool edited = false;  // the Markdown differs from its current draft version
};

// Builds the request from what is stored, under the caller's database lock; reads only.
Result<Request> request(store::Store& store, std::string_view id, std::int64_t revision,
                        const std::vector<style::Evidence>& examples, const std::vector<std::string>& omitted);
// What the consent dialog shows: the same build, without credential, prompt or article.
Result<store::versions::Preview> preview(store::Store& store, std::string_view id, std::int64_t revision,
                                         const std::vector<style::Evidence>& examples,
                                         const std::vector<std::string>& omitted);

}  // namespace velto::draft
