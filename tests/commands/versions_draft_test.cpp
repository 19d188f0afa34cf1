// The draft road end to end: consent preview, generation against the loopback model service,
// then accepting the draft.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "draft.hpp"
#include "harness/harness.hpp"
#include "llm.hpp"
#include "store/store.hpp"
#include "support/fake_keystore.hpp"
#include "support/https_server.hpp"
#include "support/llm_transport.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::error_of;

constexpr std::string_view CHANGED = "接收方或材料有变动，请重新核对。";
constexpr std::string_view BUSY = "这篇文章正在改编中。";
// Part of the service settings, not the key itself; configure() puts the key in the store.
constexpr const char* CREDENTIAL = "c0ffee00-0000-4000-8000-000000000000";

// Wraps content the way a chat completion service answers: one choice that finished normally,
// holding the assistant's message.
std::string choice(const json& content) {
    return json{{"choices", {{{"finish_reason", "stop"}, {"message", {{"content", content}, {"role", "assistant"}}}}}}}
        .dump();
}
// The draft is JSON inside JSON: the object with markdown and questions is dumped to text first,
// because the message content is a string.
std::string reply_with(const std::string& markdown, const json& questions = json::array()) {
    return choice(json{{"markdown", markdown}, {"questions", questions}}.dump());
}

// Two jobs may read keys at once here; the fake itself is not meant for that.
class SharedKeys final : public platform::keystore::KeyStore {
public:
    using Entry = platform::keystore::Entry;
    using Error = platform::keystore::Error;
    // The result is built under the lock, and set and remove take the same one, so a read does not
    // meet a half-done write.
    std::expected<std::string, Error> read(const Entry& e) override {
        std::lock_guard lock(mutex);
        return keys.read(e);
    }
    std::expected<void, Error> set(const Entry& e, std::string_view secret) override {
        std::lock_guard lock(mutex);
        return keys.set(e, secret);
    }
    std::expected<void, Error> remove(const Entry& e) override {
        std::lock_guard lock(mutex);
        return keys.remove(e);
    }
    // Public because configure() takes it to write to the fake's items directly, past set().
    std::mutex mutex;
    test::FakeKeyStore keys;
};

// Ties the app to a local HTTPS server and a fake key store. Tests save an article, take a preview
// with prepare() and hand that preview back to generate().
class DraftRoad : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(h.setup_error) << *h.setup_error;
        // The app gets only a pointer to it, so the transport is a member of the fixture and not a
        // local.
        transport = test::loopback_transport(server, keys, 5s, 10s);
        h.app.transport = &transport;
        configure("draft", "model-x", CREDENTIAL);
        server.reply("draft", {{"body", reply_with("新稿", {"核对？"})}});
    }
    void TearDown() override { test::clear_proxy_env(); }

    // The settings row as saving the form writes it, with its key in the key store.
    void configure(const std::string& path, const std::string& model, const std::string& credential) {
        // The path becomes the end of the base URL, so another path counts as another service
        // address.
        const store::Config config{server.base() + "/" + path, model, credential};
        h.sql("INSERT OR REPLACE INTO settings(id,base_url,model,credential) VALUES(1,?,?,?)",
              {config.base_url, config.model, config.credential});
        // This goes past the wrapper's methods, so it takes their mutex itself.
        std::lock_guard lock(keys.mutex);
        // The account comes from llm::entry for this very config, so a changed credential still
        // finds a key.
        keys.keys.items[{"Velto", llm::entry(config)->account}] = "sk-test";
    }

    json save(const json& article, const std::string& source, const std::string& markdown,
              const std::string& feedback = "") {
        return h.call(
            "save_article",
            {{"id", article["id"]},
             {"revision", article["revision"]},
             {"fields", {{"title", "t"}, {"source", source}, {"markdown", markdown}, {"feedback", feedback}}}});
    }
    json prepare(const json& article, const json& examples = json::array(), const json& omitted = json::array()) {
        return h.call(
            "prepare_draft",
            {{"id", article["id"]}, {"revision", article["revision"]}, {"examples", examples}, {"omitted", omitted}});
    }
    // Only starts the job; get() on the result waits for the answer, so a test can act in between.
    testing::Harness::Pending generate(const json& preview) {
        return h.start("generate_draft", json{{"preview", preview}}.dump());
    }
    // Waits until the service has received `n` requests in all.
    void await_requests(std::size_t n) {
        // Polls every 10 ms up to 500 times, about five seconds. The count covers the whole test
        // and must match exactly, so one request too many fails as well.
        for (int i = 0; i < 500 && server.requests().size() < n; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(n, server.requests().size());
    }

    test::HttpsServer server;
    SharedKeys keys;
    llm::Transport transport;
    // Last member, so destroyed first: its app points at transport, which must outlive it.
    testing::Harness h;
};

