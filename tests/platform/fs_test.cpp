#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "hex.hpp"
#include "platform/fs.hpp"

namespace fs = std::filesystem;
using namespace velto::platform::fs;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/velto-fs-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

void write(const fs::path& p, const char* text) { std::ofstream(p) << text; }

std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(Hex, Bytes) {
    const struct { std::string in; const char* out; } cases[] = {
        {"",                     ""},
        {std::string("\x00\xab\x10", 3), "00ab10"},
        {"\xff\x7f",             "ff7f"},
    };
    for (auto& c : cases) EXPECT_EQ(c.out, velto::hex(c.in));
}

TEST(Fs, RenameNoReplaceNeverReplaces) {
    TempDir dir;
    write(dir.path / "a", "new");
    write(dir.path / "b", "old");
    auto r = rename_noreplace(dir.path / "a", dir.path / "b");
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ("old", read(dir.path / "b"));
    EXPECT_TRUE(fs::exists(dir.path / "a"));

    ASSERT_TRUE(rename_noreplace(dir.path / "a", dir.path / "c").has_value());
    EXPECT_EQ("new", read(dir.path / "c"));
    EXPECT_FALSE(fs::exists(dir.path / "a"));
}

TEST(Fs, SyncAndFreeSpace) {
    TempDir dir;
    Fd fd(::open((dir.path / "f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    EXPECT_TRUE(sync_fd(fd.get()).has_value());
    EXPECT_TRUE(sync_dir(dir.path).has_value());
    EXPECT_FALSE(sync_dir(dir.path / "missing").has_value());
    auto space = free_space(dir.path);
    ASSERT_TRUE(space.has_value());
    EXPECT_GT(*space, 0u);
}

TEST(Fs, FdClosesOnDestruction) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    { Fd fd(raw); }
    EXPECT_EQ(-1, ::fcntl(raw, F_GETFD));
}
