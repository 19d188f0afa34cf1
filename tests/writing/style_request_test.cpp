/*
 * Covers both ends of extracting writing preferences from samples: velto::style::request checks
 * the selection and builds the materials, and velto::style::parse checks the model's reply against
 * that same selection. A reply is accepted only if its structure is right and each piece of
 * evidence points to an existing paragraph of a selected sample. Failures are compared by exact
 * message, which separates a malformed reply from missing evidence and from a bad reference. The
 * last test covers the JSON readers and writers for single records.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "style.hpp"

namespace {

using velto::style::Sample;

const char* const FORMAT = "写作偏好格式无效，请检查模型输出或重试。";
const char* const NO_EVIDENCE = "模型没有提供样文段落依据。";
const char* const BAD_REFERENCE = "模型引用了未选样文或不存在的段落，请重新提取。";
const char* const NO_PARAGRAPHS = "样文缺少可分析的段落，请检查所选内容。";
const char* const DUPLICATE = "所选样文或可分析正文重复，请只选一次。";

// The valid references are s 1 to 3 and t 1. Cases below rely on these sizes, such as paragraph 4
// of s being one too many.
const std::vector<Sample> SAMPLES = {{"s", {"p1", "p2", "p3"}}, {"t", {"q1"}}};

TEST(StyleRequest, ChecksTheSelection) {
    // Samples with different ids but equal paragraphs are duplicates too. The last two cases hold
    // the same samples in another order and get different messages, so all checks run on one
    // sample before the next is looked at.
    const struct {
        const char* name;
        std::vector<Sample> samples;
        const char* message;
    } cases[] = {
        {"empty", {}, "请先选择样文。"},
        {"blank id", {{"\xE3\x80\x80 ", {"p"}}}, NO_PARAGRAPHS},
        {"no paragraphs", {{"a", {}}}, NO_PARAGRAPHS},
        {"blank paragraph", {{"a", {"p", " "}}}, NO_PARAGRAPHS},
        {"same id", {{"a", {"p"}}, {"a", {"q"}}}, DUPLICATE},
        {"same paragraphs", {{"a", {"p", "q"}}, {"b", {"p", "q"}}}, DUPLICATE},
        {"first failing sample decides", {{"a", {"p"}}, {"a", {"q"}}, {"c", {}}}, DUPLICATE},
        {"first failing sample decides 2", {{"a", {"p"}}, {"c", {}}, {"a", {"q"}}}, NO_PARAGRAPHS},
    };
    for (const auto& c : cases) {
        const auto r = velto::style::request(c.samples);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.message) << c.name;
    }
    // A valid selection yields the paragraph count for each id, which is also the highest number a
    // reference to that sample may use.
    const auto counts = velto::style::check_samples(SAMPLES);
    ASSERT_TRUE(counts);
    EXPECT_EQ(*counts, (std::map<std::string, std::size_t>{{"s", 3}, {"t", 1}}));
}

TEST(StyleRequest, MaterialsInTheModelForm) {
    const auto one = velto::style::request({{"id-1", {"一段\"话\"\t/\x01？"}}});
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(
        one->materials,
        "{\"samples\":[{\"id\":\"id-1\",\"paragraphs\":[{\"number\":1,\"text\":\"一段\\\"话\\\"\\t/\\u0001？\"}],"
        "\"stats\":{\"connectives\":{},\"examples\":0,\"headings\":[],\"paragraphLengths\":[9],\"questions\":1}}]}");
    EXPECT_EQ(one->system, velto::style::SYSTEM_PROMPT);
    // size() counts bytes, so any edit to the prompt has to be matched here. Two newlines with
    // none at the end mean exactly three lines.
    EXPECT_EQ(one->system.size(), 965u);
    EXPECT_EQ(std::count(one->system.begin(), one->system.end(), '\n'), 2);
    EXPECT_NE(one->system.back(), '\n');

    const auto two = velto::style::request({{"b", {"x"}}, {"a", {"y"}}});
    ASSERT_TRUE(two);
    EXPECT_LT(two->materials.find("\"id\":\"b\""), two->materials.find("\"id\":\"a\""));  // selection order
    EXPECT_EQ(two->samples.size(), 2u);
}

TEST(StyleParse, ChecksEveryCandidate) {
    // The reply may start with a newline, and a candidate may carry unknown keys such as
    // confidence. The first candidate repeats one reference and claims to be repeated; the second
    // cites two samples and makes no claim.
    const auto ok = velto::style::parse(
        "\n{\"preferences\":[{\"scenario\":\" 开头 \",\"rule\":\"r\",\"exception\":\"\",\"confidence\":{\"x\":[1]},"
        "\"evidence\":[{\"sampleId\":\"s\",\"paragraph\":2},{\"sampleId\":\"s\",\"paragraph\":2},"
        "{\"sampleId\":\"s\",\"paragraph\":3}],\"repeated\":true},"
        "{\"scenario\":\"b\",\"rule\":\"r2\",\"exception\":\"e\",\"evidence\":[{\"sampleId\":\"s\",\"paragraph\":1},"
        "{\"sampleId\":\"t\",\"paragraph\":1}]}]}",
        SAMPLES);
    ASSERT_TRUE(ok) << ok.error();
    ASSERT_EQ(ok->size(), 2u);
    // The duplicate reference is dropped and the unknown key is gone, while the spaces around the
    // scenario remain. The value of repeated is worked out from the evidence: both references are
    // to s, so the reply's true becomes false.
    EXPECT_EQ(velto::style::to_json((*ok)[0]).dump(),
              "{\"scenario\":\" 开头 \",\"rule\":\"r\",\"exception\":\"\",\"evidence\":[{\"sampleId\":\"s\","
              "\"paragraph\":2},{\"sampleId\":\"s\",\"paragraph\":3}],\"repeated\":false}");
    // Evidence from both s and t makes this true although the reply did not say so.
    EXPECT_TRUE((*ok)[1].repeated);

    // A reply with no candidates is a valid result, not an error.
    const auto empty = velto::style::parse("{\"preferences\":[]}", SAMPLES);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // Builds a reply with one otherwise valid candidate. The extra text lands after the evidence
    // array, so it must begin with its own comma.
    auto candidate = [](const std::string& evidence, const std::string& extra = "") {
        return "{\"preferences\":[{\"scenario\":\"a\",\"rule\":\"r\",\"exception\":\"\",\"evidence\":[" + evidence +
               "]" + extra + "}]}";
    };
    const std::string s1 = "{\"sampleId\":\"s\",\"paragraph\":1}";
    // Wrong shape and wrong target are kept apart: paragraph -1 is a format error, while 0 and 4
    // are well formed but refer to nothing. 18446744073709551616 is 2^64, one more than an
    // unsigned 64-bit integer can hold. Unknown keys are tolerated in a candidate but not at the
    // top level or inside evidence, and even a tolerated key may not nest 100000 levels deep.
    const struct {
        const char* name;
        std::string reply;
        const char* message;
    } cases[] = {
        {"code fence", "```json\n{\"preferences\":[]}\n```", FORMAT},
        {"second top-level key", "{\"preferences\":[],\"note\":\"x\"}", FORMAT},
        {"preferences twice", "{\"preferences\":[],\"preferences\":[]}", FORMAT},
        {"no preferences", "{}", FORMAT},
        {"missing exception", "{\"preferences\":[{\"scenario\":\"a\",\"rule\":\"r\",\"evidence\":[" + s1 + "]}]}",
         FORMAT},
        {"blank rule",
         "{\"preferences\":[{\"scenario\":\"a\",\"rule\":\" \",\"exception\":\"\",\"evidence\":[" + s1 + "]}]}",
         FORMAT},
        {"blank scenario",
         "{\"preferences\":[{\"scenario\":\"\\u3000\",\"rule\":\"r\",\"exception\":\"\",\"evidence\":[" + s1 + "]}]}",
         FORMAT},
        {"candidate key twice", candidate(s1, ",\"rule\":\"again\""), FORMAT},
        {"repeated not bool", candidate(s1, ",\"repeated\":1"), FORMAT},
        {"evidence extra key", candidate("{\"sampleId\":\"s\",\"paragraph\":1,\"why\":\"x\"}"), FORMAT},
        {"evidence key twice", candidate("{\"sampleId\":\"s\",\"paragraph\":1,\"paragraph\":2}"), FORMAT},
        {"float paragraph", candidate("{\"sampleId\":\"s\",\"paragraph\":1.0}"), FORMAT},
        {"negative paragraph", candidate("{\"sampleId\":\"s\",\"paragraph\":-1}"), FORMAT},
        {"huge paragraph", candidate("{\"sampleId\":\"s\",\"paragraph\":18446744073709551616}"), FORMAT},
        {"deep extra key", candidate(s1, ",\"x\":" + std::string(100000, '[') + std::string(100000, ']')), FORMAT},
        {"no evidence", candidate(""), NO_EVIDENCE},
        {"paragraph 0", candidate("{\"sampleId\":\"s\",\"paragraph\":0}"), BAD_REFERENCE},
        {"paragraph n+1", candidate("{\"sampleId\":\"s\",\"paragraph\":4}"), BAD_REFERENCE},
        {"sample not selected", candidate("{\"sampleId\":\"u\",\"paragraph\":1}"), BAD_REFERENCE},
    };
    for (const auto& c : cases) {
        const auto r = velto::style::parse(c.reply, SAMPLES);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.message) << c.name;
    }
    // The selection is checked before the reply is looked at.
    const auto unchecked = velto::style::parse("not json", {});
    // The text is not JSON either, so getting the selection message instead of the format one
    // proves the order.
    ASSERT_FALSE(unchecked);
    EXPECT_EQ(unchecked.error(), "请先选择样文。");
}

TEST(StyleRecords, WritersAndReaders) {
    // This form sorts its keys, whereas the evidence writer below puts sampleId before paragraph.
    EXPECT_EQ(velto::style::materials_text(velto::style::materials_json({"场景", "写法", "例外"})),
              "{\"exception\":\"例外\",\"rule\":\"写法\",\"scenario\":\"场景\"}");
    EXPECT_EQ(velto::style::to_json(std::vector<velto::style::Evidence>{{"a", 1}, {"b", 2}}).dump(),
              "[{\"sampleId\":\"a\",\"paragraph\":1},{\"sampleId\":\"b\",\"paragraph\":2}]");

    // The order of keys in the input does not matter. Paragraph 0 is accepted because this reader
    // checks only the shape; parse is what rejects it as a reference.
    const auto list = velto::style::evidence_list_from_json(
        nlohmann::ordered_json::parse("[{\"paragraph\":3,\"sampleId\":\"x\"},{\"sampleId\":\"y\",\"paragraph\":0}]"));
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (std::vector<velto::style::Evidence>{{"x", 3}, {"y", 0}}));
    // In turn: not an array, an id that is not a string, a missing paragraph number, and an
    // element that is not an object.
    for (const char* bad : {"{}", "[{\"sampleId\":1,\"paragraph\":1}]", "[{\"sampleId\":\"x\"}]", "[3]"})
        EXPECT_FALSE(velto::style::evidence_list_from_json(nlohmann::json::parse(bad))) << bad;

    // A missing exception key is refused, while an unknown key next to the three required ones is
    // ignored.
    EXPECT_FALSE(velto::style::rule_from_json(nlohmann::json::parse("{\"scenario\":\"\",\"rule\":\"r\"}")));
    EXPECT_TRUE(velto::style::rule_from_json(
        nlohmann::json::parse("{\"scenario\":\"\",\"rule\":\"r\",\"exception\":\"\",\"other\":1}")));
}

}  // namespace
