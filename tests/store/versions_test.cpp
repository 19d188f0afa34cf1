/*
 * Checks the store's version functions against the fixture's database: listing, accepting a draft,
 * restoring, computing corrections and converting a preview to and from JSON. Most tests create an
 * article, plant version rows with generated() or add_version(), call one function and read the
 * article and rows back to see what changed. The article's revision ties the steps together:
 * generated() stores it with the version, accept_draft() compares against it, and restore() is
 * handed the revision the caller expects. A test that changes an article therefore has to pick up
 * the new revision before it goes on.
 */
#include <gtest/gtest.h>

#include "store/articles.hpp"
#include "store/versions.hpp"
#include "support/store_fixture.hpp"

namespace velto {
namespace {

namespace articles = store::articles;
namespace versions = store::versions;

class Versions : public test::StoreFixture {
protected:
    // Passes title, source and feedback back as they stand in `a`, so the Markdown is the one
    // field that differs.
    articles::Article save(const articles::Article& a, const std::string& markdown) {
        auto saved = articles::save(db(), a.id, a.revision, {a.title, a.source, markdown, a.feedback});
        // The ASSERT macros expand to a bare return and cannot be used in a function that returns
        // a value. EXPECT records the failure, and value_or() then avoids reading a value that is
        // not there.
        EXPECT_TRUE(saved) << saved.error();
        return saved.value_or(articles::Article{});
    }
    // A generated version as the draft road leaves it, requested at the article's revision.
    std::string generated(const articles::Article& a, const std::string& markdown, const std::string& feedback = "",
                          const std::string& questions = R"(["q"])", const std::string& corrections = "[]") {
        const std::string id = store::new_id();
        // Nine placeholders fill eleven columns, since the kind and the model are literals; the
        // values must keep the column order. The parent is the article's current draft. Questions
        // and corrections go in as raw text, which lets a test plant a list of the wrong shape.
        sql("INSERT INTO versions(id,article,source_id,parent,kind,markdown,questions,feedback,corrections,model,"
            "requested_at_revision) VALUES(?,?,?,?,'generated',?,?,?,?,'m1',?)",
            {id, a.id, a.source_id, a.draft_id, markdown, questions, feedback, corrections, a.revision});
        return id;
    }
    // The nullable columns stay optional so that a test can tell NULL from an empty string.
    struct Row {
        std::string kind;
        std::optional<std::string> parent, restored_from, source_id;
        std::string markdown, corrections;
    };
    Row row(const std::string& version) {
        auto r = store::one_row(
            db(), "SELECT kind,parent,restored_from,source_id,markdown,corrections FROM versions WHERE id=?", {version},
            [](store::Row& row) {
                // The indexes follow the order of the SELECT list above; change both together.
                return Row{row.text(0),          row.optional_text(1), row.optional_text(2),
                           row.optional_text(3), row.text(4),          row.text(5)};
            });
        EXPECT_TRUE(r) << r.error();
        return r.value_or(Row{});
    }
    std::int64_t rows(const std::string& article, const std::string& kind) {
        return count("SELECT count(*) FROM versions WHERE article=? AND kind=?", {article, kind});
    }
};

TEST_F(Versions, ListIsNewestFirstInItsJsonForm) {
    // An unknown article gives an empty list, not an error, just like an article without versions.
    EXPECT_TRUE(versions::list(db(), "nope").value().empty());
    auto a = create_article("s", "");
    EXPECT_TRUE(versions::list(db(), a.id).value().empty());

    // The quote, the slash and the non-ASCII character test the escaping: in the dump below only
    // the quote gains a backslash.
    const std::string first = generated(a, "g\"/中", "f");
    // Both rows can fall within the same millisecond, so newest first has to hold for equal times
    // too.
    const std::string second = add_version(a.id);
    auto listed = versions::list(db(), a.id);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(2u, listed->size());
    EXPECT_EQ(second, (*listed)[0].id);
    EXPECT_EQ(first, (*listed)[1].id);
    // The exact time can't be known beforehand, so it is checked loosely, to within a minute, and
    // then spliced into the expected text.
    const auto created = (*listed)[1].created_at;
    EXPECT_GE(created, now_ms() - 60'000);
    // Comparing text and not parsed values makes the key order part of the check. The order is not
    // alphabetical, so an object type that sorts its keys would fail here.
    EXPECT_EQ(R"({"id":")" + first +
                  R"(","kind":"generated","markdown":"g\"/中","questions":["q"],"feedback":"f",)"
                  R"("model":"m1","createdAt":)" +
                  std::to_string(created) + "}",
              versions::to_json((*listed)[1]).dump(-1, ' ', false));
    EXPECT_EQ(nullptr, versions::to_json((*listed)[0])["model"]);
}

TEST_F(Versions, ListFailsOnABrokenQuestionsColumn) {
    auto a = create_article("s", "");
    // This is valid JSON, but its second element is a number. One such row fails the whole list;
    // it is neither skipped nor shortened.
    generated(a, "g", "", R"(["q",1])");
    auto listed = versions::list(db(), a.id);
    ASSERT_FALSE(listed);
    EXPECT_EQ(store::GENERIC, listed.error());
}

TEST_F(Versions, AcceptedDraftBecomesTheTextAndClearsOnlyTheFeedbackItWasSentWith) {
    // What counts is whether the version carries feedback, not whether it matches the article's.
    // With "" the article keeps "keep me"; with "f" the article's feedback is emptied, although
    // the two texts differ.
    for (const std::string sent : {"", "f"}) {
        SCOPED_TRACE("version feedback '" + sent + "'");
        auto a = create_article("s", "m", "keep me");
        const auto before = load_article(a.id);
        const std::string v = generated(a, "draft", sent, R"(["q1","q2"])");
        auto accepted = versions::accept_draft(db(), a.id, v);
        ASSERT_TRUE(accepted) << accepted.error();
        EXPECT_TRUE(*accepted);
        auto after = load_article(a.id);
        EXPECT_EQ("draft", after.markdown);
        EXPECT_EQ((std::vector<std::string>{"q1", "q2"}), after.questions);
        EXPECT_EQ(v, after.draft_id);
        EXPECT_EQ(before.revision + 1, after.revision);
        // Not strictly greater, because both writes can happen within one millisecond.
        EXPECT_GE(after.updated_at, before.updated_at);
        EXPECT_EQ(sent.empty() ? "keep me" : "", after.feedback);
        EXPECT_EQ("s", after.source);
        EXPECT_EQ(before.source_id, after.source_id);
    }
}

TEST_F(Versions, AcceptAfterAnInterveningSaveLeavesTheArticleAlone) {
    auto a = create_article("s", "m");
    const std::string v = generated(a, "draft");
    // The version was requested at the revision before this save, so it no longer matches the
    // article.
    auto saved = save(a, "edited meanwhile");
    // A refusal is a successful result holding false, not an error. The second attempt shows that
    // refusing changes nothing that would let a retry through.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto accepted = versions::accept_draft(db(), a.id, v);
        ASSERT_TRUE(accepted) << accepted.error();
        EXPECT_FALSE(*accepted);
    }
    auto after = load_article(a.id);
    EXPECT_EQ("edited meanwhile", after.markdown);
    EXPECT_EQ(saved.revision, after.revision);
    EXPECT_EQ(saved.updated_at, after.updated_at);
    EXPECT_EQ(std::nullopt, after.draft_id);
    // The refused draft stays stored and can still be listed or restored.
    EXPECT_EQ(1, count("SELECT count(*) FROM versions WHERE id=?", {v}));
}

