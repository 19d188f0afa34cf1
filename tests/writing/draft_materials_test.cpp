/*
 * Pins down the exact JSON text that materials_text builds and the size, line breaks, start and
 * end of the system prompt. Texts are compared as strings, not as parsed JSON, so member order,
 * spacing and escaping all count.
 */
#include <gtest/gtest.h>

#include <string>

#include "draft.hpp"

namespace {

using velto::draft::Materials;

TEST(DraftMaterials, MembersAndTheirPresence) {
    // Filled by position: source, revised, markdown, feedback, corrections, preferences, examples.
    // Reordering the fields would change the meaning of these rows. The repeated example must
    // appear twice in the output.
    const Materials full{"源", true, "# 稿", "", {"改一", "改二"}, {{"场景", "写法", ""}}, {"例一", "例一"}};
    const struct {
        const char* name;
        Materials materials;
        const char* expected;
    } cases[] = {
        {"no markdown hides feedback and corrections",
         {"src", false, "", "fb", {"c"}, {}, {}},
         "{\"revised\":false,\"source\":\"src\"}"},
        {"white-space markdown counts as none",
         {"src", false, " \n\xE3\x80\x80", "fb", {"c"}, {}, {}},
         "{\"revised\":false,\"source\":\"src\"}"},
        {"empty feedback still sent, no corrections member",
         {"src", false, " m ", "", {}, {}, {}},
         "{\"feedback\":\"\",\"markdown\":\" m \",\"revised\":false,\"source\":\"src\"}"},
        {"everything, sorted", full,
         "{\"authorCorrections\":[\"改一\",\"改二\"],\"examples\":[\"例一\",\"例一\"],\"feedback\":\"\",\"markdown\":\"# 稿\","
         "\"preferences\":[{\"exception\":\"\",\"rule\":\"写法\",\"scenario\":\"场景\"}],\"revised\":true,\"source\":\"源\"}"},
        {"escaping",
         {"q\"\\\t\n\x01中/\x7f", false, "", "", {}, {}, {}},
         "{\"revised\":false,\"source\":\"q\\\"\\\\\\t\\n\\u0001中/\x7f\"}"},
    };
    // In the escaping row, byte 0x01 becomes a Unicode escape, while the slash and 0x7f pass
    // through unchanged.
    for (const auto& c : cases) EXPECT_EQ(velto::draft::materials_text(c.materials), c.expected) << c.name;
}

TEST(DraftMaterials, SystemPromptBytes) {
    const std::string_view prompt = velto::draft::SYSTEM_PROMPT;
    // Counts bytes, not characters; a Chinese character takes three in UTF-8.
    EXPECT_EQ(prompt.size(), 1698u);
    EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 5);
    EXPECT_TRUE(prompt.starts_with("把作者的口述改编成一篇可以署名的 Markdown 博客。"));
    EXPECT_TRUE(prompt.ends_with(
        "{\"markdown\":\"正文\",\"questions\":[\"需作者核对的具体问题\"]}。无未决问题时 questions 为 []。"
        "无法确定的术语、数字、观点冲突放在 questions，正文不附核对项。不包裹代码围栏。"));
}

}  // namespace
