#pragma once
// File-system steps that durability depends on, in one place so the platform's own calls
// (the full-sync file control on macOS) can come back here.
#include <cstdint>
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

// Sync to stable storage, repeated when a signal interrupts it. Errors carry strerror text.
Result<void> sync_fd(int fd);
// Opens the folder read-only, syncs that handle and closes it.
Result<void> sync_dir(const std::filesystem::path& dir);
// Moves `from` to `to` in one step, failing (EEXIST) when `to` exists: never replaces.
Result<void> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);
// Bytes available to an unprivileged user on the volume holding `path`.
Result<std::uint64_t> free_space(const std::filesystem::path& path);

}  // namespace velto::platform::fs
