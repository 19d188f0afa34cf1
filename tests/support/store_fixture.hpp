/*
 * SetUp opens a database inside the test's own temporary directory and keeps the store in a member
 * that the helpers reach through db(). Articles are created and loaded through the article module,
 * while parts, versions, transcripts and pending recordings are inserted as raw rows. Helpers
 * report a failed statement as a test failure themselves, so a test body can use what they return
 * directly.
 */
#pragma once
// A store on a fresh file, with helpers that put rows in place the way the other store modules would.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "store/articles.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace velto::test {

class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = store::Store::open(dir / "velto.sqlite3");
        // A fatal failure here makes GoogleTest skip the test body, so no test reaches db() while
        // store_ is still empty.
        ASSERT_TRUE(opened) << opened.error();
        store_.emplace(std::move(*opened));
    }
    store::Store& db() { return *store_; }

    // ASSERT_TRUE returns from this function only, not from its caller: after a failed insert
    // add_part still returns its id, with the failure already recorded.
    void sql(const std::string& text, store::Params params = {}) {
        auto done = store::execute(db(), text, params);
        ASSERT_TRUE(done) << text << ": " << done.error();
    }
    // Reads the first column of one row. A failed query records a failure and gives -1, which no
    // COUNT can produce.
    std::int64_t count(const std::string& text, store::Params params = {}) {
        auto value = store::one_row(db(), text, params, [](store::Row& row) { return row.integer(0); });
        EXPECT_TRUE(value) << text << ": " << value.error();
        return value.value_or(-1);
    }
    // A failed query also comes back as an empty optional; only the recorded failure tells the two
    // apart.
    std::optional<std::string> text(const std::string& sql_text, store::Params params = {}) {
        auto value = store::one_row(db(), sql_text, params, [](store::Row& row) { return row.optional_text(0); });
        EXPECT_TRUE(value) << sql_text << ": " << value.error();
        return value.value_or(std::nullopt);
    }

    // An article titled "t" with these texts, and one read back, as the article module gives them.
    store::articles::Article create_article(const std::string& source, const std::string& markdown,
                                            const std::string& feedback = "") {
        auto a = store::articles::create(db(), {"t", source, markdown, feedback});
        EXPECT_TRUE(a) << a.error();
        return a.value_or(store::articles::Article{});
    }
    store::articles::Article load_article(const std::string& id) {
        auto a = store::articles::load(db(), id);
        EXPECT_TRUE(a) << a.error();
        return a.value_or(store::articles::Article{});
    }

    // Adds the row alone and writes no audio file. Every part spans 0 to 1000 ms, so several parts
    // of one article share the same start.
    std::string add_part(const std::string& article) {
        const std::string id = store::new_id();
        sql("INSERT INTO audio_parts(id,article,folder,filename,name,start_ms,duration_ms) VALUES(?,?,?,?,?,0,1000)",
            {id, article, store::new_id(), id + ".ogg", "part"});
        return id;
    }
    std::string add_version(const std::string& article) {
        const std::string id = store::new_id();
        sql("INSERT INTO versions(id,article,kind,markdown,questions,feedback,corrections) "
            "VALUES(?,?,'manual','m','[]','','[]')",
            {id, article});
        return id;
    }
    std::string add_transcript_row(const std::string& article, const std::string& body) {
        const std::string id = store::new_id();
        sql("INSERT INTO sources(id,article,body,model,segments) VALUES(?,?,?,'m','[]')", {id, article, body});
        return id;
    }
    void start_recording(const std::string& article) {
        sql("INSERT INTO pending_recordings(article,folder) VALUES(?,?)", {article, store::new_id()});
    }

    static std::int64_t now_ms() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    // Declared before store_, so it is destroyed after it: the database is closed before its
    // directory is removed.
    TempDir dir;

private:
    std::optional<store::Store> store_;
};

}  // namespace velto::test
