// The draft request as built from the store, and the two store steps around sending it.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "draft.hpp"
#include "store/articles.hpp"
#include "store/versions.hpp"
#include "support/store_fixture.hpp"

namespace velto {
namespace {

namespace articles = store::articles;
namespace versions = store::versions;

// Store with valid settings already in place, because a request cannot be built without them. The
// usual path is confirm() for the preview, begin_draft to check it and keep the current texts,
// then record_draft for the reply; generate() runs all three.
class DraftStore : public test::StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        settings("https://h.test/v1", "m1");
    }
    // Replaces the whole row, so the credential falls back to "c1" unless it is passed.
    void settings(const std::string& base_url, const std::string& model, const std::string& credential = "c1") {
        sql("INSERT OR REPLACE INTO settings(id,base_url,model,credential) VALUES(1,?,?,?)",
            {base_url, model, credential});
    }
    // Sends the revision held in `a`, so an article that has moved on must be reloaded first or
    // the result is the stale error. Errors are handed back, and a comparison with the expected
    // text then fails.
    Result<std::string> materials(const articles::Article& a, const std::vector<style::Evidence>& examples = {},
                                  const std::vector<std::string>& omitted = {}) {
        auto built = draft::request(db(), a.id, a.revision, examples, omitted);
        if (!built) return fail(built.error());
        return built->materials;
    }
    versions::Preview confirm(const articles::Article& a) {
        auto p = draft::preview(db(), a.id, a.revision, {}, {});
        EXPECT_TRUE(p) << p.error();
        return p.value_or(versions::Preview{});
    }
    // begin_draft, then record_draft with a fixed reply.
    std::optional<std::string> generate(const articles::Article& a) {
        // begin_draft can give the article a new source entry and a new current version. The
        // caller's copy is not updated, so tests reload it before reading source_id or draft_id.
        auto request = versions::begin_draft(db(), confirm(a));
        EXPECT_TRUE(request) << request.error();
        if (!request) return std::nullopt;
        auto id = versions::record_draft(db(), *request, draft::Draft{"new", {"q"}});
        EXPECT_TRUE(id) << id.error();
        // Gives nullopt both for an error and for a reply that was not stored, which is why
        // callers assert on the result.
        return id.value_or(std::nullopt);
    }
    // The rule text contains the id, so the expected materials show which preferences were let
    // through.
    void preference(const std::string& id, bool active) {
        sql("INSERT INTO preferences(id,scenario,rule,exception,evidence,active,revision) VALUES(?,'s',?,'e','[]',?,0)",
            {id, "r-" + id, active});
    }
};

TEST_F(DraftStore, MaterialsCarryOnlyWhatApplies) {
    struct Case {
        const char* name;
        std::string markdown, feedback;
        std::string expected;
    };
    // Feedback and corrections depend on the Markdown: without it "fb" is not sent, and with it
    // even an empty feedback is. The white space that counts as none includes the ideographic
    // space.
    for (const Case& c : {
             Case{"no Markdown: feedback and corrections stay home", "", "fb", R"({"revised":false,"source":"s"})"},
             Case{"white-space Markdown counts as none", " \u3000\n", "fb", R"({"revised":false,"source":"s"})"},
             Case{"empty feedback is still sent", "m", "",
                  R"({"authorCorrections":["m"],"feedback":"","markdown":"m","revised":false,"source":"s"})"},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, materials(create_article("s", c.markdown, c.feedback)));
    }

    // Corrections are absent while the list is empty: the Markdown is the draft's own text.
    auto a = create_article("s", "m");
    const auto g = generate(a);
    ASSERT_TRUE(g);
    auto accepted = versions::accept_draft(db(), a.id, *g);
    ASSERT_TRUE(accepted && *accepted);
    a = load_article(a.id);
    // Empties the list by hand, since the draft grew from an article with the hand-written "m".
    // The member then has to vanish rather than appear as [].
    sql("UPDATE versions SET corrections='[]' WHERE id=?", {*a.draft_id});
    EXPECT_EQ(R"({"feedback":"","markdown":"new","revised":false,"source":"s"})", materials(a));

    // Inactive and omitted preferences are left out; none left means no member at all.
    preference("p1", true);
    preference("p2", false);
    preference("p3", true);
    // p3 comes before p1, the newer first, and the inactive p2 is missing. Omitting the unknown id
    // "nope" has no effect and is no error.
    EXPECT_EQ(R"({"feedback":"","markdown":"new","preferences":[{"exception":"e","rule":"r-p3","scenario":"s"},)"
              R"({"exception":"e","rule":"r-p1","scenario":"s"}],"revised":false,"source":"s"})",
              materials(a, {}, {"nope"}));
    EXPECT_EQ(R"({"feedback":"","markdown":"new","revised":false,"source":"s"})", materials(a, {}, {"p1", "p3"}));
}

