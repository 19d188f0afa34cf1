/*
 * Exercises the stylebook store from stored samples, through the preferences that cite their
 * paragraphs, to the preview and request for a style analysis. The fixture's helpers go through
 * the public functions, and the tests then look at the raw columns with SQL where the stored form
 * matters. Samples come first in most tests, since evidence names a sample id and a paragraph
 * number and is refused when either does not resolve. Revisions link the steps after that: an edit
 * or removal has to carry the revision last read. Exact row counts rely on each test starting with
 * empty tables.
 */
#include <gtest/gtest.h>

#include "store/stylebook.hpp"
#include "support/store_fixture.hpp"

namespace velto::store::stylebook {
namespace {

using nlohmann::json;

// Full text expected when a trigger aborts the update inside remove_sample. It is compared whole,
// so the number in brackets and the punctuation count too.
constexpr std::string_view ENGINE_1811 = "无法读写本地数据库，请检查磁盘空间和权限。(1811)";

class Stylebook : public test::StoreFixture {
protected:
    // Uses EXPECT because gtest's ASSERT macros return void and cannot stand in a function with a
    // result. After a failure the test goes on with an empty id.
    std::string sample(const std::string& body, const std::string& title = "t") {
        auto id = add_sample(db(), title, body, "");
        EXPECT_TRUE(id) << body << ": " << id.error();
        return id.value_or("");
    }
    // Inserts a preference and answers it as stored (newest first, so the first of the list).
    Preference preference(std::vector<style::Evidence> evidence, bool active = true) {
        // The empty id asks save_preference for an insert. The call answers no id, so the new one
        // can only be learnt by reading the list back.
        Preference p{"", active, 0, "s", "r", "e", std::move(evidence)};
        auto saved = save_preference(db(), p);
        EXPECT_TRUE(saved) << saved.error();
        return preferences(db()).value().front();
    }
    // Reads through preferences(), so the evidence column is parsed on the way. A failed list is
    // reported and then treated as empty, which adds the "no preference" failure as well.
    Preference stored(const std::string& id) {
        auto all = preferences(db());
        EXPECT_TRUE(all) << all.error();
        for (auto& p : all.value_or(std::vector<Preference>{}))
            if (p.id == id) return p;
        ADD_FAILURE() << "no preference " << id;
        return {};
    }
    // Can be called again to change the address or model of the single row. The conflict branch
    // leaves the credential alone, so it stays 'c' from the first insert.
    void configure(const std::string& base_url = "https://h.test/v1", const std::string& model = "m") {
        sql("INSERT INTO settings(id,base_url,model,credential) VALUES(1,?,?,'c') "
            "ON CONFLICT(id) DO UPDATE SET base_url=excluded.base_url,model=excluded.model",
            {base_url, model});
    }
    // Folds both outcomes into one string, so an unexpected success shows as "ok" in the failure
    // text and error() is not called on a success.
    std::string message(const Result<void>& r) { return r ? "ok" : r.error(); }
};

TEST_F(Stylebook, AddSampleNormalisesTheBody) {
    struct Case {
        std::string body, stored;
    } cases[] = {
        {"\r\nA\r\nB\r\n", "A\nB"},
        {"\n\n\nC\n\n\n", "C"},
        {"  D keeps its spaces \t", "  D keeps its spaces \t"},
        {"\rE\r", "\rE\r"},  // a lone carriage return is no line ending here
    };
    // All four samples share the title "t" and are accepted, so equal titles do not make
    // duplicates. The body is dumped as JSON to make its line endings visible in a failure.
    for (const auto& c : cases) {
        const std::string id = sample(c.body);
        EXPECT_EQ(text("SELECT body FROM samples WHERE id=?", {id}), c.stored) << json(c.body).dump();
    }
    // Equal once normalised: the same sample.
    EXPECT_EQ(add_sample(db(), "x", "A\nB", "f.md").error(), DUPLICATE_SAMPLE);
    // Blank lines and the final \r\n fall away, leaving "C" from the second case. The title "x"
    // differs from the stored "t" here and above, so the body alone decides.
    EXPECT_EQ(add_sample(db(), "x", "\n\nC\r\n", "").error(), DUPLICATE_SAMPLE);

    // Code blocks, quotes and images yield no paragraph to analyse, so a body made only of them is
    // refused like an empty one. The count below stays at the four samples of the table.
    for (std::string body : {"", "\n\n", "```\ncode only\n```", "> quoted\n", "![img](a.png)"})
        EXPECT_EQ(add_sample(db(), "x", body, "").error(), NO_BODY) << json(body).dump();
    EXPECT_EQ(count("SELECT count(*) FROM samples"), 4);

    // Trimming covers the ideographic space U+3000 and the no-break space U+00A0 as well as ASCII
    // blanks. The bodies "F" and "G" have to be new, or the duplicate check would refuse them.
    const std::string id = *add_sample(db(), " \u3000Title\u00a0 ", "F", "notes.md");
    EXPECT_EQ(text("SELECT title FROM samples WHERE id=?", {id}), "Title");
    EXPECT_EQ(text("SELECT origin FROM samples WHERE id=?", {id}), "notes.md");
    EXPECT_EQ(text("SELECT title FROM samples WHERE id=?", {sample("G", "   ")}), "");
}

TEST_F(Stylebook, LibraryListsNewestFirstWithParagraphs) {
    EXPECT_EQ(to_json(library(db()).value()).dump(), R"({"samples":[],"preferences":[]})");

    const std::string a = sample("# Heading\n\nfirst *para*\n\nsecond", "A");
    const std::string b = sample("only one", "B");
    Preference p = preference({{a, 2}, {b, 1}});

    auto lib = library(db());
    ASSERT_TRUE(lib) << lib.error();
    ASSERT_EQ(lib->samples.size(), 2u);
    EXPECT_EQ(lib->samples[0].id, b);
    // Emphasis marks are dropped from a paragraph while the heading keeps its "# ". The heading
    // counts as paragraph 1, so the evidence {a, 2} above means "first para".
    EXPECT_EQ(lib->samples[1].paragraphs, (std::vector<std::string>{"# Heading", "first para", "second"}));
    // The expected keys are not in alphabetical order, which a plain nlohmann::json would produce,
    // so the key order of the record is part of what is checked.
    EXPECT_EQ(to_json(lib->samples[0]).dump(),
              R"({"title":"B","origin":"","body":"only one","id":")" + b + R"(","paragraphs":["only one"]})");
    ASSERT_EQ(lib->preferences.size(), 1u);
    EXPECT_EQ(to_json(lib->preferences[0]).dump(),
              R"({"id":")" + p.id +
                  R"(","active":true,"revision":0,"scenario":"s","rule":"r","exception":"e",)"
                  R"("evidence":[{"sampleId":")" +
                  a + R"(","paragraph":2},{"sampleId":")" + b + R"(","paragraph":1}]})");
}

