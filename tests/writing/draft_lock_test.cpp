/*
 * Checks that lock_draft gives an article to one holder at a time and accepts only a regular file
 * as the lock. The lock is a file in the cache directory named after the article id, and the
 * returned result holds it until destroyed. Three error texts tell a busy article, an unusable
 * path and an invalid id apart.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.hpp"
#include "writing.hpp"

namespace fs = std::filesystem;

namespace {

const char* const ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char* const BUSY = "这篇文章正在改编中。";
const char* const NO_FILE = "无法锁定文章，请检查缓存目录的权限。";

using velto::test::read_bytes;
using velto::test::TempDir;
using velto::test::write_file;

std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(DraftLock, OneGenerationPerArticle) {
    TempDir tmp;
    // Neither directory exists yet, so lock_draft has to create both.
    const auto cache = tmp.path() / "a" / "cache";
    {
        auto first = velto::writing::lock_draft(cache, ID);
        ASSERT_TRUE(first) << first.error();
        EXPECT_TRUE(fs::is_regular_file(cache / (std::string("draft-") + ID + ".lock")));
        // Other spellings of the same id reach the same file.
        for (const char* same : {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5bd9cb469fa16570867728950e",
                                 "{0f8fad5b-d9cb-469f-a165-70867728950e}"}) {
            // Upper case, missing hyphens and braces all reduce to the lower-case hyphenated form
            // used in the file name.
            const auto again = velto::writing::lock_draft(cache, same);
            ASSERT_FALSE(again) << same;
            EXPECT_EQ(again.error(), BUSY);
        }
        // Another process is kept out too.
        const pid_t child = ::fork();
        // _exit skips destructors, so the child does not delete the parent's temporary directory.
        // Exit status 0 means the lock was refused, as it should be.
        if (child == 0) _exit(velto::writing::lock_draft(cache, ID) ? 1 : 0);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // Another id differs in its first digit and can be locked while the first article is held.
        EXPECT_TRUE(velto::writing::lock_draft(cache, "1f8fad5b-d9cb-469f-a165-70867728950e"));
    }
    EXPECT_TRUE(velto::writing::lock_draft(cache, ID));
    // One file for each of the two ids; the other spellings added none.
    EXPECT_EQ(entries(cache), 2u);  // lock files stay

    // Among these are an id one digit short, one with an underscore for a hyphen, and one ending
    // in g, which is no hex digit.
    for (const char* bad : {"", "not-a-uuid", "0f8fad5b-d9cb-469f-a165-70867728950",
                            "0f8fad5b_d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950g"}) {
        const auto r = velto::writing::lock_draft(cache, bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "无效的文章标识。") << bad;
    }
}

TEST(DraftLock, RefusesAnythingButARegularFile) {
    TempDir tmp;
    const auto lock = tmp.path() / (std::string("draft-") + ID + ".lock");
    write_file(tmp.path() / "target", "keep");
    const struct {
        const char* name;
        void (*plant)(const fs::path& lock, const fs::path& dir);
    } cases[] = {
        {"symlink to a file", [](const fs::path& l, const fs::path& d) { fs::create_symlink(d / "target", l); }},
        {"dangling symlink", [](const fs::path& l, const fs::path& d) { fs::create_symlink(d / "missing", l); }},
        {"fifo", [](const fs::path& l, const fs::path&) { ASSERT_EQ(::mkfifo(l.c_str(), 0600), 0); }},
        {"directory", [](const fs::path& l, const fs::path&) { fs::create_directory(l); }},
    };
    for (const auto& c : cases) {
        c.plant(lock, tmp.path());
        const auto r = velto::writing::lock_draft(tmp.path(), ID);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), NO_FILE) << c.name;
        // Removes a link itself and not its target, so the next case finds the name free and the
        // target intact.
        fs::remove(lock);
    }
    // Following the dangling link while creating the lock would have made this file.
    EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
    EXPECT_EQ(read_bytes(tmp.path() / "target"), "keep");

    write_file(tmp.path() / "file", "");
    // The parent is a regular file, so the cache directory cannot be made.
    const auto under_file = velto::writing::lock_draft(tmp.path() / "file" / "cache", ID);
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error(), NO_FILE);
}

}  // namespace