TEST_F(Versions, AcceptTakesOnlyAGeneratedVersionOfThatArticle) {
    auto a = create_article("s", "m");
    auto other = create_article("s", "m");
    const std::string manual = add_version(a.id);
    const std::string foreign = generated(other, "x");
    // Restoring is how the test gets a version of kind "restored", whose id is then the article's
    // draft_id.
    auto restored = versions::restore(db(), a.id, manual, a.revision);
    ASSERT_TRUE(restored) << restored.error();
    // A manual version, a restored one, another article's draft and an unknown id all give the
    // same NOT_FOUND error, unlike the plain false for a draft that came too late.
    for (const auto& id : {manual, *restored->draft_id, foreign, std::string("nope")}) {
        auto accepted = versions::accept_draft(db(), a.id, id);
        ASSERT_FALSE(accepted) << id;
        EXPECT_EQ(store::NOT_FOUND, accepted.error());
    }
    // The restore above raised the revision itself, so its result is the baseline, not `a`.
    EXPECT_EQ(restored->revision, load_article(a.id).revision);
}

TEST_F(Versions, RestoreKeepsHandEditsFirst) {
    // Each case sets the article's state just before the restore; `manual` says whether that state
    // holds text found in no version and so has to be stored first.
    struct Case {
        const char* name;
        bool with_draft;
        std::string markdown;  // the article's Markdown at restore time
        bool manual;           // whether a manual version is stored first
    };
    for (const Case& c :
         {Case{"Markdown equals the draft", true, "draft A\n\nB", false},
          Case{"hand-edited draft", true, "draft A\n\nC", true}, Case{"no draft, Markdown", false, "typed", true},
          Case{"no draft, empty Markdown", false, "", false}}) {
        SCOPED_TRACE(c.name);
        auto a = create_article("s", "");
        const std::string old = add_version(a.id);  // the version the author restores
        std::optional<std::string> draft;
        if (c.with_draft) {
            // The draft brings its own correction "X", so the test can see whether earlier
            // corrections survive into the manual version.
            draft = generated(a, "draft A\n\nB", "", R"(["q"])", R"(["X"])");
            ASSERT_TRUE(versions::accept_draft(db(), a.id, *draft).value());
        }
        // Accepting the draft raised the revision, so the article is loaded again before saving.
        a = save(load_article(a.id), c.markdown);

        auto restored = versions::restore(db(), a.id, old, a.revision);
        ASSERT_TRUE(restored) << restored.error();
        EXPECT_EQ(a.revision + 1, restored->revision);
        EXPECT_EQ("m", restored->markdown);
        // A restore does not point the article back at the old version. It adds a copy, makes that
        // the draft and records the origin in restored_from.
        const Row copy = row(*restored->draft_id);
        EXPECT_EQ("restored", copy.kind);
        EXPECT_EQ(old, copy.restored_from);
        EXPECT_EQ(c.manual ? 1 : 0, rows(a.id, "manual") - 1);  // the restored-from version is manual too
        if (c.manual) {
            // With hand edits the chain is draft, manual version, restored copy: the copy's parent
            // is the manual version, whose parent is the draft. If there was no draft, that last
            // link is null.
            const Row manual = row(*copy.parent);
            EXPECT_EQ("manual", manual.kind);
            EXPECT_EQ(c.markdown, manual.markdown);
            EXPECT_EQ(draft, manual.parent);
            // "draft A" is in both texts and "C" only in the edited one, so "C" is added after the
            // draft's "X". Without a draft, the whole text "typed" counts as a correction.
            EXPECT_EQ(c.with_draft ? R"(["X","C"])" : R"(["typed"])", manual.corrections);
        } else {
            // Nothing needed keeping, so the copy hangs directly on the draft, or on nothing when
            // there was none.
            EXPECT_EQ(draft, copy.parent);
        }
    }
}

