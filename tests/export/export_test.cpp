/*
 * Tests how a title becomes a file name and how an article is written to disk. The first test is a
 * plain table; the second takes one temporary directory through a series of writes. Its steps
 * build on each other: the number of directory entries is checked as it grows, so a stray file
 * left by any write would show.
 */
#include "export.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using velto::test::TempDir;

std::string read(const fs::path& p) { return velto::test::read_bytes(p); }
void put(const fs::path& p, const std::string& text) { velto::test::write_file(p, text); }

// A file that cannot be read leaves the zeroed struct as it is, so the mode is 0 and does not
// match 0600.
unsigned mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Counts the directory's direct entries only; a folder with a file in it is one.
std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// The limit counts characters that are kept, not bytes: "中文标题ab" with limit 3 keeps three
// characters of three bytes each, and ten leading stars use up none of a limit of 2.
TEST(ExportFileName, DropsRefusedCharactersAndCountsKeptOnes) {
    const struct {
        std::string title;
        std::size_t limit;
        std::string expected;
    } cases[] = {
        {std::string(70, 'a'), 60, std::string(60, 'a')},
        {"abc", 0, ""},
        {"/:/:", 60, ""},
        {"a\\b:c*d?e\"f<g>h|i/j", 60, "abcdefghij"},
        {std::string("x\x01\x1f\x7f\xc2\x85\xc2\x9fy\xc2\xa0z"), 60, "xy\xc2\xa0z"},
        {" .title. ", 60, " .title. "},
        {"中文标题ab", 3, "中文标"},
        {std::string(10, '*') + "abc", 2, "ab"},
    };
    for (const auto& c : cases) EXPECT_EQ(velto::exporting::file_name(c.title, c.limit), c.expected) << c.title;
}

TEST(ExportWrite, ReplacesOnlyWhenConfirmedAndLeavesOwnerOnlyFiles) {
    TempDir tmp;
    const auto target = tmp.path() / "article.md";

    // Overwrite confirmed: new content, owner-only mode whatever the old file had.
    put(target, "old");
    ::chmod(target.c_str(), 0644);
    ASSERT_TRUE(velto::exporting::write(target, "# new\n", true));
    EXPECT_EQ(read(target), "# new\n");
    EXPECT_EQ(mode(target), 0600u);
    EXPECT_EQ(entries(tmp.path()), 1u);

    // The caller found no file, one appeared before the move: it is not replaced.
    const auto fresh = tmp.path() / "fresh.md";
    put(fresh, "appeared meanwhile");
    EXPECT_FALSE(velto::exporting::write(fresh, "mine", false));
    EXPECT_EQ(read(fresh), "appeared meanwhile");
    EXPECT_EQ(entries(tmp.path()), 2u);

    // A new file, even under a permissive umask.
    const mode_t old_mask = ::umask(0);
    // With a umask of 0 nothing is masked out, so 0600 must come from write itself. The explicit
    // length 3 carries the NUL byte into the string.
    const auto created = velto::exporting::write(tmp.path() / "new.md", std::string("a\0b", 3), false);
    ::umask(old_mask);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(read(tmp.path() / "new.md"), std::string("a\0b", 3));
    EXPECT_EQ(mode(tmp.path() / "new.md"), 0600u);

    // Failures leave nothing behind.
    EXPECT_FALSE(velto::exporting::write(tmp.path() / "missing" / "x.md", "t", true));
    EXPECT_FALSE(velto::exporting::write("relative.md", "t", true));
    fs::create_directory(tmp.path() / "dir.md");
    // A folder with something in it cannot be replaced by moving a file over it.
    put(tmp.path() / "dir.md" / "inside", "");
    EXPECT_FALSE(velto::exporting::write(tmp.path() / "dir.md", "t", true));
    // article.md, fresh.md, new.md and dir.md.
    EXPECT_EQ(entries(tmp.path()), 4u);
}

}  // namespace