TEST_F(Stylebook, RemoveSampleWithdrawsItsEvidence) {
    const std::string a = sample("a1\n\na2"), b = sample("b1\n\nb2"), c = sample("c1");
    // The entries of a and b alternate so that the filter has to keep the order of what remains:
    // b1, a2, b2, a1 becomes b1, b2.
    const Preference both = preference({{b, 1}, {a, 2}, {b, 2}, {a, 1}});
    const Preference other = preference({{c, 1}}, false);
    const Preference only_a = preference({{a, 1}});

    ASSERT_TRUE(remove_sample(db(), a));
    EXPECT_EQ(count("SELECT count(*) FROM samples WHERE id=?", {a}), 0);
    Preference p = stored(both.id);
    EXPECT_EQ(p.evidence, (std::vector<style::Evidence>{{b, 1}, {b, 2}}));
    EXPECT_FALSE(p.active);
    // Two entries were withdrawn but the revision rises once, from 0 to 1: one step for each
    // changed preference, not for each entry.
    EXPECT_EQ(p.revision, 1);
    // A preference that loses its last evidence stays in the table, inactive and with an empty
    // list, so its rule text is not lost.
    Preference q = stored(only_a.id);
    EXPECT_TRUE(q.evidence.empty());
    EXPECT_FALSE(q.active);
    // Joins the raw columns into one string. This snapshot is what the two removals that find
    // nothing are measured against.
    const std::string untouched =
        text("SELECT evidence||active||revision FROM preferences WHERE id=?", {other.id}).value();

    // Nothing there: succeeds and changes nothing.
    ASSERT_TRUE(remove_sample(db(), a));
    ASSERT_TRUE(remove_sample(db(), "no-such-id"));
    EXPECT_EQ(stored(both.id).revision, 1);
    EXPECT_EQ(text("SELECT evidence||active||revision FROM preferences WHERE id=?", {other.id}), untouched);

    // A failing update rolls the deletion back too.
    sql("CREATE TEMP TRIGGER refuse BEFORE UPDATE ON preferences BEGIN SELECT RAISE(ABORT,'no'); END");
    // The trigger fires only if a preference is updated, and b is still cited twice by `both`.
    // Without the rollback the sample would be gone while the evidence still named it.
    EXPECT_EQ(message(remove_sample(db(), b)), ENGINE_1811);
    EXPECT_EQ(count("SELECT count(*) FROM samples WHERE id=?", {b}), 1);
    EXPECT_EQ(stored(both.id).evidence.size(), 2u);
}