TEST_F(Versions, RestoreCopiesTheChosenVersionAndKeepsFeedbackAndSource) {
    auto a = create_article("s", "", "fb");
    const std::string source = add_transcript_row(a.id, "T");
    // Written with SQL so that the article's source text and its source entry agree at first. The
    // reload matters because generated() copies source_id from `a`.
    sql("UPDATE articles SET source_id=?,source='T' WHERE id=?", {source, a.id});
    a = load_article(a.id);
    const std::string v = generated(a, "g", "fb", R"(["q"])", R"(["c1"])");
    // Only the text changes here. source_id still names the transcript, and the statement leaves
    // the revision alone, so a.revision remains good for the restore.
    sql("UPDATE articles SET source='T edited' WHERE id=?", {a.id});

    auto restored = versions::restore(db(), a.id, v, a.revision);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ("g", restored->markdown);
    EXPECT_EQ(std::vector<std::string>{"q"}, restored->questions);
    EXPECT_EQ("fb", restored->feedback);
    EXPECT_EQ("T edited", restored->source);
    // The edited source was kept as an entry and is current; the copy keeps the version's entry.
    EXPECT_NE(source, restored->source_id);
    // The new entry for the edited text refers back to the transcript it came from.
    EXPECT_EQ(source, text("SELECT original FROM sources WHERE id=?", {*restored->source_id}));
    const Row copy = row(*restored->draft_id);
    EXPECT_EQ(source, copy.source_id);
    EXPECT_EQ(R"(["c1"])", copy.corrections);
    // The version was stored with "fb", but its copy has none; the "fb" seen above is the
    // article's own.
    EXPECT_EQ("", text("SELECT feedback FROM versions WHERE id=?", {*restored->draft_id}));

    // Restoring what is already current still makes a new version.
    auto again = versions::restore(db(), a.id, *restored->draft_id, restored->revision);
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(restored->draft_id, again->draft_id);
    EXPECT_EQ(restored->revision + 1, again->revision);
    EXPECT_EQ(2, rows(a.id, "restored"));
}

