#pragma once
// File-system steps that durability and safety depend on, in one place so the platform's own
// calls (the full-sync file control on macOS) can come back here.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <utility>

#include "result.hpp"

namespace velto::platform::fs {

// An owned file descriptor; closed when it goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Why a lock file was not taken: the path holds no usable lock file, or another open file holds the lock.
enum class LockRefused { unusable, held };
// The one way the program takes a lock file: opens or creates (0666 before the mask) the file at `path` and takes
// flock(LOCK_EX | LOCK_NB) on it, going on after interrupting signals. Only a regular file is taken: a link is not
// followed and a FIFO planted there does not block. The lock lasts as long as the descriptor (across threads and
// processes alike, and a crashed process leaves none); the file stays.
std::expected<Fd, LockRefused> lock_file(const std::filesystem::path& path);

// Sync to stable storage, repeated when a signal interrupts it. Errors carry strerror text.
Result<void> sync_fd(int fd);
// Opens the folder read-only, syncs that handle and closes it.
Result<void> sync_dir(const std::filesystem::path& dir);
// Moves `from` to `to` in one step, failing (EEXIST) when `to` exists: never replaces.
Result<void> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);
// Writes every byte, going on after short writes and interrupting signals.
Result<void> write_all(int fd, const void* data, std::size_t size);
// Copies what is left of `from` into `to`, to the end of `from`.
Result<void> copy(int from, int to);
// Removes a file, a link or a folder with everything in it; a link is removed, never followed,
// so nothing outside is reached. A missing path is fine.
Result<void> remove_tree(const std::filesystem::path& path);
// Bytes available to an unprivileged user on the volume holding `path`.
Result<std::uint64_t> free_space(const std::filesystem::path& path);

}  // namespace velto::platform::fs