TEST_F(Stylebook, EvidenceParagraphsCountFromOne) {
    const std::string a = sample("one\n\ntwo\n\nthree");
    const std::string gone = sample("removed");
    ASSERT_TRUE(remove_sample(db(), gone));
    // With three paragraphs the valid numbers are 1 to 3, so 0 and 4 sit just outside both ends. A
    // removed sample gives a different error from a bad number.
    struct Case {
        style::Evidence evidence;
        std::string expected;
    } cases[] = {
        {{a, 1}, "one"},
        {{a, 3}, "three"},
        {{a, 0}, std::string(STALE_PARAGRAPH)},
        {{a, 4}, std::string(STALE_PARAGRAPH)},
        {{gone, 1}, std::string(NOT_FOUND)},
    };
    for (const auto& c : cases) {
        auto got = evidence_paragraph(db(), c.evidence);
        EXPECT_EQ(got ? *got : got.error(), c.expected) << c.evidence.paragraph;
    }
    // The answer follows the request entry by entry, repeats included, so callers can match the
    // two lists by position.
    EXPECT_EQ(evidence_paragraphs(db(), {{a, 2}, {a, 1}, {a, 2}}).value(),
              (std::vector<std::string>{"two", "one", "two"}));
    // Entries two and three are both bad, and the earlier one names the error. No partial list
    // comes back, and the same holds for sample_paragraphs below.
    EXPECT_EQ(evidence_paragraphs(db(), {{a, 1}, {a, 9}, {gone, 1}}).error(), STALE_PARAGRAPH);
    EXPECT_EQ(sample_paragraphs(db(), std::vector<std::string>{a, gone}).error(), NOT_FOUND);
}

TEST_F(Stylebook, SavePreferenceInsertsAndUpdatesUnderRevisionChecks) {
    const std::string a = sample("p1\n\np2");
    // New: the given revision is ignored, texts are trimmed, empty scenario and exception are fine.
    ASSERT_TRUE(save_preference(db(), {"", true, 5, " \u3000", "  写短句\n", "", {{a, 2}}}));
    Preference p = preferences(db()).value().front();
    EXPECT_EQ(p.revision, 0);
    EXPECT_EQ(p.scenario, "");
    EXPECT_EQ(p.rule, "写短句");
    // Pins the stored JSON, key names and order included, since other code reads this column back
    // as text.
    EXPECT_EQ(text("SELECT evidence FROM preferences WHERE id=?", {p.id}),
              R"([{"sampleId":")" + a + R"(","paragraph":2}])");

    // A copy of the stored record, so it carries revision 0, the one the update is checked
    // against. Saving raises the row to 1 but leaves `edit` at 0, which makes the second attempt
    // below stale.
    Preference edit = p;
    edit.active = false;
    edit.rule = "写长句";
    edit.evidence.clear();
    ASSERT_TRUE(save_preference(db(), edit));
    Preference after = stored(p.id);
    EXPECT_EQ(after.revision, 1);
    EXPECT_FALSE(after.active);
    EXPECT_EQ(after.rule, "写长句");
    EXPECT_EQ(text("SELECT evidence FROM preferences WHERE id=?", {p.id}), "[]");

    // The same edit again holds the old revision; a removed id is refused the same way.
    EXPECT_EQ(message(save_preference(db(), edit)), STALE_PREFERENCE);
    // An id that is not empty always means an update here: a fresh one matches no row and is
    // refused, not inserted.
    EXPECT_EQ(message(save_preference(db(), {store::new_id(), true, 0, "", "r", "", {}})), STALE_PREFERENCE);

    // The first row has a blank rule and evidence that could not resolve, which shows that the
    // rule is checked first. The last row carries the current revision 1, so only its paragraph 3
    // of 2 can be the cause.
    struct Case {
        const char* name;
        Preference preference;
        std::string_view expected;
    } refused[] = {
        {"blank rule wins over bad evidence", {"", true, 0, "s", " \u3000\t", "", {{"missing", 0}}}, BLANK_RULE},
        {"paragraph 0", {"", true, 0, "", "r", "", {{a, 0}}}, STALE_PARAGRAPH},
        {"paragraph n+1", {"", true, 0, "", "r", "", {{a, 1}, {a, 3}}}, STALE_PARAGRAPH},
        {"missing sample", {"", true, 0, "", "r", "", {{store::new_id(), 1}}}, NOT_FOUND},
        {"update with a stale paragraph", {p.id, true, 1, "", "r", "", {{a, 3}}}, STALE_PARAGRAPH},
    };
    for (const auto& c : refused) EXPECT_EQ(message(save_preference(db(), c.preference)), c.expected) << c.name;
    EXPECT_EQ(count("SELECT count(*) FROM preferences"), 1);
    // The refused update must not have counted as an edit, so the revision stays at 1.
    EXPECT_EQ(stored(p.id).revision, 1);
}

