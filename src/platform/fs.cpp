#include "platform/fs.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velto::platform::fs {

namespace {

std::unexpected<std::string> errno_failure(int err) { return fail(std::strerror(err)); }

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Result<void> sync_fd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno_failure(errno);
    }
    return {};
}

Result<void> sync_dir(const std::filesystem::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return errno_failure(errno);
    return sync_fd(fd.get());
}

Result<void> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    if (err != EINVAL && err != ENOSYS) return errno_failure(err);
    // File systems without RENAME_NOREPLACE: link fails on an existing target, which keeps the
    // no-replace promise; then drop the old name.
    if (::link(from.c_str(), to.c_str()) != 0) return errno_failure(errno);
    if (::unlink(from.c_str()) != 0) return errno_failure(errno);
    return {};
}

Result<std::uint64_t> free_space(const std::filesystem::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return errno_failure(errno);
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace velto::platform::fs
