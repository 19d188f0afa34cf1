#include "store/media.hpp"

#include <sys/stat.h>

#include <array>

namespace velto::store::media {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The canonical text of a UUID in one of its standard forms, or none.
std::optional<std::string> canonical_uuid(std::string_view text) {
    constexpr std::string_view urn = "urn:uuid:";
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, 36);
    } else if (text.size() == urn.size() + 36 && text.starts_with(urn)) {
        text.remove_prefix(urn.size());
    } else if (text.size() != 36 && text.size() != 32) {
        return std::nullopt;
    }
    const bool hyphenated = text.size() == 36;
    std::array<int, 32> digits{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int value = hex_value(text[i]);
        if (value < 0) return std::nullopt;
        digits[n++] = value;
    }
    constexpr char lower[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
        out += lower[digits[i]];
    }
    return out;
}

}  // namespace

velto::Result<std::filesystem::path> child_dir(const std::filesystem::path& dir, std::string_view id) {
    auto name = canonical_uuid(id);
    if (!name) return velto::fail("文件标识无效。");
    std::filesystem::path child = dir / *name;
    struct stat info;
    if (::lstat(child.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return velto::fail("文件目录不能是符号链接。");
    return child;
}

}  // namespace velto::store::media
