/*
 * Exercises the article store on the fixture's database, then the JSON form of its records. Two
 * checks run through the database tests. A save names the revision it was based on and raises it
 * by one, so a writer with an old number is refused. A delete takes a preview of what would be
 * lost and goes ahead only if the stored state still gives that same preview. The JSON tests need
 * no database, as they work on plain values.
 */
#include "store/articles.hpp"

#include <functional>

#include "strict_json.hpp"
#include "support/store_fixture.hpp"

namespace velto::store::articles {
namespace {

class Articles : public test::StoreFixture {
protected:
    // Creates an article, or fails the test and returns an empty Article, so callers need no check
    // of their own.
    Article make(const Fields& fields = {}) {
        auto article = create(db(), fields);
        EXPECT_TRUE(article) << article.error();
        return article.value_or(Article{});
    }
};

TEST_F(Articles, CreateStoresTheTextsAsGiven) {
    const auto empty = make();
    EXPECT_EQ(36u, empty.id.size());
    EXPECT_EQ("", empty.title);
    EXPECT_EQ(0, empty.revision);
    EXPECT_TRUE(empty.questions.empty());
    EXPECT_FALSE(empty.source_id || empty.draft_id || empty.pending_recording);
    EXPECT_NEAR(static_cast<double>(now_ms()), static_cast<double>(empty.updated_at), 2000.0);
    EXPECT_NE(empty.id, make().id);

    // The length is passed because a plain literal would end at the NUL: space, a, NUL, b, space
    // make 5. U+3000 is the wide CJK space, which a Unicode-aware trim would remove.
    const Fields texts{std::string(" a\0b ", 5), "\u3000源\u3000", "# m\n", "f"};
    const auto stored = make(texts);
    auto loaded = load(db(), stored.id);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(texts.title, loaded->title);  // untrimmed, NUL kept
    EXPECT_EQ(texts.source, loaded->source);
    EXPECT_EQ(texts.markdown, loaded->markdown);
    EXPECT_EQ(texts.feedback, loaded->feedback);

    auto missing = load(db(), "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(NOT_FOUND, missing.error());
}

TEST_F(Articles, SaveChecksTheRevision) {
    const auto a = make({"t", "s", "m", "f"});
    // The time is set far back, so the fresh value checked below can only come from save.
    sql("UPDATE articles SET updated_at=1000 WHERE id=?", {a.id});
    auto saved = save(db(), a.id, 0, {"t", "s", "m", "f"});  // unchanged texts still count
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(1, saved->revision);
    EXPECT_NEAR(static_cast<double>(now_ms()), static_cast<double>(saved->updated_at), 2000.0);

    // The stored revision is now 1 and must match exactly, so both 0 and 2 are refused. An unknown
    // id gives STALE as well, where load would answer NOT_FOUND.
    const struct {
        const char* name;
        std::string id;
        std::int64_t revision;
    } refused[] = {{"stale", a.id, 0}, {"ahead", a.id, 2}, {"negative", a.id, -1}, {"unknown id", "nope", 0}};
    for (const auto& c : refused) {
        auto result = save(db(), c.id, c.revision, {"X", "X", "X", "X"});
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(STALE, result.error()) << c.name;
    }
    auto after = load(db(), a.id);
    ASSERT_TRUE(after);
    EXPECT_EQ(1, after->revision);
    EXPECT_EQ("t", after->title);
    EXPECT_EQ(0, count("SELECT count(*) FROM articles WHERE title='X'"));
}

TEST_F(Articles, ListIsNewestFirstWithTiesToTheLaterRow) {
    auto empty = list(db());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    const auto first = make({"1", "", "", ""});
    const auto second = make({"2", "", "", ""});
    const auto third = make({"3", "", "", ""});
    // second and third tie at 5000 and first is lifted to 9000, giving the order first, third,
    // second. second then gets a pending recording and still comes last, so starting one does not
    // move an article up.
    sql("UPDATE articles SET updated_at=5000");
    sql("UPDATE articles SET updated_at=9000 WHERE id=?", {first.id});
    start_recording(second.id);
    auto rows = list(db());
    ASSERT_TRUE(rows);
    ASSERT_EQ(3u, rows->size());
    EXPECT_EQ(first.id, (*rows)[0].id);
    EXPECT_EQ(third.id, (*rows)[1].id);
    EXPECT_EQ(second.id, (*rows)[2].id);
    EXPECT_TRUE((*rows)[2].pending_recording);
    EXPECT_EQ(text("SELECT folder FROM pending_recordings"), (*rows)[2].pending_recording);
    EXPECT_FALSE((*rows)[1].pending_recording);
}

TEST_F(Articles, PrepareDeleteComparesTheRevision) {
    const auto a = make();
    auto preview = prepare_delete(db(), a.id, 0);
    ASSERT_TRUE(preview);
    // A new article has nothing attached: the counts are 0 and the optional fields are unset.
    EXPECT_EQ((DeletePreview{a.id, 0, std::nullopt, 0, 0, 0, std::nullopt, std::nullopt, std::nullopt}), *preview);

    auto stale = prepare_delete(db(), a.id, 1);
    ASSERT_FALSE(stale);
    EXPECT_EQ(CHANGED, stale.error());
    auto unknown = prepare_delete(db(), "nope", 0);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(NOT_FOUND, unknown.error());
}

TEST_F(Articles, DeleteRefusesAPreviewThatNoLongerHolds) {
    const auto a = make();
    add_part(a.id);
    add_transcript_row(a.id, "x");
    add_version(a.id);
    auto taken = delete_preview(db(), a.id);
    ASSERT_TRUE(taken);
    EXPECT_EQ(1, taken->audio_count);
    EXPECT_TRUE(taken->last_source_id);

    // The confirmed preview altered in each one of its nine fields.
    const std::function<void(DeletePreview&)> edits[] = {
        [](DeletePreview& p) { p.id += "x"; },
        [](DeletePreview& p) { p.revision += 1; },
        [](DeletePreview& p) { p.pending_recording = ""; },
        [](DeletePreview& p) { p.audio_count += 1; },
        [](DeletePreview& p) { p.source_count -= 1; },
        [](DeletePreview& p) { p.version_count = 0; },
        [](DeletePreview& p) { p.last_audio_id.reset(); },
        [](DeletePreview& p) { p.last_source_id = *p.last_source_id + " "; },
        [](DeletePreview& p) { p.last_version_id = ""; },
    };
    // Each edit works on a new copy of the preview, so one field differs at a time. An altered id
    // finds no article and gives NOT_FOUND; the other eight name the right article but do not
    // match it. An empty string counts as different from an unset value.
    for (std::size_t n = 0; n < std::size(edits); ++n) {
        DeletePreview altered = *taken;
        edits[n](altered);
        auto refused = remove(db(), altered);
        ASSERT_FALSE(refused) << n;
        EXPECT_EQ(n == 0 ? std::string(NOT_FOUND) : std::string(CHANGED), refused.error()) << n;
    }

    // The stored state moved on after the preview was taken.
    const std::function<void()> changes[] = {
        [&] { start_recording(a.id); },
        [&] { add_part(a.id); },
        [&] { add_transcript_row(a.id, "y"); },
        [&] { add_version(a.id); },
        [&] { ASSERT_TRUE(save(db(), a.id, taken->revision, {})); },
    };
    // The preview is taken again before each change, so the refusal is caused by that change
    // alone. The last one saves with the revision of the first preview, which works only because
    // the changes before it leave the revision as it is.
    for (std::size_t n = 0; n < std::size(changes); ++n) {
        auto before = delete_preview(db(), a.id);
        ASSERT_TRUE(before);
        changes[n]();
        auto refused = remove(db(), *before);
        ASSERT_FALSE(refused) << n;
        EXPECT_EQ(CHANGED, refused.error()) << n;
    }
    // A refused delete has no side effects: the article is still there and no audio is queued for
    // removal.
    EXPECT_EQ(1, count("SELECT count(*) FROM articles"));
    EXPECT_EQ(0, count("SELECT count(*) FROM audio_cleanup"));
}

TEST_F(Articles, DeleteCascadesAndQueuesTheCleanUp) {
    const auto a = make();
    const auto other = make();
    add_part(a.id);
    add_transcript_row(a.id, "x");
    add_version(a.id);
    // A pending recording does not block the delete, because the preview taken afterwards already
    // includes it.
    start_recording(a.id);
    add_part(other.id);
    auto preview = delete_preview(db(), a.id);
    ASSERT_TRUE(preview);
    auto done = remove(db(), *preview);
    ASSERT_TRUE(done) << done.error();
    for (const char* table : {"articles", "audio_parts", "sources", "versions", "pending_recordings"}) {
        EXPECT_EQ(0, count(std::string("SELECT count(*) FROM ") + table + " WHERE " +
                               (std::string(table) == "articles" ? "id" : "article") + "=?",
                           {a.id}))
            << table;
    }
    EXPECT_EQ(1, count("SELECT count(*) FROM audio_parts WHERE article=?", {other.id}));
    EXPECT_EQ(a.id, text("SELECT article FROM audio_cleanup"));

    // The same preview a second time finds no article, which is told apart from a changed one.
    auto again = remove(db(), *preview);
    ASSERT_FALSE(again);
    EXPECT_EQ(NOT_FOUND, again.error());
}

TEST_F(Articles, DamagedColumnsFailTheRead) {
    const auto a = make();
    const char* damage[] = {
        "UPDATE articles SET questions='{\"a\":1}'",
        "UPDATE articles SET questions='[1]'",
        "UPDATE articles SET title=CAST(x'ff' AS TEXT)",
        "UPDATE articles SET revision=1.5",
        "UPDATE articles SET updated_at='x'",
    };
    for (const char* change : damage) {
        // Puts the columns back to valid values first, so that each damage is tested alone: an
        // object in place of an array, an array of numbers, text that is not UTF-8, a fractional
        // revision and text for a time.
        sql("UPDATE articles SET questions='[]',title='',revision=0,updated_at=1");
        sql(change);
        auto loaded = load(db(), a.id);
        ASSERT_FALSE(loaded) << change;
        EXPECT_EQ(GENERIC, loaded.error()) << change;
    }
    // The last change is still in the table; the bad row fails the whole list and is not skipped.
    auto listed = list(db());
    ASSERT_FALSE(listed);  // updated_at is text
    EXPECT_EQ(GENERIC, listed.error());
}

TEST(ArticleJson, RecordsAreWrittenInFieldOrder) {
    // DEL (U+007F) is expected to be written as it is. It stands in an ordinary literal below
    // because a raw string would hold the six characters of the escape. The slash stays unescaped,
    // and an unset value becomes null.
    Article a{"i", "t\u007f", "s", "m", "\"\\/", 5, 2, {"q"}, "s1", std::nullopt, "f"};
    EXPECT_EQ(R"({"id":"i","title":"t)"
              "\u007f"
              R"(","source":"s","markdown":"m","feedback":"\"\\/","updatedAt":5,"revision":2,"questions":["q"],)"
              R"("sourceId":"s1","draftId":null,"pendingRecording":"f"})",
              to_json(a).dump());
    EXPECT_EQ(R"({"id":"i","title":"中","updatedAt":-1,"pendingRecording":null})",
              to_json(ArticleSummary{"i", "中", -1, std::nullopt}).dump());
    DeletePreview p{"i", 3, std::nullopt, 1, 2, 0, "a", "s", std::nullopt};
    EXPECT_EQ(R"({"id":"i","revision":3,"pendingRecording":null,"audioCount":1,"sourceCount":2,"versionCount":0,)"
              R"("lastAudioId":"a","lastSourceId":"s","lastVersionId":null})",
              to_json(p).dump());
    // What prepare_delete writes, delete_article reads back unchanged.
    auto back = from_json<DeletePreview>(*strict_json::read(to_json(p).dump()));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(p, *back);
}

TEST(ArticleJson, FieldsReader) {
    // Unknown keys are ignored, but the four texts must be present as strings; null does not stand
    // for empty.
    const struct {
        const char* json;
        bool ok;
    } cases[] = {
        {R"({"title":"t","source":"","markdown":"","feedback":"","extra":1})", true},
        {R"({"title":"t","source":"","markdown":""})", false},
        {R"({"title":1,"source":"","markdown":"","feedback":""})", false},
        {R"({"title":null,"source":"","markdown":"","feedback":""})", false},
        {R"({"title":"a","title":"b","source":"","markdown":"","feedback":""})", false},
        {R"(["t","","",""])", false},
    };
    // Keys given twice are refused by the strict reader before any record reader runs.
    for (const auto& c : cases) {
        auto value = strict_json::read(c.json);
        EXPECT_EQ(c.ok, value && from_json<Fields>(*value).has_value()) << c.json;
    }
}

TEST(ArticleJson, DeletePreviewReader) {
    // The shared tail holds the required counts, so a case that appends it varies only the keys in
    // front.
    const std::string counts = R"("audioCount":0,"sourceCount":0,"versionCount":0)";
    // Optional keys may be missing or null but not of another type. The revision has to be written
    // as an integer within 64 bits: 9223372036854775807 is the largest accepted, one more is
    // refused, and so are 1.0 and 1e0 although their value is whole.
    const struct {
        std::string json;
        bool ok;
    } cases[] = {
        {R"({"id":"i","revision":1,)" + counts + "}", true},  // optional keys missing
        {R"({"id":"i","revision":-9223372036854775808,"pendingRecording":null,"lastAudioId":"a",)" + counts + "}",
         true},
        {R"({"id":"i","revision":9223372036854775807,)" + counts + "}", true},
        {R"({"id":"i","revision":9223372036854775808,)" + counts + "}", false},
        {R"({"id":"i","revision":1.0,)" + counts + "}", false},
        {R"({"id":"i","revision":1e0,)" + counts + "}", false},
        {R"({"id":"i","revision":"1",)" + counts + "}", false},
        {R"({"id":"i",)" + counts + "}", false},
        {R"({"id":"i","revision":1,"audioCount":0,"sourceCount":0})", false},
        {R"({"id":"i","revision":1,"lastSourceId":5,)" + counts + "}", false},
        {R"({"id":"i","id":"i","revision":1,)" + counts + "}", false},
    };
    for (const auto& c : cases) {
        auto value = strict_json::read(c.json);
        EXPECT_EQ(c.ok, value && from_json<DeletePreview>(*value).has_value()) << c.json;
    }
}

}  // namespace
}  // namespace velto::store::articles