TEST_F(DraftStore, RevisedFollowsTheCurrentSourceEntry) {
    auto a = create_article("T", "");
    EXPECT_EQ(R"({"revised":false,"source":"T"})", materials(a));  // no entry at all
    const std::string t = add_transcript_row(a.id, "T");
    // Makes the transcript the current entry. Its text equals the source, so the article does not
    // count as revised until the next update changes the source to "T2".
    sql("UPDATE articles SET source_id=? WHERE id=?", {t, a.id});
    a = load_article(a.id);
    EXPECT_EQ(R"({"revised":false,"source":"T"})", materials(a));
    sql("UPDATE articles SET source='T2' WHERE id=?", {a.id});
    a = load_article(a.id);
    EXPECT_EQ(R"({"revised":true,"source":"T2"})", materials(a));
    // Once kept as an entry made from the transcript, the text still counts as revised.
    ASSERT_TRUE(generate(a));
    a = load_article(a.id);
    EXPECT_NE(t, a.source_id);
    // The source now equals its own entry again, so comparing those two texts alone would give
    // false. The entry's descent from the transcript keeps it true.
    EXPECT_EQ(R"({"revised":true,"source":"T2"})", materials(a));
}

TEST_F(DraftStore, BuilderChecksInItsOrder) {
    // Two paragraphs, so number 3 is the first past the end, and no sample s9 exists.
    sql("INSERT INTO samples(id,title,body,origin) VALUES('s1','t','one\n\ntwo','')");
    const style::Evidence one{"s1", 1}, bad{"s1", 3}, gone{"s9", 1};
    auto ok = create_article("s", "");
    auto blank = create_article(" \t", "");
    // Settings are absent throughout the table, so each row but the last also shows that its own
    // check comes before the one for settings.
    sql("DELETE FROM settings");
    struct Case {
        const char* name;
        articles::Article article;
        std::int64_t revision_offset;
        std::vector<style::Evidence> examples;
        std::string_view message;
    };
    // Rows carry later faults along with their own. The first has a revision one too high, three
    // bad examples, a blank source and no settings, and must still answer with the stale revision.
    for (const Case& c : {
             Case{"stale revision first", blank, 1, {bad, bad, bad}, articles::STALE},
             Case{"three examples before any is read", blank, 0, {gone, gone, gone}, draft::TOO_MANY_EXAMPLES},
             Case{"paragraph past the end", blank, 0, {one, bad}, "参考段落已失效，请重新选择。"},
             Case{"sample gone", blank, 0, {gone}, store::NOT_FOUND},
             Case{"blank source before settings", blank, 0, {one}, draft::NO_SOURCE},
             Case{"no settings", ok, 0, {one, one}, draft::NO_SETTINGS},
         }) {
        SCOPED_TRACE(c.name);
        auto built = draft::request(db(), c.article.id, c.article.revision + c.revision_offset, c.examples, {});
        ASSERT_FALSE(built);
        EXPECT_EQ(c.message, built.error());
    }
    auto missing = draft::request(db(), "nope", 0, {}, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(store::NOT_FOUND, missing.error());

    settings("https://h.test/v1", "m1");
    auto built = draft::request(db(), ok.id, ok.revision, {one, one}, {});
    ASSERT_TRUE(built) << built.error();
    // Two examples are within the limit, and naming the same paragraph twice sends it twice.
    EXPECT_EQ(R"({"examples":["one","one"],"revised":false,"source":"s"})", built->materials);
    EXPECT_EQ(draft::SYSTEM_PROMPT, built->system);
    // Counts bytes, not characters. Any edit of the prompt that changes its length has to be
    // matched here.
    EXPECT_EQ(1698u, built->system.size());
    EXPECT_EQ("c1", built->settings.credential);
}

TEST_F(DraftStore, BeginKeepsSourceAndHandEditsWithoutMovingTheRevision) {
    auto a = create_article("s", "");
    const auto g = generate(a);
    ASSERT_TRUE(g);
    ASSERT_TRUE(versions::accept_draft(db(), a.id, *g).value());
    a = load_article(a.id);
    const auto first_source = a.source_id;
    const auto draft = a.draft_id;
    // Changes the source and adds a paragraph to the accepted draft "new", so the next begin_draft
    // has both a new source text and a hand edit to keep.
    auto saved = articles::save(db(), a.id, a.revision, {"t", "s edited", "new\n\nmine", ""});
    ASSERT_TRUE(saved);

    const auto id = generate(*saved);
    ASSERT_TRUE(id);
    a = load_article(a.id);
    // Keeping these texts is not an edit by the user: whoever holds `saved` can go on with its
    // revision.
    EXPECT_EQ(saved->revision, a.revision);
    EXPECT_NE(first_source, a.source_id);
    // The new entry points back to the one it was edited from, so the chain of source texts stays
    // traceable.
    EXPECT_EQ(first_source, text("SELECT original FROM sources WHERE id=?", {*a.source_id}));
    EXPECT_EQ("manual", text("SELECT kind FROM versions WHERE id=?", {*a.draft_id}));
    EXPECT_EQ(draft, text("SELECT parent FROM versions WHERE id=?", {*a.draft_id}));
    // Only the paragraph added by hand counts as a correction. "new" was already in the accepted
    // draft and is left out.
    EXPECT_EQ(R"(["mine"])", text("SELECT corrections FROM versions WHERE id=?", {*a.draft_id}));
    // The generated version hangs below the manual one and goes with the new source entry.
    EXPECT_EQ(a.draft_id, text("SELECT parent FROM versions WHERE id=?", {*id}));
    EXPECT_EQ(a.source_id, text("SELECT source_id FROM versions WHERE id=?", {*id}));
    EXPECT_EQ(saved->revision, count("SELECT requested_at_revision FROM versions WHERE id=?", {*id}));
    EXPECT_TRUE(versions::accept_draft(db(), a.id, *id).value());
}

TEST_F(DraftStore, BeginWritesNothingWhenThePreviewNoLongerMatches) {
    auto a = create_article("s", "hand");
    struct Case {
        const char* name;
        std::function<void(versions::Preview&)> change;
        std::string_view message;
    };
    for (const Case& c : {
             Case{"address", [&](versions::Preview&) { settings("https://other.test", "m1"); },
                  versions::MATERIALS_CHANGED},
             Case{"model", [&](versions::Preview&) { settings("https://h.test/v1", "m2"); },
                  versions::MATERIALS_CHANGED},
             Case{"materials", [](versions::Preview& p) { p.materials.pop_back(); }, versions::MATERIALS_CHANGED},
             Case{"revision", [](versions::Preview& p) { ++p.revision; }, articles::STALE},
         }) {
        SCOPED_TRACE(c.name);
        // Undoes what the previous row did to the settings, so that each preview is confirmed
        // against the same address and model.
        settings("https://h.test/v1", "m1");
        // `a` is not reloaded between rows, which works only while a refused begin_draft leaves
        // the article's revision alone.
        auto p = confirm(a);
        c.change(p);
        auto begun = versions::begin_draft(db(), p);
        ASSERT_FALSE(begun);
        EXPECT_EQ(c.message, begun.error());
    }
    // Covers both tables begin_draft can add to, so a refusal that came after a first write would
    // show here.
    EXPECT_EQ(0, count("SELECT count(*) FROM versions"));
    EXPECT_EQ(0, count("SELECT count(*) FROM sources"));

    settings("https://h.test/v1", "m1");
    auto p = confirm(a);
    // The credential is not part of what was confirmed, so replacing it does not invalidate the
    // preview. The request takes the one stored now.
    settings("https://h.test/v1", "m1", "another credential");
    auto begun = versions::begin_draft(db(), p);
    ASSERT_TRUE(begun) << begun.error();
    EXPECT_EQ("another credential", begun->settings.credential);
}

TEST_F(DraftStore, RecordedVersionKeepsTheFeedbackThatWentOut) {
    struct Case {
        const char* name;
        std::string markdown, feedback;
        std::string version_feedback;
        std::optional<std::string> last_correction;
    };
    // With blank Markdown the feedback "T" was not sent, so the version records "". Two spaces
    // were sent and are kept as they are, but add no feedback line, which leaves "m" as the last
    // correction.
    for (const Case& c : {
             Case{"blank Markdown: nothing was sent", " ", "T", "", std::nullopt},
             Case{"blank feedback kept as sent, no line", "m", "  ", "  ", "m"},
             Case{"feedback line, untrimmed", "m", " T ", " T ", std::string(versions::FEEDBACK_LINE) + " T "},
         }) {
        SCOPED_TRACE(c.name);
        auto a = create_article("s", c.markdown, c.feedback);
        auto id = generate(a);
        ASSERT_TRUE(id);
        // Columns are read by position, so the SELECT list, the tuple and the names bound below
        // must stay in the same order.
        auto row = store::one_row(db(), "SELECT feedback,corrections,model,kind FROM versions WHERE id=?", {*id},
                                  [](store::Row& r) {
                                      return std::tuple{r.text(0), r.strings(1), r.text(2), r.text(3)};
                                  });
        ASSERT_TRUE(row);
        const auto& [feedback, corrections, model, kind] = *row;
        EXPECT_EQ(c.version_feedback, feedback);
        EXPECT_EQ(c.last_correction, corrections.empty() ? std::nullopt : std::optional(corrections.back()));
        EXPECT_EQ("m1", model);
        EXPECT_EQ("generated", kind);
    }
}

TEST_F(DraftStore, RecordAfterTheArticleWentStoresNothing) {
    auto a = create_article("s", "");
    auto request = versions::begin_draft(db(), confirm(a));
    ASSERT_TRUE(request);
    // Deletes the article between the two steps, as can happen while a reply is awaited.
    sql("DELETE FROM articles WHERE id=?", {a.id});
    auto id = versions::record_draft(db(), *request, draft::Draft{"new", {}});
    ASSERT_TRUE(id) << id.error();
    // Success without an id: callers can tell an article that has gone from a failed write, which
    // would be an error.
    EXPECT_EQ(std::nullopt, *id);
    EXPECT_EQ(0, count("SELECT count(*) FROM versions"));
}

}  // namespace
}  // namespace velto
