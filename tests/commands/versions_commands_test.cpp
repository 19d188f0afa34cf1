/*
 * Runs the version history commands through the harness and checks when a stored draft may replace
 * an article's text. One test carries a single article forward: a save, apply or restore returns
 * it with a new revision, which later steps pass on. Generated versions are inserted straight into
 * the table, so no model service is needed. The order of the steps matters, because list sizes and
 * positions count what earlier steps left behind.
 */
#include <gtest/gtest.h>

#include "harness/harness.hpp"
#include "store/store.hpp"

namespace velto {
namespace {

using nlohmann::json;
using testing::error_of;

class VersionCommands : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(h.setup_error) << *h.setup_error; }

    // Sends the full set of fields, so title and feedback are emptied. The revision comes from the
    // object passed in, so callers hand over the latest one.
    json save(const json& article, const std::string& markdown) {
        return h.call("save_article",
                      {{"id", article["id"]},
                       {"revision", article["revision"]},
                       {"fields", {{"title", ""}, {"source", "s"}, {"markdown", markdown}, {"feedback", ""}}}});
    }
    // A generated version requested at the article's current revision, as the draft job stores it.
    std::string generated(const json& article, const std::string& markdown) {
        // The guard lives until return, so the lock is free again before the test's next command.
        auto db = h.app.db->lock();
        EXPECT_TRUE(db);
        const std::string id = store::new_id();
        auto done =
            store::execute(**db,
                           "INSERT INTO versions(id,article,kind,markdown,questions,feedback,corrections,model,"
                           "requested_at_revision) VALUES(?,?,'generated',?,'[]','','[]','m',?)",
                           {id, article["id"].get<std::string>(), markdown, article["revision"].get<std::int64_t>()});
        EXPECT_TRUE(done) << done.error();
        return id;
    }

    testing::Harness h;
};

TEST_F(VersionCommands, ApplyDraftOnlyWhileTheRevisionHolds) {
    json a = save(h.call("create_article"), "m");
    const std::string id = a["id"];
    EXPECT_EQ(json::array(), h.call("list_versions", {{"id", id}}));

    const std::string v = generated(a, "draft");
    json applied = h.call("apply_draft", {{"id", id}, {"version", v}});
    EXPECT_EQ("draft", applied["markdown"]);
    EXPECT_EQ(v, applied["draftId"]);
    EXPECT_EQ(a["revision"].get<int>() + 1, applied["revision"]);

    // Edited after the request: null, the text stays and the draft is in the history.
    const std::string late = generated(applied, "late draft");
    json edited = save(applied, "my edit");
    EXPECT_EQ(nullptr, h.call("apply_draft", {{"id", id}, {"version", late}}));
    EXPECT_EQ("my edit", h.call("open_article", {{"id", id}})["markdown"]);
    json listed = h.call("list_versions", {{"id", id}});
    // Just the two generated rows: saving the hand edit added no version of its own.
    ASSERT_EQ(2u, listed.size());
    EXPECT_EQ(late, listed[0]["id"]);

    EXPECT_EQ("找不到对应的本地记录。", error_of(h.dispatch("apply_draft", json{{"id", id}, {"version", "x"}}.dump())));

    // Restoring the accepted draft first keeps the hand edit as a manual version.
    json restored = h.call("restore_version", {{"id", id}, {"version", v}, {"revision", edited["revision"]}});
    EXPECT_EQ("draft", restored["markdown"]);
    listed = h.call("list_versions", {{"id", id}});
    // Two more rows: the kept hand edit, then the restored one above it, since the list runs
    // newest first.
    ASSERT_EQ(4u, listed.size());
    EXPECT_EQ("restored", listed[0]["kind"]);
    EXPECT_EQ("manual", listed[1]["kind"]);
    EXPECT_EQ("my edit", listed[1]["markdown"]);
    // A manual version gets the same answer as the unknown id above, though it exists.
    EXPECT_EQ("找不到对应的本地记录。",
              error_of(h.dispatch("apply_draft", json{{"id", id}, {"version", listed[1]["id"]}}.dump())));

    // The restore moved the revision on, so the number in edited is now stale.
    EXPECT_EQ("文章已变更，未覆盖较新的内容。请保留本次输入并重新打开文章。",
              error_of(h.dispatch("restore_version",
                                  json{{"id", id}, {"version", v}, {"revision", edited["revision"]}}.dump())));
    // With the current revision the version id is what fails, and it has its own message.
    EXPECT_EQ("找不到这篇文章的指定版本。",
              error_of(h.dispatch("restore_version",
                                  json{{"id", id}, {"version", "x"}, {"revision", restored["revision"]}}.dump())));
}

}  // namespace
}  // namespace velto