TEST_F(DraftRoad, GeneratesAndAppliesWhatWasConfirmed) {
    json a = save(h.call("create_article"), "口述", "旧稿", "写短些");
    const json preview = prepare(a);
    EXPECT_EQ(a["id"], preview["id"]);
    EXPECT_EQ(a["revision"], preview["revision"]);
    EXPECT_EQ(server.base() + "/draft", preview["baseUrl"]);
    EXPECT_EQ("model-x", preview["model"]);
    // There is no earlier draft to compare with, so the whole hand-written text counts as the
    // author's correction. Keys stand in alphabetical order, and unused ones such as examples are
    // absent.
    EXPECT_EQ(R"({"authorCorrections":["旧稿"],"feedback":"写短些","markdown":"旧稿","revised":false,"source":"口述"})",
              preview["materials"]);

    auto version = generate(preview).get();
    ASSERT_TRUE(version) << version.error();
    // The answer is a JSON string, so parsing takes the quotes off the id.
    const std::string id = json::parse(*version);

    // Exactly the confirmed materials went out, with the fixed system prompt.
    auto log = server.requests();
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ(R"({"messages":[{"content":)" + json(std::string(draft::SYSTEM_PROMPT)).dump() +
                  R"(,"role":"system"},{"content":"{\"authorCorrections\":[\"旧稿\"],\"feedback\":\"写短些\",)"
                  R"(\"markdown\":\"旧稿\",\"revised\":false,\"source\":\"口述\"}","role":"user"}],)"
                  R"("model":"model-x","stream":false})",
              test::HttpsServer::body(log[0]));

    json versions = h.call("list_versions", {{"id", a["id"]}});
    ASSERT_EQ(2u, versions.size());
    EXPECT_EQ(id, versions[0]["id"]);
    EXPECT_EQ("generated", versions[0]["kind"]);
    EXPECT_EQ("新稿", versions[0]["markdown"]);
    EXPECT_EQ(json{"核对？"}, versions[0]["questions"]);
    EXPECT_EQ("写短些", versions[0]["feedback"]);
    EXPECT_EQ("model-x", versions[0]["model"]);
    EXPECT_EQ("manual", versions[1]["kind"]);  // the hand-written text, kept before the request
    EXPECT_EQ("旧稿", versions[1]["markdown"]);

    json applied = h.call("apply_draft", {{"id", a["id"]}, {"version", id}});
    EXPECT_EQ("新稿", applied["markdown"]);
    EXPECT_EQ(json{"核对？"}, applied["questions"]);
    EXPECT_EQ("", applied["feedback"]);
    EXPECT_EQ(id, applied["draftId"]);
    // Just one step up from the saved article: keeping the manual version and storing the draft
    // did not move the revision, or the draft could not have been applied.
    EXPECT_EQ(a["revision"].get<int>() + 1, applied["revision"]);

    // The next request knows the feedback that went out, and the draft lock is free again.
    const json next = prepare(applied);
    // The feedback already sent comes back as a correction, after the older one, while the
    // feedback field itself is empty.
    EXPECT_EQ(
        R"({"authorCorrections":["旧稿","过往反馈（只保留明确的事实更正）：写短些"],"feedback":"","markdown":"新稿",)"
        R"("revised":false,"source":"口述"})",
        next["materials"]);
    EXPECT_TRUE(generate(next).get());
}

