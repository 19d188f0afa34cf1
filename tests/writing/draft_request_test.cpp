/*
 * Checks how velto::draft::request turns the stored rows of one article into the materials, prompt
 * and settings for a draft, and that preview reports the same materials. The fixture fills the
 * store with an article and its related rows, and build() supplies arguments that succeed on them,
 * so a test changes rows or arguments to reach one behaviour. Materials are mostly compared as
 * exact JSON text, so key order, escaping and list order all count. The failure cases fix which
 * message wins when several things are wrong at once.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "draft.hpp"
#include "support/store_fixture.hpp"

namespace {

using velto::style::Evidence;

const char* const ARTICLE = "6d1f4e1a-3c2b-4a5d-9e8f-0a1b2c3d4e5f";

class DraftRequest : public velto::test::StoreFixture {
protected:
    // An article with a transcript that was edited afterwards, a generated draft the author then
    // changed by hand, two samples and four preferences (inserted oldest first).
    void SetUp() override {
        StoreFixture::SetUp();
        // Revision 3 is fixed in the statement and must match the default in build(). The source
        // mixes a quote, backslash, tab, newline, control byte and multi-byte character so that
        // the golden JSON exercises escaping.
        sql("INSERT INTO articles(id,title,source,markdown,feedback,revision) VALUES(?,?,?,?,?,3)",
            {ARTICLE, "标题", "q\"\\\t\n\x01中", "# 稿\n\n手改段", "更短"});
        sql("INSERT INTO sources(id,article,body,model,segments) VALUES('s0',?,'转写','m','[]')", {ARTICLE});
        // s1 carries the article's own text as its body and points to s0, whose body differs.
        // Comparing the article with s1 alone would find no edit.
        sql("INSERT INTO sources(id,article,body,original) VALUES('s1',?,?,'s0')", {ARTICLE, "q\"\\\t\n\x01中"});
        // The stored draft ends in 模型段 where the article has 手改段. That changed paragraph must
        // appear as a correction after the stored 旧改.
        sql("INSERT INTO versions(id,article,kind,markdown,questions,feedback,corrections) "
            "VALUES('v1',?,'generated','# 稿\n\n模型段','[]','','[\"旧改\"]')",
            {ARTICLE});
        sql("UPDATE articles SET source_id='s1',draft_id='v1' WHERE id=?", {ARTICLE});
        sql("INSERT INTO samples(id,title,body,origin) VALUES('sa','t','第一段\n\n第二段','')");
        // With the defaults of build() only p-new and p-old reach the materials: p-off is inactive
        // and p-omit is in the omitted list.
        prefer("p-old", "旧场景", 1);
        prefer("p-off", "关闭的", 0);
        prefer("p-omit", "略去的", 1);
        prefer("p-new", "新场景", 1);
        sql("INSERT INTO settings(id,base_url,model,credential) VALUES(1,'https://h.example/v1','m-1','c')");
    }
    void prefer(const std::string& id, const std::string& scenario, int active) {
        sql("INSERT INTO preferences(id,scenario,rule,exception,evidence,active) VALUES(?,?,'写法','',"
            "'[]',?)",
            {id, scenario, active});
    }
    // The defaults name one paragraph twice and omit an id that no inserted preference has, so a
    // plain build() also shows that repeated examples are kept and an unknown omitted id is not an
    // error.
    velto::Result<velto::draft::Request> build(std::int64_t revision = 3,
                                               std::vector<Evidence> examples = {{"sa", 2}, {"sa", 2}},
                                               std::vector<std::string> omitted = {"p-omit", "gone"}) {
        return velto::draft::request(db(), ARTICLE, revision, examples, omitted);
    }
};

TEST_F(DraftRequest, GoldenMaterialsForAFixedArticle) {
    const auto r = build();
    ASSERT_TRUE(r) << r.error();
    // Preferences come out newest first, the reverse of insertion. Paragraph numbers start at 1,
    // so {sa, 2} selects 第二段.
    EXPECT_EQ(
        r->materials,
        "{\"authorCorrections\":[\"旧改\",\"手改段\"],\"examples\":[\"第二段\",\"第二段\"],\"feedback\":\"更短\","
        "\"markdown\":\"# 稿\\n\\n手改段\",\"preferences\":[{\"exception\":\"\",\"rule\":\"写法\",\"scenario\":\"新场景\"},"
        "{\"exception\":\"\",\"rule\":\"写法\",\"scenario\":\"旧场景\"}],\"revised\":true,"
        "\"source\":\"q\\\"\\\\\\t\\n\\u0001中\"}");
    EXPECT_EQ(r->system, velto::draft::SYSTEM_PROMPT);
    EXPECT_TRUE(r->edited);
    EXPECT_EQ(r->corrections, (std::vector<std::string>{"旧改", "手改段"}));
    EXPECT_EQ(r->settings.base_url, "https://h.example/v1");
    EXPECT_EQ(r->settings.credential, "c");
    EXPECT_EQ(r->article.id, ARTICLE);

    // Unchanged rows and arguments must give the same bytes on a second call.
    const auto again = build();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->materials, r->materials);

    const auto preview = velto::draft::preview(db(), ARTICLE, 3, {{"sa", 2}, {"sa", 2}}, {"p-omit", "gone"});
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ(preview->id, ARTICLE);
    EXPECT_EQ(preview->revision, 3);
    EXPECT_EQ(preview->base_url, "https://h.example/v1");
    EXPECT_EQ(preview->model, "m-1");
    EXPECT_EQ(preview->materials, r->materials);
    // The preview hands back the selection as it was passed in, with the duplicate example and the
    // unknown omitted id still present.
    EXPECT_EQ(preview->examples, (std::vector<Evidence>{{"sa", 2}, {"sa", 2}}));
    EXPECT_EQ(preview->omitted, (std::vector<std::string>{"p-omit", "gone"}));
}

TEST_F(DraftRequest, RevisedFollowsTheCurrentSourceEntry) {
    // Updates pile up here because nothing is rolled back. The untouched fixture state therefore
    // has to come first, and each later case sets both source_id and source itself.
    const struct {
        const char* name;
        const char* update;
        bool revised;
    } cases[] = {
        {"edited entry", "", true},
        {"transcript equal to the text", "UPDATE articles SET source_id='s0',source='转写'", false},
        {"text changed since the transcript", "UPDATE articles SET source_id='s0',source='新'", true},
        {"no current entry", "UPDATE articles SET source_id=NULL,source='新'", false},
    };
    for (const auto& c : cases) {
        if (*c.update) sql(c.update);
        const auto r = build();
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        // Searching the raw text is enough: quotes inside article text are escaped in the JSON, so
        // they cannot imitate this key.
        EXPECT_EQ(r->materials.find("\"revised\":true") != std::string::npos, c.revised) << c.name;
    }
}

TEST_F(DraftRequest, FirstFailingCheckDecides) {
    const char* const no_settings = "DELETE FROM settings";
    const char* const blank_source = "UPDATE articles SET source=' \u3000'";
    // Most cases break more than one thing, which pins the order: revision, number of examples,
    // example lookup, blank source, settings. Three examples fail on their count even though the
    // samples are deleted and the preference evidence is unreadable, so neither is reached.
    const struct {
        const char* name;
        std::vector<const char*> setup;
        std::int64_t revision;
        std::vector<Evidence> examples;
        const char* message;
    } cases[] = {
        {"stale revision first",
         {blank_source, no_settings},
         2,
         {{"x", 1}, {"x", 1}, {"x", 1}},
         "文章已变更，未覆盖较新的内容。请保留本次输入并重新打开文章。"},
        {"three examples before any is read",
         {"DELETE FROM samples", "UPDATE preferences SET evidence='x'"},
         3,
         {{"x", 1}, {"x", 1}, {"x", 1}},
         "一次最多选择两段样文。"},
        {"paragraph out of range", {}, 3, {{"sa", 3}}, "参考段落已失效，请重新选择。"},
        {"paragraph zero", {}, 3, {{"sa", 0}}, "参考段落已失效，请重新选择。"},
        {"sample gone", {blank_source}, 3, {{"nope", 1}}, "找不到对应的本地记录。"},
        {"blank source before missing settings", {blank_source, no_settings}, 3, {}, "请先填写原始素材。"},
        {"no settings", {no_settings}, 3, {}, "请先配置写作模型。"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that it ends with each case. If the deleted samples stayed
        // deleted, the paragraph range cases would report a missing record instead.
        auto scratch = velto::store::Transaction::deferred(db());  // rolled back after each case
        ASSERT_TRUE(scratch);
        for (const char* statement : c.setup) sql(statement);
        const auto r = build(c.revision, c.examples);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.message) << c.name;
    }
    // Revision 0 is passed with an unknown article, and the answer is the missing record message,
    // not the stale revision one.
    const auto unknown = velto::draft::request(db(), "6d1f4e1a-0000-4a5d-9e8f-0a1b2c3d4e5f", 0, {}, {});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "找不到对应的本地记录。");
}

// Whitespace counts as no markdown. The article still has feedback and a draft with corrections,
// yet neither reaches the materials; the keys are left out altogether, not written with empty
// values.
TEST_F(DraftRequest, WithoutMarkdownOnlySourceAndRevised) {
    sql("UPDATE articles SET markdown=' \n'");
    sql("UPDATE preferences SET active=0");
    const auto r = build(3, {}, {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->materials, "{\"revised\":true,\"source\":\"q\\\"\\\\\\t\\n\\u0001中\"}");
}

}  // namespace
