/*
 * Drives the article commands through the test harness, with JSON arguments in and JSON or a
 * refusal text out, and checks the stored rows with direct SQL. A save must name the current
 * revision and moves it on by one. A delete takes two calls: prepare_delete returns a preview of
 * the article and what belongs to it, and delete_article accepts that preview only while it still
 * matches the store. Rows for audio parts, sources, versions and pending recordings are inserted
 * by SQL, so these tests need no recording or generation.
 */
#include <gtest/gtest.h>

#include <functional>

#include "harness/harness.hpp"
#include "store/articles.hpp"
#include "store/store.hpp"
#include "voice/voice.hpp"

namespace velto {
namespace {

using nlohmann::json;
using testing::error_of;
namespace articles = store::articles;

class ArticleCommands : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs on a harness that
    // did not come up.
    void SetUp() override { ASSERT_FALSE(h.setup_error) << *h.setup_error; }

    // rest fills source, markdown and feedback alike, so one argument is enough to tell whether
    // texts were carried over.
    static json fields(const std::string& title, const std::string& rest = "") {
        return {{"title", title}, {"source", rest}, {"markdown", rest}, {"feedback", rest}};
    }

    // GoogleTest builds a new fixture object for each test, so each starts with its own harness;
    // the row counts below rely on that.
    testing::Harness h;
};

TEST_F(ArticleCommands, CreateOpenAndList) {
    EXPECT_EQ(json::array(), h.call("list_articles"));
    const json first = h.call("create_article");
    const json second = h.call("create_article");
    EXPECT_NE(first["id"], second["id"]);
    // Exact key order of the record, empty texts and null pointers.
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    // The raw reply is compared as text because a parsed json object sorts its keys and would hide
    // their order.
    auto raw = h.dispatch("open_article", json{{"id", first["id"]}}.dump());
    ASSERT_TRUE(raw);
    EXPECT_EQ("{\"id\":" + first["id"].dump() +
                  ",\"title\":\"\",\"source\":\"\",\"markdown\":\"\",\"feedback\":\"\","
                  "\"updatedAt\":" +
                  first["updatedAt"].dump() +
                  ",\"revision\":0,\"questions\":[],\"sourceId\":null,\"draftId\":null,\"pendingRecording\":null}",
              *raw);

    h.sql("UPDATE articles SET updated_at=7");  // a tie: the later-created article comes first
    const json listed = h.call("list_articles");
    ASSERT_EQ(2u, listed.size());
    EXPECT_EQ(second["id"], listed[0]["id"]);
    // Comparing dumps is stricter than comparing values, since json treats 7 and 7.0 as equal.
    EXPECT_EQ((json{{"id", first["id"]}, {"title", ""}, {"updatedAt", 7}, {"pendingRecording", nullptr}}).dump(),
              listed[1].dump());

    EXPECT_EQ(store::NOT_FOUND, h.refusal_text("open_article", R"({"id":"nope"})"));
}

TEST_F(ArticleCommands, SaveFollowsTheRevision) {
    const json a = h.call("create_article");
    const json saved = h.call("save_article", {{"id", a["id"]}, {"revision", 0}, {"fields", fields("T", "x")}});
    EXPECT_EQ(1, saved["revision"]);
    EXPECT_EQ("T", saved["title"]);
    // The two saves take the revision from 0 to 1 to 2, so the refusals below are tried against a
    // stored revision of 2.
    EXPECT_EQ(2, h.call("save_article", {{"id", a["id"]}, {"revision", 1}, {"fields", fields("T2")}})["revision"]);

    const std::string id = a["id"].dump();
    // An old revision, an unknown id and a negative revision all get the stale message. 2.0 and
    // "2" are rejected as arguments although they name the current number, and so are fields with
    // a repeated or missing key.
    const struct {
        std::string args;
        std::string message;  // empty: an argument rejection that names this text
        std::string names;
    } refused[] = {
        {R"({"id":)" + id + R"(,"revision":1,"fields":)" + fields("old").dump() + "}", std::string(articles::STALE),
         ""},
        {R"({"id":"nope","revision":0,"fields":)" + fields("old").dump() + "}", std::string(articles::STALE), ""},
        {R"({"id":)" + id + R"(,"revision":-1,"fields":)" + fields("old").dump() + "}", std::string(articles::STALE),
         ""},
        {R"({"id":)" + id + R"(,"revision":2.0,"fields":)" + fields("old").dump() + "}", "", "revision"},
        {R"({"id":)" + id + R"(,"revision":"2","fields":)" + fields("old").dump() + "}", "", "revision"},
        {R"({"id":)" + id +
             R"(,"revision":2,"fields":{"title":"a","title":"b","source":"","markdown":"","feedback":""}})",
         "", "struct Fields"},
        {R"({"id":)" + id + R"(,"revision":2,"fields":{"title":"a","source":"","markdown":""}})", "", "struct Fields"},
    };
    for (const auto& c : refused) {
        const std::string message = h.refusal_text("save_article", c.args);
        if (!c.message.empty()) {
            EXPECT_EQ(c.message, message) << c.args;
        } else {
            EXPECT_NE(std::string::npos, message.find(c.names)) << c.args << " -> " << message;
        }
    }
    // None of the refused calls may have written anything: title and revision are those of the
    // second save.
    const json now = h.call("open_article", {{"id", a["id"]}});
    EXPECT_EQ(2, now["revision"]);
    EXPECT_EQ("T2", now["title"]);
}

// The title is kept as it is, with no trimming and no check for a suffix already there, so copying
// a copy adds a second one.
TEST_F(ArticleCommands, SaveCopyAppendsTheSuffix) {
    const struct {
        std::string title, copied;
    } cases[] = {
        {"", "（副本）"},
        {"A（副本）", "A（副本）（副本）"},
        {" x ", " x （副本）"},
    };
    for (const auto& c : cases) {
        const json copy = h.call("save_copy", {{"fields", fields(c.title, "body")}});
        EXPECT_EQ(c.copied, copy["title"]) << c.title;
        EXPECT_EQ("body", copy["source"]);
        EXPECT_EQ("body", copy["feedback"]);
        // A copy is a new article and starts at revision 0. The call takes just the texts, so no
        // saved original is needed.
        EXPECT_EQ(0, copy["revision"]);
    }
    EXPECT_EQ(3, h.count("SELECT count(*) FROM articles"));
}

TEST_F(ArticleCommands, DeleteNeedsAnUnchangedPreview) {
    const json a = h.call("create_article");
    const std::string id = a["id"];
    h.sql(
        "INSERT INTO audio_parts(id,article,folder,filename,name,start_ms,duration_ms) VALUES('p1',?,'f','a.ogg','a',0,5)",
        {id});
    h.sql("INSERT INTO sources(id,article,body) VALUES('s1',?,'x')", {id});
    h.sql(
        "INSERT INTO versions(id,article,kind,markdown,questions,feedback,corrections) "
        "VALUES('v1',?,'manual','m','[]','','[]')",
        {id});
    // An existing article with the wrong revision counts as changed, while an unknown id is not
    // found; save_article answers both with the stale message.
    EXPECT_EQ(articles::CHANGED, h.refusal_text("prepare_delete", json{{"id", id}, {"revision", 1}}.dump()));
    EXPECT_EQ(store::NOT_FOUND, h.refusal_text("prepare_delete", R"({"id":"nope","revision":0})"));
    const json preview = h.call("prepare_delete", {{"id", id}, {"revision", 0}});
    EXPECT_EQ((json{{"id", id},
                    {"revision", 0},
                    {"pendingRecording", nullptr},
                    {"audioCount", 1},
                    {"sourceCount", 1},
                    {"versionCount", 1},
                    {"lastAudioId", "p1"},
                    {"lastSourceId", "s1"},
                    {"lastVersionId", "v1"}})
                  .dump(),
              preview.dump());

    // Each of the nine fields differs from the stored state.
    const char* keys[] = {"id",           "revision",    "pendingRecording", "audioCount",   "sourceCount",
                          "versionCount", "lastAudioId", "lastSourceId",     "lastVersionId"};
    // One field is altered at a time: a number goes up by 1, null becomes "f" and a string gains
    // an "x", so audioCount 1 becomes 2 and lastAudioId "p1" becomes "p1x".
    for (const char* key : keys) {
        json altered = preview;
        if (altered[key].is_number()) {
            altered[key] = altered[key].get<std::int64_t>() + 1;
        } else if (altered[key].is_null()) {
            altered[key] = "f";
        } else {
            altered[key] = altered[key].get<std::string>() + "x";
        }
        // An altered id names no article at all, so that case is not found rather than changed.
        const std::string expected(std::string(key) == "id" ? store::NOT_FOUND : articles::CHANGED);
        EXPECT_EQ(expected, h.refusal_text("delete_article", json{{"preview", altered}}.dump())) << key;
    }
    // The stored state moved on after the preview was taken.
    const std::function<void()> changes[] = {
        [&] { h.sql("INSERT INTO pending_recordings(article,folder) VALUES(?,'f2')", {id}); },
        [&] {
            h.sql(
                "INSERT INTO audio_parts(id,article,folder,filename,name,start_ms,duration_ms) "
                "VALUES('p2',?,'f','b.ogg','b',5,5)",
                {id});
        },
        [&] { h.sql("INSERT INTO sources(id,article,body) VALUES('s2',?,'y')", {id}); },
        [&] {
            h.sql(
                "INSERT INTO versions(id,article,kind,markdown,questions,feedback,corrections) "
                "VALUES('v2',?,'manual','m','[]','','[]')",
                {id});
        },
        [&] { h.sql("UPDATE articles SET revision=revision+1 WHERE id=?", {id}); },
    };
    for (std::size_t n = 0; n < std::size(changes); ++n) {
        // A fresh preview before each change leaves that change as the only difference. Reading
        // the revision without a WHERE works because the store holds one article.
        const json before =
            h.call("prepare_delete", {{"id", id}, {"revision", h.count("SELECT revision FROM articles")}});
        changes[n]();
        EXPECT_EQ(articles::CHANGED, h.refusal_text("delete_article", json{{"preview", before}}.dump())) << n;
    }
    EXPECT_EQ(1, h.count("SELECT count(*) FROM articles"));
    // A refused delete must not queue a clean-up either, or the audio of an article that still
    // exists would be listed for removal.
    EXPECT_EQ(0, h.count("SELECT count(*) FROM audio_cleanup"));
}

TEST_F(ArticleCommands, DeleteCascadesAndQueuesTheCleanUp) {
    const json a = h.call("create_article");
    const json b = h.call("create_article");
    const std::string id = a["id"];
    h.sql("INSERT INTO sources(id,article,body) VALUES('s1',?,'x')", {id});
    h.sql("INSERT INTO pending_recordings(article,folder) VALUES(?,'f')", {id});
    json preview = h.call("prepare_delete", {{"id", id}, {"revision", 0}});
    // Optional keys may be left out when they are null.
    preview.erase("lastAudioId");
    // This article has no audio parts or versions, so both erased keys were null; the source and
    // the pending recording keep their values in the preview.
    preview.erase("lastVersionId");
    EXPECT_EQ(nullptr, h.call("delete_article", {{"preview", preview}}));
    EXPECT_EQ(0, h.count("SELECT count(*) FROM articles WHERE id=?", {id}));
    EXPECT_EQ(0, h.count("SELECT count(*) FROM sources"));
    EXPECT_EQ(0, h.count("SELECT count(*) FROM pending_recordings"));
    // The clean-up row has to outlive the article, since it still names the article whose audio is
    // to be cleaned up.
    EXPECT_EQ(1, h.count("SELECT count(*) FROM audio_cleanup WHERE article=?", {id}));
    // The second article is untouched by the cascade.
    EXPECT_EQ(b["id"], h.call("list_articles")[0]["id"]);
}

TEST_F(ArticleCommands, DeleteDoesNotWaitForTheAudioGuard) {
    const json a = h.call("create_article");
    const json preview = h.call("prepare_delete", {{"id", a["id"]}, {"revision", 0}});
    {
        // The guard is held until the end of this block, so the delete inside it finds the audio
        // side busy and must refuse at once.
        auto held = h.app.voice->enter();
        ASSERT_TRUE(held);
        // Raised by hand so that the test can see whether the refused delete touched it.
        h.app.voice->cancel = true;
        EXPECT_EQ("另一项音频任务正在进行，请完成后再试。",
                  h.refusal_text("delete_article", json{{"preview", preview}}.dump()));
        EXPECT_TRUE(h.app.voice->cancel);  // a failed enter leaves the flag alone
        EXPECT_EQ(1, h.count("SELECT count(*) FROM articles"));
    }
    // The same preview still works, because the refused attempt changed nothing in the store.
    EXPECT_EQ(nullptr, h.call("delete_article", {{"preview", preview}}));
    EXPECT_FALSE(h.app.voice->cancel);
    // The guard was released again.
    EXPECT_TRUE(h.app.voice->enter());
}

}  // namespace
}  // namespace velto
