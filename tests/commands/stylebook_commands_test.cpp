/*
 * Exercises the writing style commands: saving samples, extracting preferences from them with a
 * model, and adopting, editing and removing those preferences. Extraction takes two steps:
 * prepare_style builds a preview without sending anything, and extract_style sends that preview
 * only while it still matches the settings and samples. Its candidates are returned to the page
 * and stored only by save_preference. Stored preferences carry a revision that a later edit or
 * removal has to name.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "harness/harness.hpp"
#include "llm.hpp"
#include "support/fake_keystore.hpp"
#include "support/https_server.hpp"
#include "support/llm_transport.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::error_of;

constexpr std::string_view STALE_PREFERENCE = "这条偏好已更改或移除，请重新打开写作风格。";
constexpr std::string_view NOT_FOUND = "找不到对应的本地记录。";

// The model's answer is JSON text inside a string field, so the content is dumped once by itself
// and again as part of the reply.
std::string reply_with(const json& content) {
    return json{
        {"choices", {{{"finish_reason", "stop"}, {"message", {{"content", content.dump()}, {"role", "assistant"}}}}}}}
        .dump();
}

class StylebookCommands : public ::testing::Test {
protected:
    // Saves no settings, so a test can check the refusal that comes before configure is called.
    void SetUp() override {
        ASSERT_FALSE(h.setup_error) << *h.setup_error;
        transport = test::loopback_transport(server, keys, 2s, 3s);
        h.app.transport = &transport;
    }

    // Address and key are the same on each call; only the model varies, which is enough to make an
    // earlier preview outdated.
    void configure(const std::string& model = "m1") {
        h.call("save_settings", {{"baseUrl", server.base() + "/style"}, {"model", model}, {"apiKey", "sk-style-1"}});
    }
    std::string sample(const std::string& body) {
        return h.call("save_sample", {{"title", "T"}, {"body", body}, {"origin", ""}}).get<std::string>();
    }

    // Declared before the harness so that they outlive it: its app keeps a pointer to the
    // transport, which was built from the server and the key store.
    test::HttpsServer server;
    test::FakeKeyStore keys;
    llm::Transport transport;
    testing::Harness h;
};

TEST_F(StylebookCommands, SamplesAreKeptOnceAndNeedText) {
    const std::string id = sample("第一段\r\n\r\n第二段\r\n");
    // The same text with other line endings, no final newline and a different title and origin is
    // still a duplicate, so the comparison rests on the normalized body.
    EXPECT_EQ(h.refusal("save_sample", {{"title", ""}, {"body", "第一段\n\n第二段"}, {"origin", "a.md"}}),
              "这篇样文已存在。");
    // A sample with nothing but a fenced code block has no paragraph to learn from and counts as
    // empty.
    EXPECT_EQ(h.refusal("save_sample", {{"title", ""}, {"body", "```\nx\n```"}, {"origin", ""}}),
              "请添加包含正文的样文。");
    json lib = h.call("style_library");
    ASSERT_EQ(lib["samples"].size(), 1u);
    EXPECT_EQ(lib["samples"][0]["id"], id);
    EXPECT_EQ(lib["samples"][0]["paragraphs"], json({"第一段", "第二段"}));
    EXPECT_EQ(h.call("remove_sample", {{"id", id}}), nullptr);
    EXPECT_EQ(h.dispatch("style_library"), R"({"samples":[],"preferences":[]})");
}

TEST_F(StylebookCommands, ExtractionAgainstTheModelServer) {
    const std::string a = sample("先写结论。\n\n然后给出理由。");
    const std::string b = sample("结论放前面。\n\n例子放后面，比如一次旅行。");
    EXPECT_EQ(h.refusal("prepare_style", {{"ids", {a}}}), "请配置写作模型。");
    configure();
    EXPECT_EQ(h.refusal("prepare_style", {{"ids", json::array()}}), "请先选择样文。");

    json preview = h.call("prepare_style", {{"ids", {a, b}}});
    EXPECT_EQ(preview["ids"], json({a, b}));
    EXPECT_EQ(preview["baseUrl"], server.base() + "/style");
    EXPECT_EQ(preview["model"], "m1");
    EXPECT_EQ(server.requests().size(), 0u);  // a preview sends nothing

    // The reply cites paragraph 1 of the first sample twice and claims "repeated" is false. The
    // command drops the second citation and sets the flag to true, since two different samples
    // support the rule.
    const json extraction = {{"preferences",
                              {{{"scenario", "议论段落"},
                                {"rule", "先写结论"},
                                {"exception", ""},
                                {"evidence",
                                 {{{"sampleId", a}, {"paragraph", 1}},
                                  {{"sampleId", b}, {"paragraph", 1}},
                                  {{"sampleId", a}, {"paragraph", 1}}}},
                                {"repeated", false}}}}};
    server.reply("style", {{"body", reply_with(extraction)}});
    // Compared as text, which also fixes the order of the fields and of the evidence.
    EXPECT_EQ(h.dispatch("extract_style", json{{"preview", preview}}.dump()),
              R"([{"scenario":"议论段落","rule":"先写结论","exception":"","evidence":[{"sampleId":")" + a +
                  R"(","paragraph":1},{"sampleId":")" + b + R"(","paragraph":1}],"repeated":true}])");

    // What went out is exactly what the author saw.
    auto log = server.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["target"], "/style/chat/completions");
    json sent = json::parse(test::HttpsServer::body(log[0]));
    EXPECT_EQ(sent["messages"][1]["content"], preview["materials"]);
    EXPECT_EQ(sent["model"], "m1");
    EXPECT_EQ(h.call("style_library")["preferences"], json::array());  // nothing stored

    // The database is free while the request waits on the service.
    server.reply("style", {{"body", reply_with(extraction)}, {"head_delay", 1}});
    // The reply is held back, so the library call runs while the extraction is pending. The ready
    // check proves that the two overlapped; without it the test could pass with the request
    // already finished.
    auto pending = h.start("extract_style", json{{"preview", preview}}.dump());
    EXPECT_TRUE(h.dispatch("style_library"));
    EXPECT_FALSE(pending.ready());
    EXPECT_TRUE(pending.get());

    // A reply that cites a paragraph the selection does not have is refused.
    json bad = extraction;
    // The second sample has two paragraphs and counting starts at 1, so 3 is just out of range.
    bad["preferences"][0]["evidence"] = {{{"sampleId", b}, {"paragraph", 3}}};
    server.reply("style", {{"body", reply_with(bad)}});
    EXPECT_EQ(h.refusal("extract_style", {{"preview", preview}}), "模型引用了未选样文或不存在的段落，请重新提取。");

    // Changed settings or samples refuse the old preview before anything is sent.
    const auto sent_before = server.requests().size();
    configure("m2");
    EXPECT_EQ(h.refusal("extract_style", {{"preview", preview}}), "接收方或样文发生变化，请重新核对。");
    // Back to the first model, so that the next refusal can only come from the changed materials,
    // where one added space is enough.
    configure("m1");
    json tampered = preview;
    tampered["materials"] = preview["materials"].get<std::string>() + " ";
    EXPECT_EQ(h.refusal("extract_style", {{"preview", tampered}}), "接收方或样文发生变化，请重新核对。");
    // A missing sample has its own message. The settings match again here, so the lookup is what
    // fails.
    h.call("remove_sample", {{"id", b}});
    EXPECT_EQ(h.refusal("extract_style", {{"preview", preview}}), NOT_FOUND);
    EXPECT_EQ(server.requests().size(), sent_before);
}

TEST_F(StylebookCommands, AdoptEditAndRemovePreferences) {
    // The first sample has two paragraphs and the second has one, so the candidate below cites the
    // last paragraph of each.
    const std::string a = sample("甲一\n\n甲二"), b = sample("乙一");
    // Adopting a candidate: a new preference, revision 0 whatever the page sent.
    json candidate = {{"id", ""},
                      {"active", true},
                      {"revision", 7},
                      {"scenario", " 开头 "},
                      {"rule", "先写结论"},
                      {"exception", ""},
                      {"evidence", {{{"sampleId", a}, {"paragraph", 2}}, {{"sampleId", b}, {"paragraph", 1}}}}};
    EXPECT_EQ(h.call("save_preference", {{"preference", candidate}}), nullptr);
    json p = h.call("style_library")["preferences"][0];
    EXPECT_EQ(p["revision"], 0);
    EXPECT_EQ(p["scenario"], "开头");

    // Editing under the revision the editor opened.
    json edit = p;
    edit["rule"] = "结论放在第一句";
    edit["active"] = false;
    EXPECT_EQ(h.call("save_preference", {{"preference", edit}}), nullptr);
    // The first save moved the record from revision 0 to 1. Sending the same edit again still
    // names 0 and is refused, even though its content is what is stored.
    EXPECT_EQ(h.refusal("save_preference", {{"preference", edit}}), STALE_PREFERENCE);
    // Names the current revision, so the next two refusals come from the blank rule and from
    // paragraph 0, which is below the first valid number.
    edit["revision"] = 1;
    edit["rule"] = "   ";
    EXPECT_EQ(h.refusal("save_preference", {{"preference", edit}}), "请填写具体的写法。");
    edit["rule"] = "r";
    edit["evidence"] = {{{"sampleId", a}, {"paragraph", 0}}};
    EXPECT_EQ(h.refusal("save_preference", {{"preference", edit}}), "参考段落已失效，请重新选择。");
    json stored = h.call("style_library")["preferences"][0];
    // Refused saves do not advance the revision, and the text of the last accepted edit stays.
    EXPECT_EQ(stored["revision"], 1);
    EXPECT_EQ(stored["rule"], "结论放在第一句");

    // A record that cannot be read is refused before the store is called.
    json partial = candidate;
    partial.erase("revision");
    EXPECT_NE(h.refusal("save_preference", {{"preference", partial}}).find("revision"), std::string::npos);
    // Written as raw text because a json object cannot hold "rule" twice. The duplicate must be
    // refused, not settled by taking one of the two values.
    EXPECT_FALSE(h.dispatch("save_preference", R"({"preference":{"id":"","active":true,"revision":0,"scenario":"",)"
                                               R"("rule":"r","rule":"x","exception":"","evidence":[]}})"));
    EXPECT_EQ(h.call("style_library")["preferences"].size(), 1u);

    // Removing a cited sample withdraws it and switches the preference off.
    h.call("save_preference", {{"preference", [&] {
                                    // The earlier edit had switched the preference off. It is
                                    // switched on again, which makes revision 2, so that the
                                    // removal below has something to switch off.
                                    json on = stored;
                                    on["active"] = true;
                                    return on;
                                }()}});
    h.call("remove_sample", {{"id", b}});
    stored = h.call("style_library")["preferences"][0];
    EXPECT_EQ(stored["evidence"], json({{{"sampleId", a}, {"paragraph", 2}}}));
    EXPECT_EQ(stored["active"], false);
    // Withdrawing the evidence counts as a change too: 2 becomes 3, so an editor opened before the
    // sample was removed can no longer save or remove under its old revision.
    EXPECT_EQ(stored["revision"], 3);

    EXPECT_EQ(h.refusal("remove_preference", {{"id", stored["id"]}, {"revision", 2}}), STALE_PREFERENCE);
    EXPECT_EQ(h.call("style_library")["preferences"].size(), 1u);
    EXPECT_EQ(h.call("remove_preference", {{"id", stored["id"]}, {"revision", 3}}), nullptr);
    // A preference that is already gone gives the same message as an outdated revision, so the
    // page needs one way of handling both.
    EXPECT_EQ(h.refusal("remove_preference", {{"id", stored["id"]}, {"revision", 3}}), STALE_PREFERENCE);
}

}  // namespace
}  // namespace velto
