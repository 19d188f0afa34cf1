/*
 * Checks the SQLite library linked into the program, by its version number and by asking a memory
 * database for a fractional time.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

// unixepoch('subsec') needs 3.42; Debian's own 3.40 would make every timed insert fail.
TEST(SqliteBuild, LinkedVersionIsRecentEnough) {
    EXPECT_GE(sqlite3_libversion_number(), 3042000);
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db));
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "SELECT typeof(unixepoch('subsec'))", -1, &st, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(st));
    // A whole-second result would be an integer, not a real.
    EXPECT_STREQ("real", reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
}
