/*
 * Gives a test its own directory under /tmp, made by mkdtemp in the constructor and removed with
 * its contents in the destructor, and a helper that returns a directory's entry names as a sorted
 * set.
 */
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>

namespace velto::recorder_test {

class TempDir {
public:
    TempDir() {
        // A writable array, because mkdtemp replaces the X's in place.
        char tmpl[] = "/tmp/velto-rec-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

}  // namespace velto::recorder_test
