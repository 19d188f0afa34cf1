/*
 * Makes a file name out of a title and puts text on disk so that the target path changes only once
 * the whole text is written. The write goes to a randomly named sibling, which gets its mode,
 * content, sync and close before a rename publishes it; that order must stay. A scope object holds
 * the sibling's name and removes it on the early returns.
 */
#include "export.hpp"

#include <cerrno>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs.hpp"
#include "style.hpp"
#include "text.hpp"

namespace velto::exporting {

namespace {

bool refused(char32_t c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
        case '/':
        case '\\':
        case ':':
        case '*':
        case '?':
        case '"':
        case '<':
        case '>':
        case '|': return true;
        default: return false;
    }
}

std::string system_error(std::string_view what, int error) { return std::string(what) + ": " + std::strerror(error); }

// The temporary file until it has been moved into place; removed when it goes otherwise.
class Temporary {
public:
    explicit Temporary(std::filesystem::path path) : path_(std::move(path)) {}
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    // An empty path means the file has been moved into place, the state keep() sets; otherwise the
    // destructor unlinks it.
    ~Temporary() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    const std::filesystem::path& path() const { return path_; }
    void keep() { path_.clear(); }

private:
    std::filesystem::path path_;
};

constexpr int NAME_ATTEMPTS = 100;

}  // namespace

// The limit counts decoded characters, not bytes, and refused ones cost nothing: "a/b:cd" with
// limit 3 gives "abc". Input that does not decode becomes the replacement character and does
// count. A title of refused characters alone gives an empty string.
std::string file_name(std::string_view title, std::size_t limit) {
    std::string out;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < title.size() && kept < limit;) {
        const char32_t c = text::decode(title, i).value_or(text::REPLACEMENT);
        if (refused(c)) continue;
        text::encode(c, out);
        ++kept;
    }
    return out;
}

Result<void> write(const std::filesystem::path& target, std::string_view text, bool overwrite) {
    const auto folder = target.parent_path();
    if (folder.empty() || !target.has_filename()) return fail("the target has no folder");

    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    // Both bounds are inclusive and sizeof counts the closing NUL, so 63 - 2 = 61 is the index of
    // the last character.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof ALPHABET - 2);
    platform::fs::Fd fd;
    std::filesystem::path temporary_path;
    for (int attempt = 0; attempt < NAME_ATTEMPTS && !fd; ++attempt) {
        std::string name = ".tmp";
        for (int k = 0; k < 6; ++k) name += ALPHABET[pick(random)];
        temporary_path = folder / name;
        // O_EXCL makes a taken name fail with EEXIST, which leads to another try; other errors end
        // the write at once.
        fd.reset(::open(temporary_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) return fail(system_error("cannot create the temporary file", errno));
    }
    if (!fd) return fail("no free temporary file name");
    // Constructed only after the file was created, so a name that was already taken is never
    // unlinked.
    Temporary temporary(temporary_path);
    // The umask can only take bits away; the exported file is owner read and write exactly.
    if (::fchmod(fd.get(), 0600) != 0) return fail(system_error("cannot set the file mode", errno));

    if (auto written = platform::fs::write_all(fd.get(), text.data(), text.size()); !written)
        return fail("cannot write the file: " + written.error());
    if (auto synced = platform::fs::sync_fd(fd.get()); !synced) return synced;
    // release() gives up ownership first, so Fd does not close the descriptor again; closing by
    // hand lets its error be reported.
    if (::close(fd.release()) != 0) return fail(system_error("cannot close the file", errno));

    if (overwrite) {
        if (::rename(temporary.path().c_str(), target.c_str()) != 0)
            return fail(system_error("cannot move the file into place", errno));
    } else if (auto moved = platform::fs::rename_noreplace(temporary.path(), target); !moved) {
        return moved;
    }
    temporary.keep();
    return {};
}

}  // namespace velto::exporting
