#pragma once
// Drafts: the model's reply, the author's corrections between drafts, and the draft request.
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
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

}  // namespace velto::draft
