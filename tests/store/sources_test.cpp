/*
 * Tests the stored source texts of an article: transcripts added by add_transcript, and snapshots
 * that use_source keeps when it replaces edited text. Both live in the sources table, where a
 * snapshot has a NULL model and may name in original the transcript it came from. The helpers make
 * their calls in the order an edit needs: load the article for its revision, then save or switch
 * with that revision. Later tests cover how segments are joined, written as JSON and read back.
 */
#include "store/media.hpp"

#include "support/store_fixture.hpp"

namespace velto::store::media {
namespace {

using audio::Segment;

class Sources : public test::StoreFixture {
protected:
    articles::Article make(const std::string& source = "") {
        auto a = articles::create(db(), {"", source, "", ""});
        EXPECT_TRUE(a);
        return a.value_or(articles::Article{});
    }
    // One segment makes the entry's body equal to text, and the model m1 sets it apart from
    // snapshots.
    std::string transcript(const articles::Article& a, const std::string& text) {
        auto id = add_transcript(db(), a.id, "m1", {Segment{0, 10, text}});
        EXPECT_TRUE(id) << id.error();
        return id.value_or("");
    }
    // Edits the article's source text the way save_article does; returns the new revision.
    std::int64_t edit(const std::string& id, const std::string& source) {
        auto a = articles::load(db(), id);
        EXPECT_TRUE(a);
        // The other three fields go back unchanged, so just the source differs; the loaded
        // revision keeps the save from being stale.
        auto saved = articles::save(db(), id, a->revision, {a->title, source, a->markdown, a->feedback});
        EXPECT_TRUE(saved);
        return saved ? saved->revision : -1;
    }
    articles::Article use(const std::string& id, const std::string& source) {
        auto a = articles::load(db(), id);
        EXPECT_TRUE(a);
        auto used = use_source(db(), id, source, a->revision);
        EXPECT_TRUE(used) << used.error();
        return used.value_or(articles::Article{});
    }
    std::int64_t entries(const std::string& id) { return count("SELECT count(*) FROM sources WHERE article=?", {id}); }
    std::optional<std::string> original_of_newest_snapshot(const std::string& id) {
        // Ordered by rowid because insertion order holds even when timestamps tie. The result is
        // also empty when no snapshot exists, so a test for an empty root must check the row as
        // well.
        return text("SELECT original FROM sources WHERE article=? AND model IS NULL ORDER BY rowid DESC LIMIT 1", {id});
    }
};

TEST_F(Sources, UseSourceKeepsAnEditedTextFirst) {
    // No current entry: an empty text is not kept, a non-empty one is kept without a root.
    auto a = make();
    const auto t = transcript(a, "T");
    auto used = use(a.id, t);
    EXPECT_EQ(1, entries(a.id));
    EXPECT_EQ("T", used.source);
    EXPECT_EQ(t, used.source_id);
    EXPECT_EQ(1, used.revision);

    auto b = make("typed");
    const auto tb = transcript(b, "T");
    use(b.id, tb);
    EXPECT_EQ(2, entries(b.id));
    EXPECT_EQ(std::nullopt, original_of_newest_snapshot(b.id));
    EXPECT_EQ("typed", text("SELECT body FROM sources WHERE article=? AND model IS NULL", {b.id}));

    // The text equals the current entry's body: nothing kept.
    use(a.id, t);
    EXPECT_EQ(1, entries(a.id));

    // Current entry is transcript T: the snapshot's root is T.
    const auto t2 = transcript(a, "U");
    edit(a.id, "T edited");
    auto switched = use(a.id, t2);
    // Transcripts T and U plus the snapshot of "T edited" make three.
    EXPECT_EQ(3, entries(a.id));
    EXPECT_EQ(t, original_of_newest_snapshot(a.id));
    EXPECT_EQ("U", switched.source);

    // Current entry is a snapshot whose root is T: a new snapshot points to T, not to it.
    edit(a.id, "U edited");
    use(a.id, t);  // snapshot S1 (root t2), then back to T
    edit(a.id, "T again");
    // The id is read now because the next use adds S2, which then becomes the newest snapshot.
    auto s1 = text("SELECT id FROM sources WHERE article=? AND model IS NULL ORDER BY rowid DESC LIMIT 1", {a.id});
    ASSERT_TRUE(s1);
    use(a.id, *s1);  // snapshot S2 of "T again" (root t), then S1
    edit(a.id, "S1 edited");
    use(a.id, t);  // snapshot S3 of the edit on S1: its root is S1's root t2
    // The answer t2 differs from both wrong candidates: S1 itself, which was the current entry,
    // and t, the root of the previous snapshot S2.
    EXPECT_EQ(t2, original_of_newest_snapshot(a.id));

    // Clearing the text counts as an edit.
    edit(a.id, "");
    // The article now has a current entry, T, so an empty text differs from its body and is kept;
    // at the start, with no current entry, it was not.
    const auto before = entries(a.id);
    use(a.id, t2);
    EXPECT_EQ(before + 1, entries(a.id));
    EXPECT_EQ("", text("SELECT body FROM sources WHERE article=? ORDER BY rowid DESC LIMIT 1", {a.id}));
}

TEST_F(Sources, UseSourceFailuresChangeNothing) {
    auto a = make();
    auto other = make();
    const auto t = transcript(a, "T");
    const auto foreign = transcript(other, "F");
    edit(a.id, "edited");  // revision 1; a snapshot would be taken
    // Each case has one thing wrong: an entry of another article, an unknown entry, or an old
    // revision. One entry left and an empty source_id show that neither the snapshot nor the
    // switch was stored.
    const struct {
        std::string entry;
        std::int64_t revision;
        std::string message;
    } cases[] = {
        {foreign, 1, std::string(NOT_FOUND)},
        {"nope", 1, std::string(NOT_FOUND)},
        {t, 0, std::string(articles::STALE)},
    };
    for (const auto& c : cases) {
        auto used = use_source(db(), a.id, c.entry, c.revision);
        ASSERT_FALSE(used) << c.entry;
        EXPECT_EQ(c.message, used.error()) << c.entry;
        EXPECT_EQ(1, entries(a.id)) << c.entry;
        auto now = articles::load(db(), a.id);
        EXPECT_EQ("edited", now->source);
        EXPECT_EQ(1, now->revision);
        EXPECT_EQ(std::nullopt, now->source_id);
    }
    auto unknown = use_source(db(), "nope", t, 0);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(NOT_FOUND, unknown.error());
}

TEST_F(Sources, AddTranscriptJoinsAndLeavesTheArticleAlone) {
    auto a = make("s");
    sql("UPDATE articles SET updated_at=1");
    auto id = add_transcript(db(), a.id, "model-v1", {Segment{0, 10, "a"}, Segment{10, 20, "b"}, Segment{20, 30, "c"}});
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ("a\nb\nc", text("SELECT body FROM sources WHERE id=?", {*id}));
    EXPECT_EQ(
        R"([{"startMs":0,"endMs":10,"text":"a"},{"startMs":10,"endMs":20,"text":"b"},{"startMs":20,"endMs":30,"text":"c"}])",
        text("SELECT segments FROM sources WHERE id=?", {*id}));
    auto untrimmed = add_transcript(db(), a.id, "m", {Segment{0, 10, " x "}});
    ASSERT_TRUE(untrimmed);
    EXPECT_EQ(" x ", text("SELECT body FROM sources WHERE id=?", {*untrimmed}));
    auto after = articles::load(db(), a.id);
    EXPECT_EQ(1, after->updated_at);
    EXPECT_EQ(0, after->revision);
    EXPECT_EQ(std::nullopt, after->source_id);

    // No segments, and segments holding just white space, both count as silence; U+3000 is the
    // wide space of Chinese text, outside ASCII.
    const std::vector<Segment> blanks[] = {{}, {Segment{0, 1, " "}, Segment{1, 2, "\u3000"}}};
    for (const auto& segments : blanks) {
        auto refused = add_transcript(db(), a.id, "m", segments);
        ASSERT_FALSE(refused);
        EXPECT_EQ(NO_SPEECH, refused.error());
    }
    auto bad_text = add_transcript(db(), a.id, "m", {Segment{0, 1, "\xff"}});
    ASSERT_FALSE(bad_text);
    EXPECT_EQ(BAD_FORMAT, bad_text.error());
    auto orphan = add_transcript(db(), "nope", "m", {Segment{0, 1, "x"}});
    ASSERT_FALSE(orphan);
    EXPECT_EQ("无法读写本地数据库，请检查磁盘空间和权限。(787)", orphan.error());
    EXPECT_EQ(2, entries(a.id));
}

TEST_F(Sources, ListIsNewestFirstInRecordForm) {
    auto a = make("typed");
    auto empty = sources(db(), a.id);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    const auto t = transcript(a, "T");
    use(a.id, t);  // keeps "typed" as a snapshot first
    // Equal times make createdAt predictable in the JSON and show that the newest-first order does
    // not hang on the time alone.
    sql("UPDATE sources SET created_at=5");
    auto listed = sources(db(), a.id);
    ASSERT_TRUE(listed);
    ASSERT_EQ(2u, listed->size());
    EXPECT_EQ(t, (*listed)[1].id);
    EXPECT_EQ("{\"id\":\"" + (*listed)[0].id +
                  R"(","body":"typed","model":null,"original":null,"segments":[],"createdAt":5})",
              to_json((*listed)[0]).dump());
    EXPECT_EQ(
        "{\"id\":\"" + t +
            R"(","body":"T","model":"m1","original":null,"segments":[{"startMs":0,"endMs":10,"text":"T"}],"createdAt":5})",
        to_json((*listed)[1]).dump());

    // A segment may be stored as an array of values in field order or as an object, where an extra
    // key is ignored. Missing keys, a repeated key, an outer object or broken JSON are refused.
    const struct {
        const char* segments;
        bool ok;
    } stored[] = {
        {R"([[0,10,"a"]])", true},
        {R"([{"text":"a","endMs":1,"startMs":0,"other":1}])", true},
        {R"([{"startMs":0}])", false},
        {R"([{"startMs":0,"startMs":0,"endMs":1,"text":"a"}])", false},
        {R"({"startMs":0,"endMs":1,"text":"a"})", false},
        {"not json", false},
    };
    for (const auto& c : stored) {
        // Just the transcript row is changed: one unreadable row fails the whole list, though the
        // snapshot beside it can still be read.
        sql("UPDATE sources SET segments=? WHERE id=?", {c.segments, t});
        auto read = sources(db(), a.id);
        EXPECT_EQ(c.ok, read.has_value()) << c.segments;
        if (!read) {
            EXPECT_EQ(GENERIC, read.error());
        }
    }
}

}  // namespace
}  // namespace velto::store::media
