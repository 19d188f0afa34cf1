/*
 * Tests the store's database layer, from opening a file to running statements. Store::open brings
 * a file up to version 6 with the MIGRATIONS scripts or refuses it unchanged; execute, one_row,
 * maybe_row and list then run single statements, and in_transaction and Transaction group them.
 * Tests of open can build their files with raw, outside the store, while StoreTest starts from a
 * freshly opened one. Failures from SQLite carry its result code in the message, while strict
 * reads and malformed calls give the plain GENERIC text.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>

#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace velto::store {
namespace {

using test::TempDir;

// Ends in an open bracket; a test appends the expected SQLite code and the closing bracket, as in
// ENGINE + "14)".
const std::string ENGINE = "无法读写本地数据库，请检查磁盘空间和权限。(";

// Builds a fixture file with the bare C API, as an older program version would have left it.
void raw(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &db));
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(SQLITE_OK, rc) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

std::string scripts(std::size_t up_to) {
    std::string all;
    for (std::size_t n = 0; n < up_to; ++n) all += MIGRATIONS[n];
    return all;
}

std::int64_t scalar(Store& store, const std::string& sql) {
    auto value = one_row(store, sql, {}, [](Row& row) { return row.integer(0); });
    EXPECT_TRUE(value) << sql << ": " << value.error();
    // No test expects -999, so a failed read also fails the comparison it is used in.
    return value.value_or(-999);
}

TEST(StoreScripts, AreByteExact) {
    // The loop runs over MIGRATIONS, so a script added there needs its size added here. A file
    // already past a script does not run it again, so an edit to that script would reach newer
    // files alone.
    const std::size_t sizes[] = {152, 409, 983, 348, 639, 72};
    for (std::size_t n = 0; n < MIGRATIONS.size(); ++n) {
        EXPECT_EQ(sizes[n], MIGRATIONS[n].size()) << n;
        EXPECT_EQ('\n', MIGRATIONS[n].back()) << n;
    }
    EXPECT_NE(std::string_view::npos, MIGRATIONS[2].find(";\n\nCREATE TABLE versions"));
}

TEST(StoreOpen, NewFileRunsEveryScript) {
    TempDir dir;
    auto store = Store::open(dir / "velto.sqlite3");
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(6, scalar(*store, "PRAGMA user_version"));
    EXPECT_EQ(11, scalar(*store,
                         "SELECT count(*) FROM sqlite_master WHERE name IN ('settings','articles','sources',"
                         "'source_article','versions','version_article','samples','preferences',"
                         "'audio_parts','pending_recordings','audio_cleanup')"));
    EXPECT_EQ(1, scalar(*store, "SELECT count(*) FROM sqlite_master WHERE type='trigger' AND name='cleanup_audio'"));
    auto config = store->config();
    ASSERT_TRUE(config);
    // Success with no value: a new file has no settings to return, which is not an error.
    EXPECT_FALSE(*config);
}

TEST(StoreOpen, FromVersionFourAddsAudioTablesAndRevision) {
    TempDir dir;
    const auto file = dir / "velto.sqlite3";
    // Four scripts and version 4 leave the scripts at index 4 and 5 for open to run. The
    // preferences row is there first, to show that it survives and gets revision 0.
    raw(file, scripts(4) +
                  "INSERT INTO preferences(id,scenario,rule,exception,evidence,active) VALUES('p','s','r','e','[]',1);"
                  "PRAGMA user_version=4;");
    auto store = Store::open(file);
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(6, scalar(*store, "PRAGMA user_version"));
    EXPECT_EQ(0, scalar(*store, "SELECT revision FROM preferences WHERE id='p'"));
    EXPECT_EQ(0, scalar(*store, "SELECT count(*) FROM audio_parts"));
    EXPECT_EQ(0, scalar(*store, "SELECT count(*) FROM audio_cleanup"));
}

TEST(StoreOpen, VersionSixKeepsData) {
    TempDir dir;
    const auto file = dir / "velto.sqlite3";
    {
        auto store = Store::open(file);
        ASSERT_TRUE(store);
        ASSERT_TRUE(execute(*store, "INSERT INTO articles(id,title) VALUES('a','t')"));
    }
    auto store = Store::open(file);
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(6, scalar(*store, "PRAGMA user_version"));
    EXPECT_EQ(1, scalar(*store, "SELECT count(*) FROM articles WHERE title='t'"));
}

TEST(StoreOpen, RefusedFilesStayUnchanged) {
    // Version 7 is one above the 6 scripts known here, and 26 is SQLite's code for a file that is
    // not a database. In the last case the file has version 0 but already holds an articles table.
    const struct {
        const char* name;
        std::string sql;  // run on a fresh file; empty: the file gets `bytes` instead
        std::string bytes;
        std::string message;
    } cases[] = {
        {"newer", scripts(6) + "PRAGMA user_version=7;", "", std::string(NEWER_FILE)},
        {"negative", "PRAGMA user_version=-1;", "", std::string(GENERIC)},
        {"not a database", "", std::string(100, 'x'), ENGINE + "26)"},
        // Script 1 fails halfway (script 0 already ran in the same transaction).
        {"failing migration", "CREATE TABLE articles(x);", "", ENGINE + "1)"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto file = dir / "velto.sqlite3";
        if (c.sql.empty()) {
            std::ofstream(file, std::ios::binary) << c.bytes;
        } else {
            raw(file, c.sql);
        }
        // Taken after the fixture is written and before open, so the later comparison covers the
        // whole file.
        const std::string before = test::read_bytes(file);
        auto store = Store::open(file);
        ASSERT_FALSE(store) << c.name;
        EXPECT_EQ(c.message, store.error()) << c.name;
        EXPECT_EQ(before, test::read_bytes(file)) << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir / "velto.sqlite3-journal")) << c.name;
    }
}

TEST(StoreOpen, FailingMigrationLeavesNoTable) {
    TempDir dir;
    const auto file = dir / "velto.sqlite3";
    raw(file, "CREATE TABLE articles(x);");
    ASSERT_FALSE(Store::open(file));
    // The bare API is used since Store::open would refuse this file again. No settings table may
    // remain from the scripts that ran before the failure.
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &db));
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(SQLITE_OK,
              sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE name='settings'", -1, &st, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(st));
    EXPECT_EQ(0, sqlite3_column_int(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
}

TEST(StoreOpen, MissingDirectoryIsAnEngineFailure) {
    TempDir dir;
    // SQLite creates a missing file but not a missing folder, hence 14, its code for a file it
    // cannot open.
    auto store = Store::open(dir / "missing" / "velto.sqlite3");
    ASSERT_FALSE(store);
    EXPECT_EQ(ENGINE + "14)", store.error());
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Store::open(dir / "velto.sqlite3");
        ASSERT_TRUE(opened) << opened.error();
        // An optional lets the store be filled here, after the open result has been checked; if
        // the ASSERT fails, GoogleTest skips the test body.
        store.emplace(std::move(*opened));
    }
    Store& db() { return *store; }

    // Declared before store, so it is destroyed after it: the database closes before its folder
    // goes.
    TempDir dir;
    std::optional<Store> store;
};

TEST_F(StoreTest, ForeignKeysAreEnforced) {
    // SQLite normally leaves foreign keys off on a new connection, so this failure shows that open
    // turned them on.
    auto inserted = execute(db(), "INSERT INTO sources(id,article,body) VALUES('s','missing','')");
    ASSERT_FALSE(inserted);
    EXPECT_EQ(ENGINE + "787)", inserted.error());
}

TEST_F(StoreTest, EngineCodesReachTheMessage) {
    ASSERT_TRUE(execute(db(), "INSERT INTO articles(id) VALUES('a')"));
    ASSERT_TRUE(execute(db(), "INSERT INTO samples(id,title,body,origin) VALUES('s','t','b','o')"));
    ASSERT_TRUE(
        execute(db(), "CREATE TEMP TRIGGER refuse BEFORE UPDATE ON articles BEGIN SELECT RAISE(ABORT,'x'); END"));
    // These are SQLite's extended codes, which tell constraints apart where the basic code would
    // be 19 for the first five. In the samples case the id is new, so the conflict lies in the
    // other columns.
    const struct {
        const char* sql;
        const char* code;
    } cases[] = {
        {"INSERT INTO articles(id) VALUES('a')", "1555)"},
        {"INSERT INTO samples(id,title,body,origin) VALUES('t','t','b','o')", "2067)"},
        {"INSERT INTO articles(id,title) VALUES('b',NULL)", "1299)"},
        {"INSERT INTO preferences(id,scenario,rule,exception,evidence,active) VALUES('p','','','','[]',2)", "275)"},
        {"UPDATE articles SET title='x'", "1811)"},
        {"SELECT * FROM nowhere", "1)"},
    };
    for (const auto& c : cases) {
        auto done = execute(db(), c.sql);
        ASSERT_FALSE(done) << c.sql;
        EXPECT_EQ(ENGINE + c.code, done.error()) << c.sql;
    }
}

TEST_F(StoreTest, FullDiskIsCodeThirteen) {
    const auto pages = scalar(db(), "PRAGMA page_count");
    // Room for one more page is far too little for a 64 KiB title: at 4096 bytes a page it fills
    // about 16.
    ASSERT_TRUE(execute(db(), "PRAGMA max_page_count=" + std::to_string(pages + 1)));
    const std::string big(64 * 1024, 'x');
    auto done = execute(db(), "INSERT INTO articles(id,title) VALUES('a',?)", {big});
    ASSERT_FALSE(done);
    EXPECT_EQ(ENGINE + "13)", done.error());
}

TEST_F(StoreTest, ColumnReadsAreStrict) {
    // SQLite itself would convert 5 or a blob to text on request, so a refusal here means the
    // column's type is checked. Text must also be valid UTF-8; f09f9880 is a proper four-byte
    // character.
    const struct {
        const char* select;
        bool ok;
    } texts[] = {
        {"SELECT 'abc'", true},
        {"SELECT NULL", false},
        {"SELECT 5", false},
        {"SELECT x'6162'", false},
        {"SELECT CAST(x'ff' AS TEXT)", false},
        {"SELECT CAST(x'c0af' AS TEXT)", false},    // overlong "/"
        {"SELECT CAST(x'eda080' AS TEXT)", false},  // a surrogate
        {"SELECT CAST(x'f09f9880' AS TEXT)", true},
    };
    for (const auto& c : texts) {
        auto value = one_row(db(), c.select, {}, [](Row& row) { return row.text(0); });
        EXPECT_EQ(c.ok, value.has_value()) << c.select;
        if (!c.ok && !value) {
            EXPECT_EQ(GENERIC, value.error()) << c.select;
        }
    }
    // 2.0 is refused although it is whole, since SQLite holds it as a real and no conversion is
    // made.
    const struct {
        const char* select;
        bool ok;
    } integers[] = {
        {"SELECT 7", true}, {"SELECT 1.5", false}, {"SELECT '7'", false}, {"SELECT NULL", false}, {"SELECT 2.0", false},
    };
    for (const auto& c : integers) {
        auto value = one_row(db(), c.select, {}, [](Row& row) { return row.integer(0); });
        EXPECT_EQ(c.ok, value.has_value()) << c.select;
    }
    // A list column must hold a JSON array of strings, in which an escaped NUL is allowed.
    const struct {
        const char* select;
        bool ok;
    } lists[] = {
        {"SELECT '[]'", true},         {"SELECT '[\"a\",\"\\u0000\"]'", true},
        {"SELECT '{\"a\":1}'", false}, {"SELECT '[1]'", false},
        {"SELECT '[\"a\"'", false},    {"SELECT '\"a\"'", false},
        {"SELECT NULL", false},
    };
    for (const auto& c : lists) {
        auto value = one_row(db(), c.select, {}, [](Row& row) { return row.strings(0); });
        EXPECT_EQ(c.ok, value.has_value()) << c.select;
    }
    auto optional = one_row(db(), "SELECT NULL,'x'", {},
                            [](Row& row) { return std::pair(row.optional_text(0), row.optional_text(1)); });
    ASSERT_TRUE(optional);
    EXPECT_EQ(std::nullopt, optional->first);
    EXPECT_EQ("x", optional->second);
}

TEST_F(StoreTest, RowReadsAndBinds) {
    // The explicit length keeps the NUL and the b; handled as a C string, the title would come
    // back as one character.
    const std::string with_nul("a\0b", 3);
    ASSERT_TRUE(execute(db(), "INSERT INTO articles(id,title,source) VALUES(?,?,?)", {"a", with_nul, std::string()}));
    auto row = one_row(db(), "SELECT title,source FROM articles WHERE id=?", {"a"},
                       [](Row& r) { return std::pair(r.text(0), r.text(1)); });
    ASSERT_TRUE(row);
    EXPECT_EQ(with_nul, row->first);
    EXPECT_EQ("", row->second);  // an empty text is not NULL

    auto none = one_row(db(), "SELECT id FROM articles WHERE id=?", {"zz"}, [](Row& r) { return r.text(0); });
    ASSERT_FALSE(none);
    EXPECT_EQ(NOT_FOUND, none.error());
    auto maybe = maybe_row(db(), "SELECT id FROM articles WHERE id=?", {"zz"}, [](Row& r) { return r.text(0); });
    ASSERT_TRUE(maybe);
    EXPECT_FALSE(*maybe);

    // "?1" names the first parameter again: three values for four markers.
    auto numbered = one_row(db(), "SELECT ?,?1,?,?", {1, 2, 3}, [](Row& r) {
        return std::vector{r.integer(0), r.integer(1), r.integer(2), r.integer(3)};
    });
    ASSERT_TRUE(numbered) << numbered.error();
    EXPECT_EQ((std::vector<std::int64_t>{1, 1, 2, 3}), *numbered);

    // Two statements, no statement, and a marker without a value, which SQLite alone would treat
    // as NULL.
    const char* refused[] = {"SELECT 1; SELECT 2", "", "SELECT ?"};
    for (const char* sql : refused) {
        auto done = execute(db(), sql);
        ASSERT_FALSE(done) << sql;
        EXPECT_EQ(GENERIC, done.error()) << sql;
    }

    auto rows = list(db(), "SELECT value FROM json_each('[3,1,2]')", {}, [](Row& r) { return r.integer(0); });
    ASSERT_TRUE(rows);
    EXPECT_EQ((std::vector<std::int64_t>{3, 1, 2}), *rows);
    // The bad second row fails the whole list; the 3 read before it is not returned.
    auto broken = list(db(), "SELECT value FROM json_each('[3,\"x\",2]')", {}, [](Row& r) { return r.integer(0); });
    ASSERT_FALSE(broken);
    EXPECT_EQ(GENERIC, broken.error());
}

TEST_F(StoreTest, TransactionsStandOrFallTogether) {
    auto failed = in_transaction(db(), [&]() -> Result<void> {
        if (auto done = execute(db(), "INSERT INTO articles(id) VALUES('a')"); !done)
            return std::unexpected(done.error());
        auto again = execute(db(), "INSERT INTO articles(id) VALUES('a')");
        if (!again) return std::unexpected(again.error());
        return {};
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(ENGINE + "1555)", failed.error());
    EXPECT_EQ(0, scalar(db(), "SELECT count(*) FROM articles"));
    // Autocommit is on again, so no transaction was left open on the connection.
    EXPECT_NE(0, sqlite3_get_autocommit(db().handle()));

    // A constraint checked only at COMMIT: the failed COMMIT is the failure and rolls back.
    ASSERT_TRUE(execute(db(), "CREATE TEMP TABLE parent(id INTEGER PRIMARY KEY)"));
    ASSERT_TRUE(
        execute(db(), "CREATE TEMP TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)"));
    auto late = in_transaction(db(), [&]() -> Result<void> {
        if (auto done = execute(db(), "INSERT INTO articles(id) VALUES('b')"); !done)
            return std::unexpected(done.error());
        // No parent 9 exists, but the deferred check lets the insert pass. SQLite keeps the
        // transaction open after a COMMIT that fails this way, so an explicit rollback is needed.
        if (auto done = execute(db(), "INSERT INTO temp.child VALUES(9)"); !done) return std::unexpected(done.error());
        return {};
    });
    ASSERT_FALSE(late);
    EXPECT_EQ(ENGINE + "787)", late.error());
    EXPECT_NE(0, sqlite3_get_autocommit(db().handle()));
    EXPECT_EQ(0, scalar(db(), "SELECT count(*) FROM articles"));

    {
        auto tx = Transaction::immediate(db());
        ASSERT_TRUE(tx);
        ASSERT_TRUE(execute(db(), "INSERT INTO articles(id) VALUES('c')"));
    }  // dropped uncommitted
    EXPECT_EQ(0, scalar(db(), "SELECT count(*) FROM articles"));
    auto ok = in_transaction(db(), [&] { return execute(db(), "INSERT INTO articles(id) VALUES('d')"); });
    ASSERT_TRUE(ok);
    EXPECT_EQ(1, *ok);
    EXPECT_EQ(1, scalar(db(), "SELECT count(*) FROM articles"));
}

TEST_F(StoreTest, ConfigReadsTheSettingsRow) {
    ASSERT_TRUE(execute(db(), "INSERT OR REPLACE INTO settings(id,base_url,model,credential) VALUES(1,?,?,?)",
                        {"https://m.example/v1", "m", "c"}));
    auto config = db().config();
    ASSERT_TRUE(config && *config);
    EXPECT_EQ("https://m.example/v1", (*config)->base_url);
    EXPECT_EQ("m", (*config)->model);
    EXPECT_EQ("c", (*config)->credential);
    // One column with invalid UTF-8 fails the whole read, so no half-filled config is returned.
    ASSERT_TRUE(execute(db(), "UPDATE settings SET model=CAST(x'ff' AS TEXT)"));
    auto bad = db().config();
    ASSERT_FALSE(bad);
    EXPECT_EQ(GENERIC, bad.error());
}

TEST(StoreJson, Writing) {
    // Characters outside ASCII are written as they are and a NUL as an escape, so the JSON text
    // holds no zero byte.
    EXPECT_EQ("[\"中\",\"a\\u0000\"]", write_json(nlohmann::json{"中", std::string("a\0", 2)}).value());
    auto invalid = write_json(nlohmann::json{std::string("\xff")});
    ASSERT_FALSE(invalid);
    EXPECT_EQ(BAD_FORMAT, invalid.error());
}

TEST(StoreText, NewIdsAreRandomV4) {
    const std::string id = new_id();
    ASSERT_EQ(36u, id.size());
    // Position 14 follows 8 digits, a hyphen, 4 digits and a hyphen: it is the version digit of a
    // UUID.
    EXPECT_EQ('4', id[14]);
    EXPECT_NE(id, new_id());
}

}  // namespace
}  // namespace velto::store
