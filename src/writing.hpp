#pragma once
// The per-article draft lock: one draft generation per article at a time, across threads and
// processes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.hpp"
#include "result.hpp"

namespace velto::writing {

// The open, locked "draft-<id>.lock" file; dropping it closes the file and releases the lock.
class DraftLock {
public:
    DraftLock(DraftLock&&) noexcept = default;
    DraftLock& operator=(DraftLock&&) noexcept = default;

private:
    friend Result<DraftLock> lock_draft(const std::filesystem::path&, std::string_view);
    explicit DraftLock(platform::fs::Fd fd) : fd_(std::move(fd)) {}
    platform::fs::Fd fd_;
};

// Takes the article's draft lock without waiting. The id may be any UUID text form; the file name
// uses the canonical lower-case hyphenated form.
Result<DraftLock> lock_draft(const std::filesystem::path& cache_dir, std::string_view article_id);

// The canonical lower-case hyphenated form of a UUID text (hyphenated in any case, 32 digits,
// braced or "urn:uuid:"), or nothing.
std::optional<std::string> canonical_uuid(std::string_view text);

}  // namespace velto::writing
