/*
 * Reads JSON text with one forward cursor and builds a value, keeping broken text apart from
 * well-formed text that breaks a stricter rule. Broken text sends false up through the recursive
 * readers, and the caller gets nothing. A repeated key or too much nesting is only noted, and
 * reading goes on to the end. Flaws are gathered per member of the outermost object, so a caller
 * can judge whether one touches a member it uses. The number helpers at the end narrow a parsed
 * value to 64 bits without rounding or wrapping.
 */
#include "strict_json.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "text.hpp"

namespace velto::strict_json {

namespace {

using json = nlohmann::json;

// Serves a single text: the cursor and flaw state are not reset, so run() is good for one call.
// Readers start on the first character of their item and stop just past it on success. After a
// failure the cursor and any partial output are meaningless, because the whole parse is given up.
class Parser {
public:
    // Keeps only a view, so the text must outlive the parser.
    Parser(std::string_view text, std::size_t max_depth) : s_(text), max_depth_(max_depth) {}

    std::optional<Document> run() {
        Document doc;
        skip_space();
        if (!value(doc.value, 1)) return std::nullopt;
        skip_space();
        // Leftover text is an error, so "{} {}" fails here although its first value is sound.
        if (pos_ != s_.size()) return std::nullopt;
        doc.flawed = std::move(flawed_);
        doc.flawless = flawless_;
        doc.too_deep = too_deep_;
        return doc;
    }

private:
    // peek() has no bounds check of its own; at_end() has to be tested before it.
    bool at_end() const { return pos_ >= s_.size(); }
    char peek() const { return s_[pos_]; }
    bool eat(char c) {
        if (at_end() || s_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    void skip_space() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
    }

    // Keeps the first flaw of the current outermost member; later ones only confirm that the text
    // is not flawless. object() clears the mark when it starts a member at depth 1.
    void note(Flaw flaw) {
        flawless_ = false;
        if (!member_flawed_) {
            member_flawed_ = true;
            member_flaw_ = flaw;
        }
    }

    // A value whose containers open at `depth` (the outermost at 1).
    bool value(json& out, std::size_t depth) {
        if (at_end()) return false;
        switch (peek()) {
            case '{':
            case '[':
                // With a bound of 1, {"a":[1]} opens its array at depth 2: "a" becomes null and is
                // flagged, yet the array is still checked, so broken JSON inside it fails the
                // parse.
                if (depth > max_depth_) {
                    note(Flaw::too_deep);
                    too_deep_ = true;
                    out = nullptr;
                    return skip();
                }
                return peek() == '{' ? object(out, depth) : array(out, depth);
            case '"': {
                std::string s;
                if (!string(s)) return false;
                out = std::move(s);
                return true;
            }
            default: return scalar(&out);
        }
    }

    bool object(json& out, std::size_t depth) {
        ++pos_;
        out = json::object();
        auto& members = out.get_ref<json::object_t&>();
        skip_space();
        if (eat('}')) return true;
        for (;;) {
            std::string key;
            if (at_end() || peek() != '"' || !string(key)) return false;
            skip_space();
            if (!eat(':')) return false;
            skip_space();
            // Cleared before the value is read, so that a flaw at any depth inside it counts for
            // this member. Nested objects must leave the mark alone, or they would wipe out what
            // an earlier sibling noted.
            if (depth == 1) member_flawed_ = false;
            json member;
            if (!value(member, depth + 1)) return false;
            // The last value wins: {"a":1,"a":2} keeps 2 and names "a" as repeated. The key is
            // copied into the map because it is needed again below.
            auto [at, inserted] = members.try_emplace(key);
            if (!inserted) note(Flaw::repeated_key);
            at->second = std::move(member);
            if (depth == 1 && member_flawed_) {
                bool named = false;
                // A repeated key can be flawed on each occurrence; the search keeps its first
                // entry and flaw. It costs nothing for members without a flaw.
                for (const auto& f : flawed_) named = named || f.first == key;
                if (!named) flawed_.emplace_back(key, member_flaw_);
            }
            skip_space();
            if (eat('}')) return true;
            if (!eat(',')) return false;
            skip_space();
        }
    }

    // When the outermost value is an array, objects inside it start at depth 2 or more, so no
    // member is named and only the two overall flags show a flaw.
    bool array(json& out, std::size_t depth) {
        ++pos_;
        out = json::array();
        auto& items = out.get_ref<json::array_t&>();
        skip_space();
        if (eat(']')) return true;
        for (;;) {
            json item;
            if (!value(item, depth + 1)) return false;
            items.push_back(std::move(item));
            skip_space();
            if (eat(']')) return true;
            if (!eat(',')) return false;
            skip_space();
        }
    }

    // A container past the bound: checked to its end without keeping anything, and without
    // recursion, however deep it goes.
    bool skip() {
        // The closing brackets still owed, innermost last. This takes the place of the call stack,
        // so nesting costs one character per level.
        std::vector<char> closers;
        std::string scratch;
        for (;;) {
            skip_space();
            if (at_end()) return false;
            // One value begins here.
            if (peek() == '{' || peek() == '[') {
                const char close = peek() == '{' ? '}' : ']';
                ++pos_;
                skip_space();
                if (eat(close)) {
                    if (closers.empty()) return true;
                } else {
                    closers.push_back(close);
                    // A non-empty object must begin with a key. Reading it and its colon here
                    // leaves the cursor on the member's value, which the next round handles like
                    // an array item.
                    if (close == '}' && !member_key(scratch)) return false;
                    continue;
                }
            } else if (peek() == '"') {
                if (!string(scratch)) return false;
            } else if (!scalar(nullptr)) {
                return false;
            }
            // After a value: a separator, or the end of one or more containers.
            for (;;) {
                skip_space();
                if (eat(',')) {
                    // The stack cannot be empty here: skipping starts at an opening bracket, and
                    // the function returns as soon as the last closer is popped.
                    if (closers.back() == '}' && !member_key(scratch)) return false;
                    break;
                }
                if (!eat(closers.back())) return false;
                closers.pop_back();
                if (closers.empty()) return true;
            }
        }
    }

    bool member_key(std::string& scratch) {
        skip_space();
        if (at_end() || peek() != '"' || !string(scratch)) return false;
        skip_space();
        return eat(':');
    }

    bool string(std::string& out) {
        out.clear();
        ++pos_;
        for (;;) {
            const std::size_t start = pos_;
            while (!at_end() && peek() != '"' && peek() != '\\' && static_cast<unsigned char>(peek()) >= 0x20) ++pos_;
            // The run ends only at a quote, a backslash, a control byte or the end of text. None
            // of the three bytes can occur inside a multibyte UTF-8 character, so checking run by
            // run never splits a valid one.
            const auto run = s_.substr(start, pos_ - start);
            if (!text::valid_utf8(run)) return false;
            out.append(run);
            if (at_end() || static_cast<unsigned char>(peek()) < 0x20) return false;
            if (eat('"')) return true;
            ++pos_;  // the backslash
            if (at_end()) return false;
            switch (s_[pos_++]) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    auto unit = hex4();
                    if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return false;
                    char32_t c = *unit;
                    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
                        if (!eat('\\') || !eat('u')) return false;
                        auto low = hex4();
                        if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
                        c = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
                    }
                    text::encode(c, out);
                    break;
                }
                default: return false;
            }
        }
    }

