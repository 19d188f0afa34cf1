#pragma once
// UTF-8 and Unicode white space, read the same way by every module.
//
// Where text must be refused, callers test `valid_utf8`; where it is sanitised, `repair` turns
// each maximal ill-formed subpart into one U+FFFD. Trimming never reads an ill-formed sequence as
// white space (an overlong C0 A0 is not a space): it stops there and keeps the bytes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velto::text {

inline constexpr char32_t REPLACEMENT = 0xFFFD;

// Well-formed UTF-8: no overlong form, surrogate, value past U+10FFFF or cut sequence.
bool valid_utf8(std::string_view bytes);

// The scalar value at `i`, moving past it; for an ill-formed sequence nothing, moving past its
// maximal ill-formed subpart (at least one byte).
std::optional<char32_t> decode(std::string_view text, std::size_t& i);
// Appends the UTF-8 form of a scalar value.
void encode(char32_t c, std::string& out);
// Every maximal ill-formed subpart replaced by U+FFFD.
std::string repair(std::string_view bytes);

// The Unicode White_Space property.
bool white_space(char32_t c);
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
inline bool blank(std::string_view text) { return trim_start(text).empty(); }

// Scalar values, an ill-formed subpart counting as the one U+FFFD that `repair` makes of it.
std::size_t length(std::string_view text);

}  // namespace velto::text