TEST_F(DraftRoad, MaterialsAreExactlyWhatTheStoreHolds) {
    // Quotes, a backslash, control characters and a slash show how each is written in the
    // materials.
    json a = save(h.call("create_article"), "口述：\"引\"\\\t\n\x01中/", "甲\n\n丙", "  再短一点 ");
    const std::string id = a["id"];
    // A transcript the text was edited from, and a draft the author edited by hand.
    h.sql("INSERT INTO sources(id,article,body,model,segments) VALUES('t1',?,'口述','m','[]')", {id});
    // The draft had 乙 as its second paragraph where the article now has 丙, so only 丙 joins the
    // correction already stored with this version.
    h.sql(
        "INSERT INTO versions(id,article,kind,markdown,questions,feedback,corrections,model,requested_at_revision) "
        "VALUES('v1',?,'generated','甲\n\n乙','[]','','[\"旧的更正\"]','m',0)",
        {id});
    // Sets no new revision, so the one in a can still be used below.
    h.sql("UPDATE articles SET source_id='t1',draft_id='v1' WHERE id=?", {id});
    h.sql("INSERT INTO samples(id,title,body,origin) VALUES('s1','样文','第一段。\n\n第二段 \"引\"。','paste')");
    for (const char* p : {"old", "inactive", "omitted", "new"}) {
        const std::string n = p;
        h.sql("INSERT INTO preferences(id,scenario,rule,exception,evidence,active,revision) VALUES(?,?,?,?,'[]',?,0)",
              {"p-" + n, "s-" + n, "r-" + n, "e-" + n, n == "inactive" ? 0 : 1});
    }
    // Paragraphs count from 1, and the same one is asked for twice, so the second paragraph
    // appears twice. The ordered type keeps sampleId first for the comparison with the reply.
    const nlohmann::ordered_json examples = {{{"sampleId", "s1"}, {"paragraph", 2}},
                                             {{"sampleId", "s1"}, {"paragraph", 2}}};
    // An id that matches no preference is accepted and comes back in the preview.
    const json omitted = {"p-omitted", "unknown"};
    const std::string args = json{
        {"id", id},
        {"revision", a["revision"]},
        {"examples", json::parse(examples.dump())},
        {"omitted", omitted}}.dump();

    auto reply = h.dispatch("prepare_draft", args);
    ASSERT_TRUE(reply) << reply.error();
    // Two of the four preferences remain: p-inactive is switched off and p-omitted is left out by
    // id. The new one comes before the old, the reverse of how they were inserted.
    const std::string materials =
        R"({"authorCorrections":["旧的更正","丙"],"examples":["第二段 \"引\"。","第二段 \"引\"。"],)"
        R"("feedback":"  再短一点 ","markdown":"甲\n\n丙","preferences":[{"exception":"e-new","rule":"r-new",)"
        R"("scenario":"s-new"},{"exception":"e-old","rule":"r-old","scenario":"s-old"}],"revised":true,)"
        R"("source":"口述：\"引\"\\\t\n\u0001中/"})";
    nlohmann::ordered_json expected = {
        {"id", id},           {"revision", a["revision"]}, {"baseUrl", server.base() + "/draft"},
        {"model", "model-x"}, {"materials", materials},    {"examples", examples},
        {"omitted", omitted}};
    // Compared as text, so field order and escaping count too.
    EXPECT_EQ(expected.dump(), *reply);
    // Nothing stored, and the same store gives the same bytes again.
    EXPECT_EQ(*reply, *h.dispatch("prepare_draft", args));
    EXPECT_EQ(1, h.count("SELECT count(*) FROM versions"));
    EXPECT_EQ(1, h.count("SELECT count(*) FROM sources"));
}

