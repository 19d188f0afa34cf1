/*
 * Ties a directory's life to a C++ object and adds small helpers to fill, read and list it. File
 * contents pass through in binary mode, and listings come back in sorted order, so tests can
 * compare both exactly.
 */
#pragma once
// A fresh directory per test under the system's temporary folder, removed with what it holds.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace velto::test {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velto-test-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so the string must be writable and is
        // stored only after the call succeeds.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
        path_ = pattern;
    }
    // A copy would remove the directory while the other object still used it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        // The error_code overload reports a failed removal without throwing, since an exception
        // leaving a destructor would end the process.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A file that cannot be opened reads as an empty string.
inline std::string read_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces an existing file; the parent directory must already exist.
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Every entry below `dir` (relative, sorted); empty when it does not exist.
inline std::vector<std::string> tree(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) return out;
    for (auto it = std::filesystem::recursive_directory_iterator(dir);
         it != std::filesystem::recursive_directory_iterator(); ++it)
        out.push_back(std::filesystem::relative(it->path(), dir).string());
    // Directory iteration has no defined order. Subdirectories are listed as entries too.
    std::sort(out.begin(), out.end());
    return out;
}

// The names in `dir`, without its path.
inline std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    // With ec, a directory that cannot be opened gives an empty set. Subdirectories are named but
    // not entered.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

}  // namespace velto::test