TEST_F(Stylebook, RemovePreferenceNeedsTheRevisionSeen) {
    Preference p = preference({});
    // Nothing differs from the stored record, yet the save still raises the revision. Anyone
    // holding revision 0 is out of date from here on.
    ASSERT_TRUE(save_preference(db(), p));  // revision 1 now
    EXPECT_EQ(message(remove_preference(db(), p.id, 0)), STALE_PREFERENCE);
    EXPECT_EQ(count("SELECT count(*) FROM preferences"), 1);
    EXPECT_EQ(message(remove_preference(db(), p.id, 1)), "ok");
    // With the row gone the answer is the stale message and not success, unlike remove_sample,
    // which accepts an unknown id.
    EXPECT_EQ(message(remove_preference(db(), p.id, 1)), STALE_PREFERENCE);
}

TEST_F(Stylebook, DamagedEvidenceColumnFailsTheWholeList) {
    // One row has to exist, or the UPDATE below would touch nothing and the list would read
    // without error.
    preference({});
    // The column is read strictly: a missing, extra or repeated key fails as surely as broken
    // JSON. The repeated sampleId needs its own check, because an ordinary nlohmann parse accepts
    // it and keeps one value.
    for (std::string column :
         {"not json", "{}", "[1]", R"([{"sampleId":"a"}])", R"([{"sampleId":"a","paragraph":-1}])",
          R"([{"sampleId":"a","paragraph":1,"x":0}])", R"([{"sampleId":"a","sampleId":"b","paragraph":1}])"}) {
        sql("UPDATE preferences SET evidence=?", {column});
        EXPECT_EQ(preferences(db()).error(), GENERIC) << column;
        EXPECT_EQ(library(db()).error(), GENERIC) << column;
    }
}

TEST_F(Stylebook, StyleRequestChecksInOrder) {
    const std::string a = sample("x");
    const std::string missing = store::new_id();
    // No settings exist yet, so the calls show the order: a missing sample is reported before
    // absent settings, and absent settings before an empty selection. Calling configure() earlier
    // would hide that.
    EXPECT_EQ(style_preview(db(), {missing}).error(), NOT_FOUND);
    EXPECT_EQ(style_preview(db(), {}).error(), NO_SETTINGS);
    EXPECT_EQ(style_preview(db(), {a}).error(), NO_SETTINGS);
    configure();
    EXPECT_EQ(style_preview(db(), {}).error(), "请先选择样文。");
    EXPECT_EQ(style_preview(db(), {a, a}).error(), "所选样文或可分析正文重复，请只选一次。");
    EXPECT_EQ(style_preview(db(), {a, missing}).error(), NOT_FOUND);
}