TEST_F(DraftRoad, RefusesWhatChangedAfterConsent) {
    json a = save(h.call("create_article"), "口述", "稿");
    h.sql(
        "INSERT INTO preferences(id,scenario,rule,exception,evidence,active,revision) VALUES('p1','s','r','e','[]',1,0)");
    struct Case {
        const char* name;
        std::function<void()> change;
        std::function<void(json&)> edit_preview;
    };
    // Three cases change the store after the preview was taken; the last changes the preview
    // itself.
    const std::vector<Case> cases = {
        {"preference switched off", [&] { h.sql("UPDATE preferences SET active=0"); }, nullptr},
        {"another model", [&] { configure("draft", "model-y", CREDENTIAL); }, nullptr},
        {"another address", [&] { configure("other", "model-x", CREDENTIAL); }, nullptr},
        {"materials altered by one byte", nullptr,
         [](json& p) { p["materials"] = p["materials"].get<std::string>() + " "; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts back what the case before may have changed, so each preview starts from the same
        // state.
        h.sql("UPDATE preferences SET active=1");
        configure("draft", "model-x", CREDENTIAL);
        json preview = prepare(a);
        if (c.change) c.change();
        if (c.edit_preview) c.edit_preview(preview);
        EXPECT_EQ(CHANGED, error_of(generate(preview).get()));
    }
    // The refusals come before anything is sent or stored: even the hand-written text, which a
    // later failure would keep, left no version.
    EXPECT_EQ(0u, server.requests().size());
    EXPECT_EQ(0, h.count("SELECT count(*) FROM versions"));
    EXPECT_EQ(0, h.count("SELECT count(*) FROM sources"));

    // A new key for the same service is not a change of what is sent.
    configure("draft", "model-x", CREDENTIAL);
    json preview = prepare(a);
    configure("draft", "model-x", "d00dfeed-0000-4000-8000-000000000000");
    EXPECT_TRUE(generate(preview).get());
    EXPECT_EQ(1u, server.requests().size());
}

TEST_F(DraftRoad, WaitingRequestHoldsTheArticleButNotTheDatabase) {
    server.reply("draft", {{"head_delay", 2}, {"body", reply_with("新稿")}});
    json a = save(h.call("create_article"), "口述", "");
    json other = save(h.call("create_article"), "别的", "");
    const json preview = prepare(a);
    auto first = generate(preview);
    // Once the service has the request, the first job is surely past its checks and holds the
    // article.
    await_requests(1);

    // Same article: refused at once. Another article may run beside it.
    EXPECT_EQ(BUSY, error_of(generate(preview).get(1s)));
    auto beside = generate(prepare(other));
    // Synchronous commands answer meanwhile, an edit of the article included.
    EXPECT_EQ(2u, h.call("list_articles").size());
    json edited = save(a, "口述", "我自己改的");
    EXPECT_FALSE(first.ready());

    auto version = first.get();
    ASSERT_TRUE(version) << version.error();
    ASSERT_TRUE(beside.get());
    // The edit moved the revision after the request, so the finished draft is stored but not
    // applied.
    EXPECT_EQ(nullptr, h.call("apply_draft", {{"id", a["id"]}, {"version", json::parse(*version)}}));
    EXPECT_EQ("我自己改的", h.call("open_article", {{"id", a["id"]}})["markdown"]);
    json versions = h.call("list_versions", {{"id", a["id"]}});
    // There is no manual version, since the article's text was empty when the request began.
    ASSERT_EQ(1u, versions.size());
    EXPECT_EQ(json::parse(*version), versions[0]["id"]);
}

TEST_F(DraftRoad, ArticleDeletedDuringTheRequestGivesNull) {
    server.reply("draft", {{"head_delay", 1}, {"body", reply_with("新稿")}});
    json a = save(h.call("create_article"), "口述", "");
    auto pending = generate(prepare(a));
    await_requests(1);
    json confirm = h.call("prepare_delete", {{"id", a["id"]}, {"revision", a["revision"]}});
    h.call("delete_article", {{"preview", confirm}});
    auto version = pending.get();
    ASSERT_TRUE(version) << version.error();
    // A deleted article is a success with the JSON text null, not an error.
    EXPECT_EQ("null", *version);
    EXPECT_EQ(0, h.count("SELECT count(*) FROM versions"));
}

TEST_F(DraftRoad, FailuresAfterTheCheckKeepWhatWasStoredBeforeIt) {
    json a = save(h.call("create_article"), "口述", "手写");
    struct Case {
        const char* name;
        json reply;
        std::string_view message;
    };
    // The last two arrive as good HTTP answers and fail only when the content is read: a code
    // fence is not stripped, and a repeated key is refused rather than settled by taking one
    // value.
    for (const Case& c :
         {Case{"service error", {{"status", 500}, {"body", "{}"}}, "模型服务返回 HTTP 500，请检查服务地址和模型名。"},
          Case{"fenced reply",
               {{"body", choice("```json\n{\"markdown\":\"m\",\"questions\":[]}\n```")}},
               "改编结果格式有误，需要包含 Markdown 正文和待核对项列表的 JSON 对象。"},
          Case{"markdown twice",
               {{"body", choice(R"({"markdown":"m","markdown":"n","questions":[]})")}},
               "改编结果格式有误，需要包含 Markdown 正文和待核对项列表的 JSON 对象。"}}) {
        SCOPED_TRACE(c.name);
        server.reply("draft", c.reply);
        // Source and text differ per case, so each attempt has something new to keep: three cases,
        // three rows in each table. Carrying a forward works because a failed job leaves the
        // revision as it was.
        a = save(a, "口述 " + std::string(c.name), "手写 " + std::string(c.name));
        EXPECT_EQ(c.message, error_of(generate(prepare(a)).get()));
    }
    // Each attempt kept the edited source and the hand edits; no generated version came of them.
    EXPECT_EQ(3, h.count("SELECT count(*) FROM versions WHERE kind='manual'"));
    EXPECT_EQ(3, h.count("SELECT count(*) FROM sources"));
    EXPECT_EQ(0, h.count("SELECT count(*) FROM versions WHERE kind='generated'"));

    // The lock went with each failed job.
    server.reply("draft", {{"body", reply_with("好了")}});
    EXPECT_TRUE(generate(prepare(a)).get());
}

TEST_F(DraftRoad, CacheAndIdAreCheckedBeforeTheDatabase) {
    json preview = {
        {"id", "not-a-uuid"},        {"revision", 0},           {"baseUrl", ""}, {"model", ""}, {"materials", ""},
        {"examples", json::array()}, {"omitted", json::array()}};
    // A broken database would answer its own message; these come before it is asked.
    try {
        // Destroying the guard while an exception unwinds marks the database as poisoned, so the
        // throw has to happen while held is alive.
        auto held = h.app.db->lock();
        throw std::runtime_error("unwinding with the lock held");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(h.app.db->poisoned());
    EXPECT_EQ("无效的文章标识。", error_of(generate(preview).get()));
    preview["id"] = store::new_id();
    EXPECT_EQ("数据库不可用，请重启应用。", error_of(generate(preview).get()));
    h.host.fail_cache_dir("gone");
    // The id is valid and the database still broken, so this shows that the cache directory is
    // tried before the database.
    EXPECT_EQ("无法读取本机缓存目录。", error_of(generate(preview).get()));
}

TEST_F(DraftRoad, PreviewArgumentIsReadStrictly) {
    json a = save(h.call("create_article"), "口述", "");
    json preview = prepare(a);
    std::string twice = json{{"preview", preview}}.dump();
    // A json object cannot hold a key twice, so the repeat is put into the text, in front of the
    // real one.
    twice.insert(twice.find("\"revision\""), "\"revision\":1,");
    EXPECT_NE(std::string::npos, error_of(h.dispatch("generate_draft", twice)).find("struct Preview"));
    // A missing list is refused too, not read as empty.
    preview.erase("omitted");
    EXPECT_NE(std::string::npos, error_of(generate(preview).get()).find("struct Preview"));
    EXPECT_EQ(0u, server.requests().size());
}

}  // namespace
}  // namespace velto
