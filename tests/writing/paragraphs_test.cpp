/*
 * Pins down how Markdown becomes the numbered plain paragraphs that samples are quoted by, and
 * which figures are computed from them. The paragraph tests feed Markdown to
 * velto::style::paragraphs and compare the whole resulting list, so an extra, missing or merged
 * paragraph fails. The statistics tests start from ready-made paragraph lists and compare the JSON
 * that velto::style::stats builds, and the last test covers the substring counter by itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "style.hpp"

namespace {

using Paragraphs = std::vector<std::string>;

TEST(StyleParagraphs, SplitsCommonMarkIntoPlainParagraphs) {
    // Headings keep their level as leading hashes, so an underlined title becomes "# Title", while
    // quotes, code and HTML blocks vanish. Removing an image leaves the spaces on both sides. The
    // nul case passes a length of 3 because the literal would otherwise end at the zero byte, and
    // its expected text is split because "b" is a hex digit and would extend the escape before it.
    const struct {
        const char* name;
        std::string markdown;
        Paragraphs expected;
    } cases[] = {
        {"empty", "", {}},
        {"blank lines only", "\n  \n\t\n", {}},
        {"heading and emphasis", "# Title\n\nSome *very* fine `code` here.", {"# Title", "Some very fine code here."}},
        {"setext =", "Title\n=====", {"# Title"}},
        {"setext -", "Sub\n---", {"## Sub"}},
        {"level 6", "###### Deep", {"###### Deep"}},
        {"heading without text", "##\n\ntext", {"##", "text"}},
        {"closing hashes", "## Two ##", {"## Two"}},
        {"tab after marks", "#\tT", {"# T"}},
        {"soft break kept", "one\ntwo", {"one\ntwo"}},
        {"hard break spaces", "one  \ntwo", {"one\ntwo"}},
        {"hard break backslash", "one\\\ntwo", {"one\ntwo"}},
        {"lone CR is a line end", "a\rb", {"a\nb"}},
        {"quote skipped", "before\n\n> quoted\n> more\n\nafter", {"before", "after"}},
        {"fence skipped", "before\n\n```\ncode\n```\n\nafter", {"before", "after"}},
        {"indented code skipped", "before\n\n    code\n\nafter", {"before", "after"}},
        {"html block skipped", "before\n\n<div>\nx\n</div>\n\nafter", {"before", "after"}},
        {"image dropped with alt", "left ![alt *text*](i.png) right", {"left  right"}},
        {"link text only", "see [the site](https://x.example \"t\") now", {"see the site now"}},
        {"inline html dropped", "a <b>bold</b> c", {"a bold c"}},
        {"tight list", "- one\n- two", {"one", "two"}},
        {"loose list", "- one\n\n- two", {"one", "two"}},
        {"ordered list", "1. one\n2. two", {"one", "two"}},
        {"nested list", "- parent\n  - child\n  - other\n- next", {"parent", "child", "other", "next"}},
        {"thematic break", "a\n\n***\n\nb", {"a", "b"}},
        {"no extensions", "| a | b |\n|---|---|\n| 1 | 2 |", {"| a | b |\n|---|---|\n| 1 | 2 |"}},
        {"strikethrough literal", "~~x~~ www.example.com", {"~~x~~ www.example.com"}},
        {"escapes resolved", "\\*not em\\*", {"*not em*"}},
        {"entities",
         "&amp; &ngE; &#0; &#x41; &#55357; &bogus;",
         {"& \xE2\x89\xA7\xCC\xB8 \xEF\xBF\xBD A \xEF\xBF\xBD &bogus;"}},
        {"nul",
         std::string("a\0b", 3),
         {"a\xEF\xBF\xBD"
          "b"}},
        {"unicode trim", "\xE3\x80\x80text\xC2\xA0", {"text"}},
        {"quote inside item skipped", "- a\n\n  > q\n- b", {"a", "b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(velto::style::paragraphs(c.markdown), c.expected) << c.name;
}

// In a tight list item the text comes without paragraph events; a block that follows it inside the
// same item must still close it.
TEST(StyleParagraphs, TightItemTextIsNeverGluedToTheNextBlock) {
    // A skipped block still separates its neighbours: the fence yields nothing, but "text" and
    // "more" stay two paragraphs. The break uses asterisks because dashes under text would make a
    // heading. The HTML case needs its blank line, since a div block runs on until one.
    const struct {
        const char* name;
        const char* markdown;
        Paragraphs expected;
    } cases[] = {
        {"heading", "- text\n  # heading", {"text", "# heading"}},
        {"ordered heading", "1. a\n   ## h", {"a", "## h"}},
        {"fence", "- text\n  ```\n  code\n  ```\n  more", {"text", "more"}},
        {"thematic break", "- a\n  ***\n  b", {"a", "b"}},
        {"html block", "- a\n  <div>x</div>\n\n  b", {"a", "b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(velto::style::paragraphs(c.markdown), c.expected) << c.name;
}

TEST(StyleStats, CountsAndSortedKeys) {
    // A heading with a two-character title, "然后" twice plus a full-width question mark, and a
    // paragraph starting with "比如".
    const Paragraphs p = {"# 标题", "然后然后？", "比如说"};
    // Lengths count characters, not bytes, and include heading marks: "# 标题" is 4, from the hash,
    // the space and two characters. The headings list holds paragraph numbers, starting at 1.
    EXPECT_EQ(
        velto::style::stats("s1", p).dump(),
        "{\"id\":\"s1\",\"paragraphs\":[{\"number\":1,\"text\":\"# 标题\"},{\"number\":2,\"text\":\"然后然后？\"},"
        "{\"number\":3,\"text\":\"比如说\"}],\"stats\":{\"connectives\":{\"然后\":2},\"examples\":1,"
        "\"headings\":[1],\"paragraphLengths\":[4,5,3],\"questions\":1}}");

    // None of these is a heading: seven hashes are one too many, "#x y" lacks the space, and "##"
    // has no text, although paragraphs() can return it for an empty heading. The ASCII question
    // mark counts like the full-width one.
    const auto none = velto::style::stats("s2", {"plain?", "####### seven", "#x y", "##"});
    EXPECT_EQ(none["stats"].dump(),
              "{\"connectives\":{},\"examples\":0,\"headings\":[],\"paragraphLengths\":[6,13,4,2],\"questions\":1}");

    // Overlapping markers both count; connectives are written in byte order of their keys.
    const auto all = velto::style::stats("s3", {"举例如", "其实所以但是于是不过然后后来"});
    // 举例如 contains both 举例 and 例如, which share the middle character, so it counts as 2.
    EXPECT_EQ(all["stats"]["examples"], 2);
    EXPECT_EQ(all["stats"]["connectives"].dump(),
              "{\"不过\":1,\"于是\":1,\"但是\":1,\"其实\":1,\"后来\":1,\"所以\":1,\"然后\":1}");
}

// The search resumes after the end of a match: in "aaa" the first "aa" leaves a single "a", which
// gives 1, while "aaaa" gives 2.
TEST(StyleStats, CountIsNonOverlappingBytes) {
    const struct {
        const char* text;
        const char* word;
        std::size_t expected;
    } cases[] = {
        {"然后然后", "然后", 2}, {"没有", "然后", 0}, {"aaaa", "aa", 2}, {"aaa", "aa", 1}, {"", "a", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(velto::style::count(c.text, c.word), c.expected) << c.text;
}

}  // namespace