TEST_F(Stylebook, BeginStyleRefusesWhatChangedSinceThePreview) {
    const std::string a = sample("第一段。\n\n第二段，然后结束。"), b = sample("other");
    configure("https://h.test/v1", "m1");
    // The ids are given against the order of creation and must come back as given. That is why a
    // is samples[1] in the request below.
    const StylePreview preview = style_preview(db(), {b, a}).value();
    EXPECT_EQ(preview.ids, (std::vector<std::string>{b, a}));
    EXPECT_EQ(preview.base_url, "https://h.test/v1");
    EXPECT_EQ(preview.model, "m1");

    auto request = begin_style(db(), preview);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->materials, preview.materials);
    // The credential reaches the request from the settings row. It is no member of the preview's
    // JSON, which holds ids, address, model and materials.
    EXPECT_EQ(request->settings.credential, "c");
    EXPECT_EQ(request->system, style::SYSTEM_PROMPT);
    ASSERT_EQ(request->samples.size(), 2u);
    EXPECT_EQ(request->samples[1].paragraphs, (std::vector<std::string>{"第一段。", "第二段，然后结束。"}));
    EXPECT_EQ(to_json(preview).dump(), R"({"ids":[")" + b + R"(",")" + a +
                                           R"("],"baseUrl":"https://h.test/v1",)"
                                           R"("model":"m1","materials":)" +
                                           json(preview.materials).dump() + "}");

    StylePreview altered = preview;
    // Changes one character and keeps the length, so the comparison has to look at the content.
    altered.materials.back() = ' ';
    EXPECT_EQ(begin_style(db(), altered).error(), STYLE_CHANGED);
    StylePreview reordered = preview;
    // The same two samples in another order count as a change, because the materials were built in
    // the order first shown.
    std::swap(reordered.ids[0], reordered.ids[1]);
    EXPECT_EQ(begin_style(db(), reordered).error(), STYLE_CHANGED);

    configure("https://h.test/v1", "m2");
    EXPECT_EQ(begin_style(db(), preview).error(), STYLE_CHANGED);
    configure("https://other.test/v1", "m1");
    EXPECT_EQ(begin_style(db(), preview).error(), STYLE_CHANGED);
    // Going back to the original values makes the old preview good again: the check compares
    // values and does not track that something was changed in between.
    configure("https://h.test/v1", "m1");
    ASSERT_TRUE(begin_style(db(), preview));
    ASSERT_TRUE(remove_sample(db(), a));
    // A removed sample is reported as missing, not as a change, since the samples have to be found
    // before the materials can be compared.
    EXPECT_EQ(begin_style(db(), preview).error(), NOT_FOUND);
}

TEST(StylebookRecords, ReadersRequireEveryKey) {
    // The unknown key "extra" is tolerated at the top level, while an unknown key inside an
    // evidence entry is refused further down.
    const json good = {{"id", ""},
                       {"active", true},
                       {"revision", 3},
                       {"scenario", "s"},
                       {"rule", "r"},
                       {"exception", "e"},
                       {"evidence", {{{"sampleId", "a"}, {"paragraph", 2}}}},
                       {"extra", 1}};
    auto p = preference_from_json(good);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->revision, 3);
    EXPECT_EQ(p->evidence, (std::vector<style::Evidence>{{"a", 2}}));
    for (const char* key : {"id", "active", "revision", "scenario", "rule", "exception", "evidence"}) {
        json v = good;
        v.erase(key);
        EXPECT_FALSE(preference_from_json(v)) << key;
    }
    // Types are not converted: 1 is no boolean, and 1.0 is a floating-point value in nlohmann even
    // though it is whole.
    for (auto [key, value] : std::vector<std::pair<std::string, json>>{
             {"active", 1},
             {"revision", 1.0},
             {"revision", "1"},
             {"rule", nullptr},
             {"evidence", {{{"sampleId", "a"}, {"paragraph", 1}, {"x", 0}}}},
             {"evidence", {{{"sampleId", "a"}, {"paragraph", -1}}}},
         }) {
        json v = good;
        v[key] = value;
        EXPECT_FALSE(preference_from_json(v)) << key << "=" << value.dump();
    }

    const json preview = {{"ids", {"a", "b"}}, {"baseUrl", "u"}, {"model", "m"}, {"materials", "{}"}, {"x", 0}};
    auto v = preview_from_json(preview);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(*v, (StylePreview{{"a", "b"}, "u", "m", "{}"}));
    for (const char* key : {"ids", "baseUrl", "model", "materials"}) {
        json w = preview;
        w.erase(key);
        EXPECT_FALSE(preview_from_json(w)) << key;
    }
    json w = preview;
    // Becomes the array ["a",1], since nlohmann builds an object only if each element is itself a
    // pair starting with a string. One wrong element fails the whole record.
    w["ids"] = {"a", 1};
    EXPECT_FALSE(preview_from_json(w));
}

}  // namespace
}  // namespace velto::store::stylebook