    std::optional<char32_t> hex4() {
        // The cursor never passes the end, so the unsigned subtraction cannot wrap.
        if (s_.size() - pos_ < 4) return std::nullopt;
        char32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = s_[pos_++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<char32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<char32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<char32_t>(c - 'A' + 10);
            else
                return std::nullopt;
        }
        return v;
    }

    bool digits() {
        const std::size_t start = pos_;
        while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
        return pos_ > start;
    }

    // A literal or a number; kept in `out` unless it is null.
    bool scalar(json* out) {
        if (peek() == 't' || peek() == 'f' || peek() == 'n') {
            // Only the word itself is compared. In "truex" the "x" stays behind and is refused by
            // whoever expects a separator or the end.
            for (std::string_view word : {"true", "false", "null"}) {
                if (s_.substr(pos_, word.size()) != word) continue;
                pos_ += word.size();
                if (out) *out = word == "null" ? json(nullptr) : json(word == "true");
                return true;
            }
            return false;
        }
        const std::size_t start = pos_;
        const bool negative = eat('-');
        if (at_end()) return false;
        // A leading zero stands alone: "01" reads as 0 and leaves "1" behind, which the caller
        // refuses.
        if (!eat('0') && !(peek() >= '1' && peek() <= '9' && digits())) return false;
        bool integral = true, tiny = false;
        if (eat('.')) {
            integral = false;
            if (!digits()) return false;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            integral = false;
            ++pos_;
            if (!eat('+')) tiny = eat('-');
            if (!digits()) return false;
        }
        // skip() passes no output: the grammar has been checked and no conversion is needed.
        if (!out) return true;
        const char* first = s_.data() + start;
        const char* last = s_.data() + pos_;
        // Non-negative integers are tried as unsigned, which keeps 18446744073709551615 exact. One
        // more no longer fits and falls through to the floating conversion, as does
        // -9223372036854775809.
        if (integral) {
            if (negative) {
                std::int64_t v = 0;
                if (auto r = std::from_chars(first, last, v); r.ec == std::errc{} && r.ptr == last) {
                    *out = v;
                    return true;
                }
            } else {
                std::uint64_t v = 0;
                if (auto r = std::from_chars(first, last, v); r.ec == std::errc{} && r.ptr == last) {
                    *out = v;
                    return true;
                }
            }
        }
        double v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc::result_out_of_range) {
            // Kept as a number no integer reader takes: infinite, or zero for a vanishing one.
            v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
            if (negative) v = -v;
        } else if (r.ec != std::errc{} || r.ptr != last) {
            return false;
        }
        *out = v;
        return true;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    std::size_t max_depth_;
    std::vector<std::pair<std::string, Flaw>> flawed_;
    bool flawless_ = true;
    bool too_deep_ = false;
    bool member_flawed_ = false;
    // Has a meaning only while member_flawed_ is true.
    Flaw member_flaw_ = Flaw::repeated_key;
};

}  // namespace

std::optional<Document> parse(std::string_view text, std::size_t max_depth) {
    // Recursion is bounded by max_depth, since deeper containers go to skip(), which does not
    // recurse.
    try {
        return Parser(text, max_depth).run();
    } catch (const std::exception&) {
        return std::nullopt;  // out of memory
    }
}

std::optional<nlohmann::json> read(std::string_view text, std::size_t max_depth) {
    auto doc = parse(text, max_depth);
    if (!doc || !doc->flawless) return std::nullopt;
    return std::move(doc->value);
}

// The unsigned test comes first because is_number_integer() is true for unsigned values too. The
// parser stores non-negative integers as unsigned, so 9223372036854775808 must be refused here
// rather than wrap to a negative number.
std::optional<std::int64_t> int64(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::uint64_t> uint64(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // JSON values built in code may hold a non-negative number as signed: 5 is accepted in either
    // form, while -1 and 5.0 are not.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

}  // namespace velto::strict_json
