/*
 * Exercises the platform file helpers against real files, pipes and devices, and checks how each
 * ends: done in full, or failed with the system's reason. Most tests build their files in a
 * temporary folder of their own. The sync test also relies on a replaced fsync, which shares one
 * global record with the probe object: the test injects errors there, calls the helper, then takes
 * the list of synced files. That list and the injected errors outlive a probe, so a test has to
 * use them up before it ends.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "hex.hpp"
#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace velto::platform::fs;

namespace {

using velto::test::TempDir;

// The temporary stream closes at the end of the statement, so the text is in the file when this
// returns.
void write(const fs::path& p, const char* text) { std::ofstream(p) << text; }

// Copies raw bytes, so NULs and line ends survive; a file that does not open reads as an empty
// string.
std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The program's syncs, seen from the system's side: this definition of fsync takes the place of
// the C library's in the test program. It records what is synced while a probe is alive and can
// interrupt or fail the next calls; otherwise it passes the call on.
struct Identity {
    // Device and inode together name a file however it was reached, so a descriptor seen in fsync
    // can be matched with a path.
    dev_t dev;
    ino_t ino;
    bool operator==(const Identity&) const = default;
};

// The path must already exist: the result stays zeroed when stat fails.
Identity identity(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return {st.st_dev, st.st_ino};
}

struct {
    std::atomic<bool> watching{false};
    std::atomic<int> interrupt{0};  // calls still to answer EINTR
    std::atomic<int> fail{0};       // errno for the next call
    std::mutex mutex;
    std::vector<Identity> synced;
} fsync_probe;

// Recording stops in the destructor, so it also ends when an ASSERT leaves the test early.
struct FsyncProbe {
    FsyncProbe() { fsync_probe.watching = true; }
    ~FsyncProbe() { fsync_probe.watching = false; }
    // Hands over the list and leaves an empty one, so each check sees just the syncs since the
    // previous call.
    std::vector<Identity> taken() {
        std::lock_guard lock(fsync_probe.mutex);
        return std::exchange(fsync_probe.synced, {});
    }
};

}  // namespace

extern "C" int fsync(int fd) {
    if (fsync_probe.watching) {
        struct stat st {};
        // A descriptor that is not open, such as -1, fails here and leaves no record.
        if (::fstat(fd, &st) == 0) {
            std::lock_guard lock(fsync_probe.mutex);
            fsync_probe.synced.push_back({st.st_dev, st.st_ino});
        }
        // Recording comes before the injected errors, so failed attempts are listed too. With
        // interrupt at 2, two calls answer EINTR and the third goes through: three records.
        if (fsync_probe.interrupt > 0) {
            --fsync_probe.interrupt;
            errno = EINTR;
            return -1;
        }
        // The exchange reads and clears in one step, so one injected error fails one call.
        if (int err = fsync_probe.fail.exchange(0); err != 0) {
            errno = err;
            return -1;
        }
    }
    // Calling fsync by name here would recurse into this definition; the raw system call avoids
    // that and sets errno the same way.
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

TEST(Hex, Bytes) {
    // The second case passes its length because its first byte is NUL, where a plain literal would
    // end. Bytes above 0x7f would turn negative if widened as signed chars.
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"", ""},
        {std::string("\x00\xab\x10", 3), "00ab10"},
        {"\xff\x7f", "ff7f"},
    };
    for (auto& c : cases) EXPECT_EQ(c.out, velto::hex(c.in));
}

TEST(Fs, RenameNoReplaceNeverReplaces) {
    TempDir dir;
    write(dir.path() / "a", "new");
    write(dir.path() / "b", "old");
    auto r = rename_noreplace(dir.path() / "a", dir.path() / "b");
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ("old", read(dir.path() / "b"));
    EXPECT_TRUE(fs::exists(dir.path() / "a"));

    // The source is still there because the refused rename left it alone; a free target name now
    // takes it.
    ASSERT_TRUE(rename_noreplace(dir.path() / "a", dir.path() / "c").has_value());
    EXPECT_EQ("new", read(dir.path() / "c"));
    EXPECT_FALSE(fs::exists(dir.path() / "a"));
}

// Every sync reaches the system for the right file or folder, is repeated when a signal
// interrupts it, and reports the system's failure. A sync that did nothing would fail here.
TEST(Fs, SyncReachesTheSystemForTheFileAndTheFolder) {
    TempDir dir;
    Fd fd(::open((dir.path() / "f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    // Taken after the open, which creates the file that identity() looks up.
    const auto file = identity(dir.path() / "f"), folder = identity(dir.path());
    FsyncProbe probe;

    EXPECT_TRUE(sync_fd(fd.get()).has_value());
    EXPECT_EQ(probe.taken(), (std::vector<Identity>{file}));
    EXPECT_TRUE(sync_dir(dir.path()).has_value());
    EXPECT_EQ(probe.taken(), (std::vector<Identity>{folder}));

    fsync_probe.interrupt = 2;
    EXPECT_TRUE(sync_fd(fd.get()).has_value());
    EXPECT_EQ(probe.taken(), (std::vector<Identity>{file, file, file}));

    fsync_probe.fail = EIO;
    // Unlike EINTR, this error must come back to the caller, with the system's text as the
    // message.
    EXPECT_EQ(sync_fd(fd.get()), velto::fail(std::string(std::strerror(EIO))));
    fsync_probe.fail = ENOSPC;
    EXPECT_EQ(sync_dir(dir.path()), velto::fail(std::string(std::strerror(ENOSPC))));
    // Drops the records of the two failed calls, which would otherwise break the empty check
    // below.
    probe.taken();

    EXPECT_FALSE(sync_dir(dir.path() / "missing").has_value());
    EXPECT_FALSE(sync_fd(-1).has_value());
    EXPECT_TRUE(probe.taken().empty());  // a folder that does not open is never synced
}

TEST(Fs, FreeSpace) {
    TempDir dir;
    auto space = free_space(dir.path());
    ASSERT_TRUE(space.has_value());
    EXPECT_GT(*space, 0u);
    EXPECT_FALSE(free_space(dir.path() / "missing").has_value());
}

// /dev/full fails every write with ENOSPC, the recorder's disk-full case.
TEST(Fs, WriteAllAndCopyGoOnToTheEndOrSayWhy) {
    TempDir dir;
    std::string big(300000, '\0');
    // The factor is odd, so the pattern runs through all 256 byte values before it repeats; index
    // 37 gives 259, stored as 3.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    {
        Fd out(::open((dir.path() / "big").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        ASSERT_TRUE(write_all(out.get(), big.data(), big.size()).has_value());
        Fd in(::open((dir.path() / "big").c_str(), O_RDONLY | O_CLOEXEC));
        Fd copied(::open((dir.path() / "copy").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        ASSERT_TRUE(copy(in.get(), copied.get()).has_value());
    }
    EXPECT_EQ(read(dir.path() / "big"), big);
    EXPECT_EQ(read(dir.path() / "copy"), big);

    // A pipe takes 64 KiB at a time: the rest arrives through later writes.
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    Fd reader(pipe_fds[0]), writer(pipe_fds[1]);
    std::string got;
    // The reader has to run before the write starts: 300000 bytes do not fit in the pipe, and a
    // blocking write would wait forever with nobody draining it.
    std::thread drain([&] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(reader.get(), buffer, sizeof buffer)) > 0;) got.append(buffer, std::size_t(n));
    });
    EXPECT_TRUE(write_all(writer.get(), big.data(), big.size()).has_value());
    // The drain loop ends when read returns 0, which needs the write end closed; joining first
    // would hang.
    writer.reset();
    drain.join();
    EXPECT_EQ(got, big);

    Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    EXPECT_EQ(write_all(full.get(), "x", 1), velto::fail(std::string(std::strerror(ENOSPC))));
    Fd in(::open((dir.path() / "big").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(copy(in.get(), full.get()), velto::fail(std::string(std::strerror(ENOSPC))));
    Fd write_only(::open((dir.path() / "copy").c_str(), O_WRONLY | O_CLOEXEC));
    EXPECT_FALSE(copy(write_only.get(), full.get()).has_value());  // the read fails
    // With no bytes to write there is nothing to fail, even on this device.
    EXPECT_TRUE(write_all(full.get(), "", 0).has_value());
}

TEST(Fs, RemoveTreeDoesNotFollowLinks) {
    TempDir dir;
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside / "sub");
    write(outside / "sub" / "keep", "keep");
    write(dir.path() / "target", "target");
    const fs::path top = dir.path() / "top";
    fs::create_directories(top / "a" / "b");
    write(top / "a" / "b" / "f", "f");
    fs::create_directory_symlink(outside, top / "a" / "link");
    // A link without a target must still be unlinked, or its folder could not be removed.
    fs::create_symlink(dir.path() / "nowhere", top / "dangling");
    ASSERT_TRUE(remove_tree(top).has_value());
    // symlink_status looks at the entry itself; a plain exists() follows links and would call a
    // leftover dangling link absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
    EXPECT_EQ("keep", read(outside / "sub" / "keep"));
    EXPECT_TRUE(remove_tree(top).has_value());  // already gone

    fs::create_symlink(outside, dir.path() / "link");  // a link given itself is removed, not followed
    ASSERT_TRUE(remove_tree(dir.path() / "link").has_value());
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "link")));
    EXPECT_EQ("keep", read(outside / "sub" / "keep"));
    ASSERT_TRUE(remove_tree(dir.path() / "target").has_value());
    EXPECT_FALSE(fs::exists(dir.path() / "target"));
}

TEST(Fs, FdClosesOnDestruction) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    { Fd fd(raw); }
    // F_GETFD fails on a closed descriptor. Nothing may open a file in between, since the number
    // could be reused.
    EXPECT_EQ(-1, ::fcntl(raw, F_GETFD));
}
