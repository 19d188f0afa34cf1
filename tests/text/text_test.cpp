#include <gtest/gtest.h>

#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "text.hpp"

namespace velto::text {
namespace {

const std::string FFFD = "\xEF\xBF\xBD";

// One row per input: whether it is UTF-8, its repaired form, its trimmed form, its length.
TEST(Text, ValidateRepairTrimAndCount) {
    const struct {
        std::string in;
        bool valid;
        std::string repaired, trimmed;
        std::size_t length;
    } cases[] = {
        {"", true, "", "", 0},
        {" \t\n a b \r\n", true, " \t\n a b \r\n", "a b", 10},
        {"\u3000\u00a0x\u2028\u205f\u0085", true, "\u3000\u00a0x\u2028\u205f\u0085", "x", 6},
        {"\u1680\u2000\u200a\u2029\u202fx\u3000", true, "\u1680\u2000\u200a\u2029\u202fx\u3000", "x", 7},
        {"\u200bx\u200b", true, "\u200bx\u200b", "\u200bx\u200b", 3},  // zero-width space: not white space
        {"\xEF\xBB\xBF", true, "\xEF\xBB\xBF", "\xEF\xBB\xBF", 1},     // nor is the byte order mark
        {"\u3000", true, "\u3000", "", 1},
        {"中\u3000文", true, "中\u3000文", "中\u3000文", 3},
        {"a中\xF0\x9F\x98\x80", true, "a中\xF0\x9F\x98\x80", "a中\xF0\x9F\x98\x80", 3},
        // An overlong space is no space: trimming stops at it and keeps the bytes.
        {"\xC0\xA0"
         "a",
         false, FFFD + FFFD + "a",
         "\xC0\xA0"
         "a",
         3},
        {"a\xC0\xA0", false, "a" + FFFD + FFFD, "a\xC0\xA0", 3},
        {"\xE0\x80\xA0"
         "a",
         false, FFFD + FFFD + FFFD + "a",
         "\xE0\x80\xA0"
         "a",
         4},
        {" \xFF ", false, " " + FFFD + " ", "\xFF", 3},
        {"\xFF\xFE\x41", false, FFFD + FFFD + "A", "\xFF\xFE\x41", 3},
        {"\xE4\xBD", false, FFFD, "\xE4\xBD", 1},                        // cut inside a character: one
        {"\xED\xA0\x80", false, FFFD + FFFD + FFFD, "\xED\xA0\x80", 3},  // a surrogate is no character
        {"\xF4\x90\x80\x80", false, FFFD + FFFD + FFFD + FFFD, "\xF4\x90\x80\x80", 4},
        {"\xE3\xE3\x80\x80", false, FFFD + "\u3000", "\xE3", 2},
        {" \x80\x80\x80\x80", false, " " + FFFD + FFFD + FFFD + FFFD, "\x80\x80\x80\x80", 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valid_utf8(c.in), c.valid) << c.in;
        EXPECT_EQ(repair(c.in), c.repaired) << c.in;
        EXPECT_EQ(trim(c.in), c.trimmed) << c.in;
        EXPECT_EQ(blank(c.in), c.trimmed.empty()) << c.in;
        EXPECT_EQ(length(c.in), c.length) << c.in;
        EXPECT_EQ(length(repair(c.in)), c.length) << c.in;
        EXPECT_TRUE(valid_utf8(repair(c.in))) << c.in;
        std::string again;
        for (std::size_t i = 0; i < c.repaired.size();) encode(decode(c.repaired, i).value(), again);
        EXPECT_EQ(again, c.repaired) << c.in;
    }
    EXPECT_TRUE(valid_utf8(std::string_view()));  // null data pointer
}

// Checked at every offset against a 16-byte boundary, and against the JSON reader's own UTF-8
// check on random bytes (quotes, backslashes and controls left out so only UTF-8 decides).
TEST(Text, ValidationAtEveryOffset) {
    const struct {
        std::string bytes;
        bool ok;
    } cases[] = {
        {"\xe4\xb8\xad", true},
        {"\xc2\x80", true},
        {"\xdf\xbf", true},
        {"\xef\xbf\xbf", true},
        {"\xf0\x90\x80\x80", true},
        {"\xf4\x8f\xbf\xbf", true},
        {std::string("\0", 1), true},
        {"\xed\x9f\xbf", true},
        {"\xc0\x80", false},
        {"\xc1\xbf", false},
        {"\xe0\x9f\xbf", false},
        {"\xed\xa0\x80", false},
        {"\xf0\x8f\xbf\xbf", false},
        {"\xf4\x90\x80\x80", false},
        {"\xf5\x80\x80\x80", false},
        {"\xff", false},
        {"\x80", false},
        {"\xe4\xb8", false},
        {"\xe4\xb8\xad\xad", false},
        {"\xe4\x41\xad", false},
        {"\xf0\x90\x80", false},
    };
    for (const auto& c : cases) {
        for (std::size_t offset = 0; offset < 40; ++offset) {
            const std::string text = std::string(offset, 'a') + c.bytes + std::string(offset % 7, 'b');
            EXPECT_EQ(c.ok, valid_utf8(text)) << offset;
            EXPECT_EQ(c.ok, valid_utf8(std::string(offset, 'a') + c.bytes)) << offset;  // at the very end
        }
    }

    std::mt19937 random(42);
    const unsigned char pool[] = {'a',  ' ',  0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc2, 0xdf,
                                  0xe0, 0xe4, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff, 0xb8, 0xad, 0x88, 0x81};
    for (int round = 0; round < 10000; ++round) {
        std::string text(random() % 40, 'a');
        for (char& ch : text) ch = static_cast<char>(pool[random() % sizeof pool]);
        const bool json_ok = !nlohmann::json::parse("\"" + text + "\"", nullptr, false).is_discarded();
        ASSERT_EQ(json_ok, valid_utf8(text)) << round;
        ASSERT_EQ(json_ok, repair(text) == text) << round;
    }
}

}  // namespace
}  // namespace velto::text
