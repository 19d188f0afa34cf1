/*
 * Exercises the strict JSON reader through its two entry points: parse, which accepts well-formed
 * text and records its flaws, and read, which gives a value only when there are none. The table
 * test sends each text through both and then through the integer readers. The second test checks
 * decoded values and which member a flaw is charged to. Nesting of 64 is accepted and 65 is a
 * flaw, not a syntax error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "strict_json.hpp"

namespace velto::strict_json {
namespace {

// nested(2) gives "[[1]]". A different inner text puts content, or a syntax error, at the very
// bottom.
std::string nested(std::size_t depth, std::string_view inner = "1") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// One row per text: whether it is JSON at all, whether it is flawless, and what the integer
// readers make of its value (or of "n" in an object).
TEST(StrictJson, SyntaxFlawsAndIntegers) {
    constexpr auto none = std::nullopt;
    // The integer columns part at the range edges: 9223372036854775808 is one past INT64_MAX, so
    // only the unsigned reader takes it, and -5 suits only the signed one. 3.0 and 1e2 are whole
    // numbers but give neither, because they are written as floating point. A key may recur in
    // separate objects, as in the array of two "b" objects, but not within one.
    const struct {
        std::string text;
        bool json, flawless;
        std::optional<std::int64_t> signed_value;
        std::optional<std::uint64_t> unsigned_value;
    } cases[] = {
        {"0", true, true, 0, 0},
        {"-0", true, true, 0, 0},
        {" \t\r\n-5 ", true, true, -5, none},
        {"9223372036854775807", true, true, INT64_MAX, 9223372036854775807u},
        {"-9223372036854775808", true, true, INT64_MIN, none},
        {"9223372036854775808", true, true, none, 9223372036854775808u},
        {"18446744073709551615", true, true, none, 18446744073709551615u},
        {"18446744073709551616", true, true, none, none},
        {"-9223372036854775809", true, true, none, none},
        {"3.0", true, true, none, none},
        {"1e2", true, true, none, none},
        {"1E+2", true, true, none, none},
        {"1e400", true, true, none, none},
        {"-1e400", true, true, none, none},
        {"1e-400", true, true, none, none},
        {std::string(400, '9'), true, true, none, none},
        {"\"3\"", true, true, none, none},
        {"true", true, true, none, none},
        {"null", true, true, none, none},
        {R"({"n":1,"n":2})", true, false, none, none},
        {R"({"a":{"b":1,"b":2}})", true, false, none, none},
        {R"([{"b":1},{"b":2}])", true, true, none, none},
        {nested(64), true, true, none, none},
        {nested(65), true, false, none, none},
        {nested(100000), true, false, none, none},  // past the bound nothing recurses
        {"", false, false, none, none},
        {"01", false, false, none, none},
        {"1.", false, false, none, none},
        {".5", false, false, none, none},
        {"+1", false, false, none, none},
        {"1e", false, false, none, none},
        {"-", false, false, none, none},
        {"NaN", false, false, none, none},
        {"Infinity", false, false, none, none},
        {"tru", false, false, none, none},
        {"[1,]", false, false, none, none},
        {"{\"a\":1,}", false, false, none, none},
        {"{\"a\" 1}", false, false, none, none},
        {"{1:1}", false, false, none, none},
        {"[1] x", false, false, none, none},
        {"[1] // c", false, false, none, none},
        {"\xEF\xBB\xBF[1]", false, false, none, none},  // no byte order mark
        {"\"\\ud800\"", false, false, none, none},
        {"\"\\udc00\"", false, false, none, none},
        {"\"\\ud800\\u0041\"", false, false, none, none},
        {"\"\\x\"", false, false, none, none},
        {"\"a\nb\"", false, false, none, none},
        {"\"\xC0\xA0\"", false, false, none, none},
        {"\"\xFF\"", false, false, none, none},
        {"\"abc", false, false, none, none},
        {nested(65, "1,]"), false, false, none, none},  // syntax is checked past the bound too
        {nested(65, "{\"a\" 1}"), false, false, none, none},
        {"[" + nested(70) + ",{\"a\":[1,{\"b\":\"\\u00e9\"}],\"c\":true}]", true, false, none, none},
    };
    for (const auto& c : cases) {
        auto doc = parse(c.text);
        // Messages are cut to 80 characters because nested(100000) alone is 200001 characters
        // long.
        ASSERT_EQ(doc.has_value(), c.json) << c.text.substr(0, 80);
        // read has to refuse malformed and flawed texts alike, so it is checked before rows
        // without a document are skipped.
        EXPECT_EQ(read(c.text).has_value(), c.flawless) << c.text.substr(0, 80);
        if (!doc) continue;
        EXPECT_EQ(doc->flawless, c.flawless) << c.text.substr(0, 80);
        // Comparing optionals also checks refusals: a number out of range must give nothing, not a
        // wrapped or rounded value.
        EXPECT_EQ(int64(doc->value), c.signed_value) << c.text;
        EXPECT_EQ(uint64(doc->value), c.unsigned_value) << c.text;
    }
}

TEST(StrictJson, ValuesAndFlawedMembers) {
    // In a raw string the backslashes reach the parser untouched, so the escapes are decoded by
    // the reader and not by the C++ compiler.
    auto value = read(R"( {"s":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000","a":[true,false,null,-1,2.5],"o":{}} )");
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)["s"], std::string("a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\0", 16));
    EXPECT_EQ((*value)["a"].dump(), "[true,false,null,-1,2.5]");
    EXPECT_TRUE((*value)["o"].is_object());
    // A number too large for a double becomes infinity and is still not a flaw.
    EXPECT_TRUE(std::isinf(parse("1e400")->value.get<double>()));

    // Members name their own flaws; the rest of the object is read as usual.
    auto doc =
        parse(R"({"ok":1,"twice":1,"deep":)" + nested(64) + R"(,"inner":[{"k":1,"k":2}],"twice":2,"big":1e400})");
    // The object itself is one level, so nested(64) under "deep" reaches 65 and crosses the bound.
    ASSERT_TRUE(doc);
    EXPECT_FALSE(doc->flawless);
    // A flaw is charged to the outermost member holding it: the repeated "k" appears as "inner".
    // "twice" is listed once although it occurs twice, and "big" is absent. The comparison depends
    // on the order of the list.
    EXPECT_EQ(doc->flawed,
              (std::vector<std::pair<std::string, Flaw>>{
                  {"deep", Flaw::too_deep}, {"inner", Flaw::repeated_key}, {"twice", Flaw::repeated_key}}));
    EXPECT_EQ(doc->value["ok"], 1);
    EXPECT_TRUE(doc->value["big"].is_number_float());

    // Depth is told apart from the other flaws, also where no member names it.
    EXPECT_TRUE(doc->too_deep);
    EXPECT_TRUE(parse(nested(65))->too_deep);
    EXPECT_FALSE(parse(nested(64))->too_deep);
    // A repeated key alone must leave the depth flag unset.
    EXPECT_FALSE(parse(R"({"a":{"b":1,"b":2}})")->too_deep);
}

}  // namespace
}  // namespace velto::strict_json
