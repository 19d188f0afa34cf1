/*
 * Exercises the file system side of writing: a per-article lock file that keeps out a second
 * generation, a file name built from a title, and an export that replaces a file only when told
 * to. The lock and export tests work in a throwaway directory and inspect it afterwards, since
 * leftovers, followed links and wrong modes show up there and not in the returned result.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "export.hpp"
#include "writing.hpp"

namespace fs = std::filesystem;

namespace {

const char* const ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char* const BUSY = "这篇文章正在改编中。";
const char* const NO_FILE = "无法锁定文章，请检查缓存目录的权限。";

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char name[] = "/tmp/velto-writing-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~TempDir() { fs::remove_all(path); }
};

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is flushed and closed at the end of the statement, so the next call already
// finds the text in the file.
void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

unsigned mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(DraftLock, OneGenerationPerArticle) {
    TempDir tmp;
    // Neither level exists yet; lock_draft has to create both.
    const auto cache = tmp.path / "a" / "cache";
    {
        // The lock lasts as long as this object; the inner block ends it, and the call after the
        // block then succeeds.
        auto first = velto::writing::lock_draft(cache, ID);
        ASSERT_TRUE(first) << first.error();
        EXPECT_TRUE(fs::is_regular_file(cache / (std::string("draft-") + ID + ".lock")));
        // Other spellings of the same id reach the same file.
        for (const char* same : {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5bd9cb469fa16570867728950e",
                                 "{0f8fad5b-d9cb-469f-a165-70867728950e}"}) {
            const auto again = velto::writing::lock_draft(cache, same);
            ASSERT_FALSE(again) << same;
            EXPECT_EQ(again.error(), BUSY);
        }
        // Another process is kept out too.
        const pid_t child = ::fork();
        // The child reports 0 when it was refused. _exit skips destructors, so the child does not
        // remove the parent's temporary directory.
        if (child == 0) _exit(velto::writing::lock_draft(cache, ID) ? 1 : 0);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(velto::writing::lock_draft(cache, "1f8fad5b-d9cb-469f-a165-70867728950e"));
    }
    EXPECT_TRUE(velto::writing::lock_draft(cache, ID));
    // One for ID and one for the id starting with 1f; the other spellings added none.
    EXPECT_EQ(entries(cache), 2u);  // lock files stay

    for (const char* bad : {"", "not-a-uuid", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b_d9cb-469f-a165-70867728950e",
                            "0f8fad5b-d9cb-469f-a165-70867728950g"}) {
        const auto r = velto::writing::lock_draft(cache, bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "无效的文章标识。") << bad;
    }
}

TEST(DraftLock, RefusesAnythingButARegularFile) {
    TempDir tmp;
    const auto lock = tmp.path / (std::string("draft-") + ID + ".lock");
    put(tmp.path / "target", "keep");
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
        c.plant(lock, tmp.path);
        // Each planted entry must be refused without waiting; blocking on the fifo for a peer
        // would hang the test.
        const auto r = velto::writing::lock_draft(tmp.path, ID);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), NO_FILE) << c.name;
        // Removes the link itself, not its target, and also works on the empty directory.
        fs::remove(lock);
    }
    // An open that followed the dangling link and created the file would have left it here.
    EXPECT_FALSE(fs::exists(tmp.path / "missing"));
    EXPECT_EQ(read(tmp.path / "target"), "keep");

    put(tmp.path / "file", "");
    // A regular file stands where a parent directory is needed, so the cache directory cannot be
    // made.
    const auto under_file = velto::writing::lock_draft(tmp.path / "file" / "cache", ID);
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error(), NO_FILE);
}

TEST(ExportFileName, DropsRefusedCharactersAndCountsKeptOnes) {
    // The limit counts characters, not bytes, and applies after refused ones are dropped: ten
    // asterisks plus abc with limit 2 gives ab. The control characters U+0085 and U+009F go, but
    // the no-break space U+00A0 stays.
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
    const auto target = tmp.path / "article.md";

    // Overwrite confirmed: new content, owner-only mode whatever the old file had.
    put(target, "old");
    ::chmod(target.c_str(), 0644);
    ASSERT_TRUE(velto::exporting::write(target, "# new\n", true));
    EXPECT_EQ(read(target), "# new\n");
    EXPECT_EQ(mode(target), 0600u);
    EXPECT_EQ(entries(tmp.path), 1u);

    // The caller found no file, one appeared before the move: it is not replaced.
    const auto fresh = tmp.path / "fresh.md";
    put(fresh, "appeared meanwhile");
    EXPECT_FALSE(velto::exporting::write(fresh, "mine", false));
    EXPECT_EQ(read(fresh), "appeared meanwhile");
    EXPECT_EQ(entries(tmp.path), 2u);

    // A new file, even under a permissive umask.
    const mode_t old_mask = ::umask(0);
    // The explicit length keeps the NUL and the b after it; a plain literal would stop at a.
    const auto created = velto::exporting::write(tmp.path / "new.md", std::string("a\0b", 3), false);
    ::umask(old_mask);
    // The umask is restored before this assertion, which returns from the test when it fails.
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(read(tmp.path / "new.md"), std::string("a\0b", 3));
    EXPECT_EQ(mode(tmp.path / "new.md"), 0600u);

    // Failures leave nothing behind.
    EXPECT_FALSE(velto::exporting::write(tmp.path / "missing" / "x.md", "t", true));
    EXPECT_FALSE(velto::exporting::write("relative.md", "t", true));
    fs::create_directory(tmp.path / "dir.md");
    put(tmp.path / "dir.md" / "inside", "");
    EXPECT_FALSE(velto::exporting::write(tmp.path / "dir.md", "t", true));
    // These are article.md, fresh.md, new.md and dir.md; the file inside dir.md is not counted,
    // and the failed calls added none.
    EXPECT_EQ(entries(tmp.path), 4u);
}

}  // namespace
