/*
 * Turns an article id into one lock file per article and takes that lock without waiting.
 * canonical_uuid first reduces every accepted spelling to one text, so two callers that write the
 * same id differently meet at the same file. The lock travels out inside the DraftLock, and each
 * failure comes back as one of three fixed messages.
 */
#include "writing.hpp"

#include <system_error>

namespace velto::writing {

namespace {

const std::string BAD_ID = "无效的文章标识。";
const std::string NO_LOCK_FILE = "无法锁定文章，请检查缓存目录的权限。";
const std::string BUSY = "这篇文章正在改编中。";

// Only text is folded to lower case, so prefix must already be lower case.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> canonical_uuid(std::string_view text) {
    if (starts_with_nocase(text, "urn:uuid:"))
        text.remove_prefix(9);
    else if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, 36);
    const bool hyphenated = text.size() == 36;
    if (!hyphenated && text.size() != 32) return std::nullopt;
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (c != '-') return std::nullopt;
            out += '-';
            continue;
        }
        if (c >= '0' && c <= '9')
            out += c;
        else if (c >= 'a' && c <= 'f')
            out += c;
        else if (c >= 'A' && c <= 'F')
            out += static_cast<char>(c - 'A' + 'a');
        else
            return std::nullopt;
        // out already counts the hyphens written so far, so the stops are 8, 13, 18 and 23 rather
        // than 8, 12, 16 and 20 digits.
        if (!hyphenated && (out.size() == 8 || out.size() == 13 || out.size() == 18 || out.size() == 23)) out += '-';
    }
    return out;
}

Result<DraftLock> lock_draft(const std::filesystem::path& cache_dir, std::string_view article_id) {
    const auto id = canonical_uuid(article_id);
    if (!id) return fail(BAD_ID);
    std::error_code ec;
    std::filesystem::create_directories(cache_dir, ec);
    if (ec) return fail(NO_LOCK_FILE);
    // The id holds only hex digits and hyphens by now, so it cannot bring a path separator into
    // the file name.
    const auto path = cache_dir / ("draft-" + *id + ".lock");
    auto held = platform::fs::lock_file(path);
    if (!held) return fail(held.error() == platform::fs::LockRefused::held ? BUSY : NO_LOCK_FILE);
    return DraftLock(std::move(*held));
}

}  // namespace velto::writing
