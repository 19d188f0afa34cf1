/*
 * Covers the way from a model's reply to an edited article: parse() reads the reply, blocks() cuts
 * text into paragraphs, and corrections() compares a generated version with the author's edit. The
 * tests are tables of inputs with exact results, so white space and order matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "draft.hpp"

namespace {

using Strings = std::vector<std::string>;
// FORMAT answers a reply of the wrong shape; EMPTY is for a well-formed object whose markdown is
// blank.
const char* const FORMAT = "改编结果格式有误，需要包含 Markdown 正文和待核对项列表的 JSON 对象。";
const char* const EMPTY = "模型返回了空正文，请重试或更换模型。";

// Puts balanced arrays of the given depth into a third member. At 200000 levels, a parser that
// recurses per level could run out of stack instead of returning an error.
std::string nested(std::size_t depth) {
    return "{\"markdown\":\"m\",\"questions\":[],"
           "\"x\":" +
           std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST(DraftParse, AcceptsOnlyTheAgreedObject) {
    // White space around the object is allowed, and the strings inside come back untrimmed, even
    // an empty question.
    const auto ok = velto::draft::parse("  {\"markdown\":\" # T\\n\",\"questions\":[\" q \",\"\"]}  ");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->markdown, " # T\n");
    EXPECT_EQ(ok->questions, (Strings{" q ", ""}));
    // The two members may come in either order.
    EXPECT_TRUE(velto::draft::parse("\n\t{\"questions\":[],\"markdown\":\"m\"}\r\n"));

    // An ideographic space or a byte order mark before the object is not JSON white space, so both
    // are refused. A repeated member is an error too, rather than the last one winning.
    const struct {
        const char* name;
        std::string reply;
        const char* message;
    } cases[] = {
        {"empty", "", FORMAT},
        {"code fence", "```json\n{\"markdown\":\"m\",\"questions\":[]}\n```", FORMAT},
        {"text after", "{\"markdown\":\"m\",\"questions\":[]} ok", FORMAT},
        {"third member", "{\"markdown\":\"m\",\"questions\":[],\"title\":\"t\"}", FORMAT},
        {"no questions", "{\"markdown\":\"m\"}", FORMAT},
        {"questions string", "{\"markdown\":\"m\",\"questions\":\"q\"}", FORMAT},
        {"question not string", "{\"markdown\":\"m\",\"questions\":[1]}", FORMAT},
        {"markdown twice", "{\"markdown\":\"a\",\"markdown\":\"b\",\"questions\":[]}", FORMAT},
        {"markdown twice, questions given", "{\"markdown\":\"a\",\"questions\":[],\"markdown\":\"b\"}", FORMAT},
        {"ideographic space first", "\xE3\x80\x80{\"markdown\":\"m\",\"questions\":[]}", FORMAT},
        {"byte order mark", "\xEF\xBB\xBF{\"markdown\":\"m\",\"questions\":[]}", FORMAT},
        {"array", "[{\"markdown\":\"m\",\"questions\":[]}]", FORMAT},
        {"markdown null", "{\"markdown\":null,\"questions\":[]}", FORMAT},
        {"deep nesting", nested(200000), FORMAT},
        {"blank markdown", "{\"markdown\":\"  \\n\\u3000\",\"questions\":[\"q\"]}", EMPTY},
    };
    for (const auto& c : cases) {
        const auto r = velto::draft::parse(c.reply);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.message) << c.name;
    }
}

// A line of spaces, tabs or ideographic spaces separates blocks just as an empty one does. CRLF
// becomes LF, but a lone carriage return stays in the text.
TEST(DraftBlocks, SplitsOnBlankLines) {
    const struct {
        const char* text;
        Strings expected;
    } cases[] = {
        {"a\r\nb\r\n\r\n \t\n\xE3\x80\x80\nc", {"a\nb", "c"}},
        {"", {}},
        {" \t\n\n  \n", {}},
        {"x\ry", {"x\ry"}},
        {"  keep  \nspaces\n", {"  keep  \nspaces"}},
        {"a\n\n\n\nb\n", {"a", "b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(velto::draft::blocks(c.text), c.expected) << c.text;
}

// New blocks of the edit join the earlier corrections, each once. With A and C generated, A and B
// edited, and C and D known before, C is dropped because the model now writes it, D stays and B is
// added. Blocks are matched by count: one generated A covers one edited A, and a second A counts
// as a correction.
TEST(DraftCorrections, FollowTheAuthorsHandEdits) {
    const struct {
        const char* name;
        const char* generated;
        const char* edited;
        Strings previous;
        Strings expected;
    } cases[] = {
        {"blank edit clears", "A", " \n\t", {"X"}, {}},
        {"unchanged keeps previous", "A\n\nB", "A\n\nB", {"X"}, {"X"}},
        {"changed block", "A\n\nB", "A\n\nC", {}, {"C"}},
        {"surplus and repeat", "A\n\nB", "A\n\nA\n\nC\n\nC", {}, {"A", "C"}},
        {"model took over a correction", "A\n\nC", "A\n\nB", {"C", "D"}, {"D", "B"}},
        {"re-edited moves to the end", "A", "B\n\nX", {"X", "Y"}, {"Y", "B", "X"}},
        {"no draft version", "", "A\n\nB", {}, {"A", "B"}},
        {"previous duplicates kept", "A", "A\n\nZ", {"Q", "Q"}, {"Q", "Q", "Z"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(velto::draft::corrections(c.generated, c.edited, c.previous), c.expected) << c.name;
}

}  // namespace
