/*
 * Wraps Linux file calls so that failures come back as values: strerror text for most, a
 * LockRefused reason for the lock. Fd owns a descriptor and closes it on every path out, which is
 * also what ends a lock taken by lock_file. sync_dir builds on sync_fd, copy on write_all, and
 * remove_tree hands an open folder to the recursive remove_contents, which passes raw errno values
 * up until remove_tree turns them into text.
 */
#include "platform/fs.hpp"

#include <dirent.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velto::platform::fs {

namespace {

std::unexpected<std::string> errno_failure(int err) { return fail(std::strerror(err)); }

}  // namespace

// release() empties `other` before reset() closes the old descriptor, so exactly one object owns
// the moved one.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::expected<Fd, LockRefused> lock_file(const std::filesystem::path& path) {
    // O_NOFOLLOW guards only the last path component. A FIFO without a reader fails to open here,
    // and one with a reader is turned away by the S_ISREG test below. There is no O_TRUNC, so
    // existing contents stay.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
    if (!fd) return std::unexpected(LockRefused::unusable);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(LockRefused::unusable);
    int rc;
    do rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    // On refusal `fd` closes the file as it goes out of scope; a file created just now stays on
    // disk.
    if (rc != 0) return std::unexpected(errno == EWOULDBLOCK ? LockRefused::held : LockRefused::unusable);
    return fd;
}

Result<void> sync_fd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno_failure(errno);
    }
    return {};
}

// Needed after creating or renaming an entry: syncing the file itself does not make its name in
// the folder durable.
Result<void> sync_dir(const std::filesystem::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return errno_failure(errno);
    return sync_fd(fd.get());
}

Result<void> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    // Only these two errors mean the flag is unsupported. All others, EEXIST among them, are the
    // final answer.
    if (err != EINVAL && err != ENOSYS) return errno_failure(err);
    // File systems without RENAME_NOREPLACE: link fails on an existing target, which keeps the
    // no-replace promise; then drop the old name.
    if (::link(from.c_str(), to.c_str()) != 0) return errno_failure(errno);
    if (::unlink(from.c_str()) != 0) return errno_failure(errno);
    return {};
}

Result<void> write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_failure(errno);
        }
        // After a short write of 4 out of 10 bytes, `p` moves on by 4 and 6 remain for the next
        // round.
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Works from the current offsets of both descriptors. On failure, what was already written to `to`
// stays there.
Result<void> copy(int from, int to) {
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno_failure(errno);
        }
        if (got == 0) return {};
        if (auto put = write_all(to, buffer.data(), static_cast<std::size_t>(got)); !put) return put;
    }
}

namespace {

// Removes the entries of an open directory; links and files are unlinked, folders emptied
// through descriptors opened without following links, so nothing outside is ever reached.
int remove_contents(int dir) {
    // Names are collected before anything is deleted, because removing entries during readdir
    // leaves it open which ones are still listed.
    std::vector<std::string> names;
    {
        // Closed before going deeper, so a deep tree holds one descriptor a level.
        int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return errno;
        // closedir also closes the descriptor under the stream, hence the duplicate: `dir` must
        // stay open for the unlinkat and openat calls below.
        const std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(copy), ::closedir);
        if (!stream) {
            int err = errno;
            ::close(copy);
            return err;
        }
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        while (dirent* entry = ::readdir(stream.get())) {
            std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
            errno = 0;
        }
        if (errno != 0) return errno;
    }
    for (const std::string& name : names) {
        if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR && errno != EPERM) return errno;
        // EPERM is also what some systems answer for unlinking a folder: look before giving up.
        const int unlink_error = errno;
        Fd child(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child) {
            if (errno == ENOENT) continue;
            // ENOTDIR or ELOOP shows the entry is no folder, so the EPERM from unlinkat was the
            // real reason and is the one reported.
            return errno == ENOTDIR || errno == ELOOP ? unlink_error : errno;
        }
        if (int err = remove_contents(child.get()); err != 0) return err;
        child.reset();
        if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
    }
    return 0;
}

}  // namespace

// Stops at the first failure and leaves the rest in place. ENOENT at any step counts as done, so
// another process deleting the same tree does no harm.
Result<void> remove_tree(const std::filesystem::path& path) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return {};
        return errno_failure(errno);
    }
    if (!S_ISDIR(info.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno_failure(errno);
        return {};
    }
    // O_NOFOLLOW makes this fail if the folder was swapped for a link after lstat.
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        if (errno == ENOENT) return {};
        return errno_failure(errno);
    }
    if (int err = remove_contents(dir.get()); err != 0) return errno_failure(err);
    dir.reset();
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return errno_failure(errno);
    return {};
}

Result<std::uint64_t> free_space(const std::filesystem::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return errno_failure(errno);
    // f_bavail counts units of f_frsize: 1000 blocks of 4096 give 4096000 bytes. Widening first
    // keeps the product from overflowing where the fields are 32 bits wide.
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace velto::platform::fs
