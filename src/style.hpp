#pragma once
// Writing style: sample paragraphs, their statistics, the style-extraction request and its reply,
// and the small records (Rule, Evidence, Candidate) other modules share.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.hpp"
#include "store/store.hpp"

namespace velto::style {

// --- Records --------------------------------------------------------------------------------

struct Rule {
    std::string scenario;
    std::string rule;
    std::string exception;
};

struct Evidence {
    std::string sample_id;
    std::uint64_t paragraph = 0;  // counted from 1 in the sample's paragraph list
    friend bool operator==(const Evidence&, const Evidence&) = default;
};

struct Candidate {
    std::string scenario;
    std::string rule;
    std::string exception;
    std::vector<Evidence> evidence;
    bool repeated = false;  // the evidence cites more than one sample
};

// The whole style-extraction reply.
struct Extraction {
    std::vector<Candidate> preferences;
};

// A selected sample: its id and its paragraphs as `paragraphs` made them.
struct Sample {
    std::string id;
    std::vector<std::string> paragraphs;
};

// Record writers: fields in declaration order ({"sampleId","paragraph"}, {"scenario",...,"repeated"}).
nlohmann::ordered_json to_json(const Evidence& evidence);
nlohmann::ordered_json to_json(const std::vector<Evidence>& evidence);
nlohmann::ordered_json to_json(const Candidate& candidate);
// A Rule as the model sees it: sorted keys {"exception","rule","scenario"}.
nlohmann::json materials_json(const Rule& rule);

// Record readers. They cannot see keys given twice (a parsed value has lost them): untrusted text
// goes through `read_reply` first. The error text is generic; callers answer with their own message.
Result<Rule> rule_from_json(const nlohmann::json& value);
Result<Rule> rule_from_json(const nlohmann::ordered_json& value);
Result<Evidence> evidence_from_json(const nlohmann::json& value);
Result<Evidence> evidence_from_json(const nlohmann::ordered_json& value);
Result<std::vector<Evidence>> evidence_list_from_json(const nlohmann::json& value);
Result<std::vector<Evidence>> evidence_list_from_json(const nlohmann::ordered_json& value);
Result<Candidate> candidate_from_json(const nlohmann::json& value);
Result<Candidate> candidate_from_json(const nlohmann::ordered_json& value);
Result<Extraction> extraction_from_json(const nlohmann::json& value);

// A model reply read as one JSON object: after leading Unicode white space it must begin with "{",
// then the whole text is read by strict_json::read (JSON white space around the object only, no
// key twice, nesting bounded). Nothing on failure; the reader's own error text is never shown.
std::optional<nlohmann::json> read_reply(std::string_view reply);

// --- Paragraphs and statistics --------------------------------------------------------------

// The plain-text paragraphs of a Markdown text (CommonMark without extensions). Never fails.
std::vector<std::string> paragraphs(std::string_view markdown);
// [{"number": i + 1, "text": p}, ...]
nlohmann::json numbered(const std::vector<std::string>& paragraphs);
// {"id", "paragraphs", "stats"} for one sample, keys sorted when written.
nlohmann::json stats(std::string_view id, const std::vector<std::string>& paragraphs);
// Non-overlapping occurrences of a non-empty word, byte for byte, left to right.
std::size_t count(std::string_view text, std::string_view word);

// --- Style-extraction request and reply ------------------------------------------------------

struct Request {
    store::Config settings;       // left empty here; the store fills it in
    std::string materials;        // the user message, in the model-materials form
    std::string system;           // the fixed system prompt
    std::vector<Sample> samples;  // kept beside the request: the reply is checked against them
};

extern const std::string_view SYSTEM_PROMPT;

// Sample id -> number of paragraphs, or the selection's message.
Result<std::map<std::string, std::size_t>> check_samples(const std::vector<Sample>& samples);
// Materials and system prompt for the samples, in selection order.
Result<Request> request(const std::vector<Sample>& samples);
// The candidates of a reply (untrimmed model content) for the samples of its request.
Result<std::vector<Candidate>> parse(std::string_view reply, const std::vector<Sample>& samples);

// The materials JSON text: compact, sorted keys, invalid UTF-8 (never expected) replaced.
std::string materials_text(const nlohmann::json& value);

}  // namespace velto::style
