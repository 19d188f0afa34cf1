#pragma once
// The one strict reader of JSON text that the program takes from outside a library: command
// arguments, the bridge's calls, stored JSON columns and the model's draft and style replies.
//
// - The whole text is one value (RFC 8259): JSON white space around it only, no byte order mark,
//   no comments, strings in well-formed UTF-8 with paired surrogate escapes.
// - Numbers: an integer in the signed 64-bit range is an integer; a positive integer above it up
//   to 2^64 - 1 is an unsigned value; anything else (a fraction, an exponent, a larger magnitude,
//   1e400 included) is a floating value, infinite when it overflows. No integer reader accepts
//   the last two, so such a number is refused where it is read and ignored where it is not.
// - A key given twice in one object, or containers nested deeper than the bound, are flaws.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velto::strict_json {

// The other direction's one rule for records: an absent value is written as null.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Containers inside each other, the outermost counting as 1.
inline constexpr std::size_t MAX_DEPTH = 64;

enum class Flaw { repeated_key, too_deep };

struct Document {
    nlohmann::json value;
    // When the value is an object: the members that break a rule anywhere inside them (or whose
    // key is given twice), each named once with its first flaw. A container past the bound is
    // kept as null.
    std::vector<std::pair<std::string, Flaw>> flawed;
    bool flawless = true;   // no flaw anywhere
    bool too_deep = false;  // some container anywhere lies past the bound
};

// Nothing when the text is not JSON.
std::optional<Document> parse(std::string_view text, std::size_t max_depth = MAX_DEPTH);
// Nothing also when the text has any flaw.
std::optional<nlohmann::json> read(std::string_view text, std::size_t max_depth = MAX_DEPTH);

// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> int64(const nlohmann::json& value);
// A non-negative JSON integer within the unsigned 64-bit range.
std::optional<std::uint64_t> uint64(const nlohmann::json& value);

}  // namespace velto::strict_json
