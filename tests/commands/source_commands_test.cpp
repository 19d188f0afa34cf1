/*
 * Checks how an article switches between source texts and what is kept when it does. Transcripts
 * are put straight into the store, while edits and switches go through the commands. A switch with
 * use_source first keeps edited text as a snapshot that names its root transcript, and it must
 * carry the article's current revision or nothing changes.
 */
#include <gtest/gtest.h>

#include "harness/harness.hpp"
#include "store/articles.hpp"
#include "store/media.hpp"

namespace velto {
namespace {

using nlohmann::json;
using testing::error_of;

class SourceCommands : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(h.setup_error) << *h.setup_error; }

    // What the transcribe job stores.
    std::string transcript(const std::string& article, const std::string& text) {
        // The lock ends with this function, so a test can run commands on the database right after
        // it.
        auto db = h.app.db->lock();
        EXPECT_TRUE(db);
        auto id = store::media::add_transcript(**db, article, "m1", {audio::Segment{0, 500, text}});
        EXPECT_TRUE(id);
        return id.value_or("");
    }
    // Sends empty strings for the other fields, so a save clears them; the tests here look at the
    // source text alone. Callers must take over the returned article, because its revision is
    // needed for the next call.
    json save(const json& article, const std::string& source) {
        return h.call("save_article",
                      {{"id", article["id"]},
                       {"revision", article["revision"]},
                       {"fields", {{"title", ""}, {"source", source}, {"markdown", ""}, {"feedback", ""}}}});
    }

    testing::Harness h;
};

TEST_F(SourceCommands, SnapshotsPointToTheRootOfTheirLine) {
    json a = h.call("create_article");
    const std::string id = a["id"];
    EXPECT_EQ(json::array(), h.call("list_sources", {{"id", id}}));
    // An unknown article gives an empty list, not an error.
    EXPECT_EQ(json::array(), h.call("list_sources", {{"id", "nope"}}));

    const std::string t = transcript(id, "T");
    a = h.call("use_source", {{"id", id}, {"sourceId", t}, {"revision", 0}});
    EXPECT_EQ("T", a["source"]);
    EXPECT_EQ(t, a["sourceId"]);
    EXPECT_EQ(1, a["revision"]);
    EXPECT_EQ(1u, h.call("list_sources", {{"id", id}}).size());  // empty text, no current entry: nothing kept

    // Edit, switch to a second transcript: the edit is kept with T as its root.
    const std::string u = transcript(id, "U");
    a = save(a, "T edited");
    a = h.call("use_source", {{"id", id}, {"sourceId", u}, {"revision", a["revision"]}});
    json listed = h.call("list_sources", {{"id", id}});
    // The newest entry comes first: the kept edit, then U, then T. A snapshot has no model and no
    // segments of its own, while a transcript has both and names no original.
    ASSERT_EQ(3u, listed.size());
    EXPECT_EQ("T edited", listed[0]["body"]);
    EXPECT_EQ(t, listed[0]["original"]);
    EXPECT_EQ(nullptr, listed[0]["model"]);
    EXPECT_EQ(json::array(), listed[0]["segments"]);
    EXPECT_EQ(u, listed[1]["id"]);
    EXPECT_EQ("m1", listed[1]["model"]);
    EXPECT_EQ(nullptr, listed[1]["original"]);
    EXPECT_EQ((json{{"startMs", 0}, {"endMs", 500}, {"text", "U"}}), listed[1]["segments"][0]);

    // Choose the snapshot, edit again: the new snapshot continues T's line, not the snapshot's.
    const std::string snapshot = listed[0]["id"];
    // The current text comes from U at this point, so choosing the snapshot also keeps "U edited",
    // with U as its root.
    a = save(a, "U edited");
    a = h.call("use_source", {{"id", id}, {"sourceId", snapshot}, {"revision", a["revision"]}});
    EXPECT_EQ("T edited", a["source"]);
    a = save(a, "T edited twice");
    a = h.call("use_source", {{"id", id}, {"sourceId", t}, {"revision", a["revision"]}});
    listed = h.call("list_sources", {{"id", id}});
    // T, U and the three kept edits. The snapshot that was chosen is not stored a second time.
    ASSERT_EQ(5u, listed.size());
    EXPECT_EQ("T edited twice", listed[0]["body"]);
    EXPECT_EQ(t, listed[0]["original"]);
    EXPECT_EQ("U edited", listed[1]["body"]);
    EXPECT_EQ(u, listed[1]["original"]);
}

TEST_F(SourceCommands, StaleRevisionKeepsNothing) {
    json a = h.call("create_article");
    const std::string t = transcript(a["id"], "T");
    a = save(a, "typed");
    // The save has already moved the article past revision 0. Had the switch gone ahead, "typed"
    // would have been kept as a second entry, so the count of one shows that the refusal came
    // before any write.
    const std::string args = json{{"id", a["id"]}, {"sourceId", t}, {"revision", 0}}.dump();
    EXPECT_EQ(store::articles::STALE, error_of(h.dispatch("use_source", args)));
    EXPECT_EQ(1u, h.call("list_sources", {{"id", a["id"]}}).size());
    EXPECT_EQ("typed", h.call("open_article", {{"id", a["id"]}})["source"]);
    // Same check with a current revision and an unknown source: the edited text must not be kept
    // for a switch that cannot happen.
    EXPECT_EQ(store::NOT_FOUND,
              error_of(h.dispatch("use_source",
                                  json{{"id", a["id"]}, {"sourceId", "nope"}, {"revision", a["revision"]}}.dump())));
    EXPECT_EQ(1u, h.call("list_sources", {{"id", a["id"]}}).size());
}

}  // namespace
}  // namespace velto