TEST_F(Versions, FailedRestoreLeavesNothingBehind) {
    auto a = create_article("s", "");
    auto other = create_article("s", "");
    const std::string foreign = add_version(other.id);
    const std::string own = add_version(a.id);
    // Both texts are edited so that a restore would have a source entry and a manual version to
    // write. A failure that left either behind would show in the counts below.
    sql("UPDATE articles SET source='edited',markdown='hand' WHERE id=?", {a.id});
    a = load_article(a.id);
    struct Case {
        std::string version;
        std::int64_t revision;
        std::string_view message;
    };
    // The first two cases fail on the version, the third on a revision one ahead of the article's.
    // The count of one version afterwards is `own` itself.
    for (const Case& c : {Case{foreign, a.revision, versions::NO_VERSION},
                          Case{"nope", a.revision, versions::NO_VERSION}, Case{own, a.revision + 1, articles::STALE}}) {
        SCOPED_TRACE(c.version);
        auto restored = versions::restore(db(), a.id, c.version, c.revision);
        ASSERT_FALSE(restored);
        EXPECT_EQ(c.message, restored.error());
        EXPECT_EQ(0, count("SELECT count(*) FROM sources"));
        EXPECT_EQ(1, count("SELECT count(*) FROM versions WHERE article=?", {a.id}));
        auto after = load_article(a.id);
        EXPECT_EQ(a.revision, after.revision);
        EXPECT_EQ(std::nullopt, after.draft_id);
        EXPECT_EQ(std::nullopt, after.source_id);
    }
    // An unknown article is reported as such, even though the version id exists.
    auto missing = versions::restore(db(), "nope", own, 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(store::NOT_FOUND, missing.error());
}

TEST_F(Versions, CorrectionsCompareWithTheCurrentDraft) {
    auto a = create_article("s", "");
    const std::string v = generated(a, "A\n\nB", "", "[]", R"(["X"])");
    struct Case {
        const char* name;
        std::optional<std::string> draft_id;
        std::string markdown;
        bool edited;
        std::vector<std::string> list;
    };
    // Against the draft "A\n\nB", the text "A\n\nC" adds only "C", after the stored "X". A blank
    // text counts as edited but empties the list, "X" included. A missing draft, or an id that
    // names no version, makes each paragraph a correction.
    for (const Case& c :
         {Case{"unchanged draft", v, "A\n\nB", false, {"X"}}, Case{"edited draft", v, "A\n\nC", true, {"X", "C"}},
          Case{"blank edit", v, " \n", true, {}}, Case{"no draft", std::nullopt, "A\n\nB", true, {"A", "B"}},
          Case{"no draft, empty", std::nullopt, "", false, {}},
          Case{"draft id naming no version", "nope", "A", true, {"A"}}}) {
        SCOPED_TRACE(c.name);
        // Only this copy in memory is changed, so the result has to come from the article passed
        // in and not from its row.
        articles::Article article = a;
        article.draft_id = c.draft_id;
        article.markdown = c.markdown;
        auto got = versions::corrections(db(), article);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(c.edited, got->edited);
        EXPECT_EQ(c.list, got->list);
    }
    // Computing corrections stores nothing: the one row is the draft planted at the start.
    EXPECT_EQ(1, count("SELECT count(*) FROM versions"));
}

TEST_F(Versions, PreviewJsonRoundTrip) {
    // The materials are JSON text inside a string, so they must come out escaped and not as a
    // nested object. The negative revision shows that the sign survives.
    versions::Preview p{"a", -3, "https://h", "m", "{\"source\":\"x\"}", {{"s1", 2}}, {"p1"}};
    const auto text = versions::to_json(p).dump();
    EXPECT_EQ(R"({"id":"a","revision":-3,"baseUrl":"https://h","model":"m","materials":"{\"source\":\"x\"}",)"
              R"("examples":[{"sampleId":"s1","paragraph":2}],"omitted":["p1"]})",
              text);
    auto back = versions::preview_from_json(nlohmann::json::parse(text));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(text, versions::to_json(*back).dump());

    // In order: a revision written as a float, one that is one above the largest signed 64-bit
    // integer, a missing "omitted", an example without its paragraph, and a number where a string
    // belongs.
    for (
        const char* bad :
        {R"({"id":"a","revision":1.0,"baseUrl":"","model":"","materials":"","examples":[],"omitted":[]})",
         R"({"id":"a","revision":9223372036854775808,"baseUrl":"","model":"","materials":"","examples":[],"omitted":[]})",
         R"({"id":"a","revision":1,"baseUrl":"","model":"","materials":"","examples":[]})",
         R"({"id":"a","revision":1,"baseUrl":"","model":"","materials":"","examples":[{"sampleId":"s"}],"omitted":[]})",
         R"({"id":"a","revision":1,"baseUrl":"","model":"","materials":"","examples":[],"omitted":[1]})"}) {
        EXPECT_FALSE(versions::preview_from_json(nlohmann::json::parse(bad))) << bad;
    }
}

}  // namespace
}  // namespace velto
