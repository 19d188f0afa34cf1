// The model folder: what is installed, its lock and removal.
#include "models.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "models_internal.hpp"
#include "platform/sha256.hpp"

namespace velto::models {

Result<bool> directory(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        return io_failed();
    }
    if (S_ISDIR(st.st_mode)) return true;
    // A link or a plain file in this place is an error and not "absent", so callers neither create
    // a folder over it nor delete it.
    return io_failed();
}

Result<bool> regular_file(const std::filesystem::path& path, std::uint64_t size) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        return io_failed();
    }
    return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size;
}

Result<platform::fs::Fd> create_new(const std::filesystem::path& path) {
    // O_EXCL makes the call fail when the name exists, even as a dangling link, so a file already
    // in the staging folder is never overwritten or continued.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return io_failed();
    return platform::fs::Fd(fd);
}

namespace {

// A read interrupted by a signal is repeated; other errors and the end of the file go to the
// caller with errno intact.
ssize_t read_some(int fd, void* buf, std::size_t n) {
    for (;;) {
        const ssize_t r = ::read(fd, buf, n);
        if (r >= 0 || errno != EINTR) return r;
    }
}

// Whether the file holds exactly the catalog's bytes.
Result<bool> file_matches(const std::filesystem::path& path, const ModelFile& file) {
    // The cheap size check comes first, so a file of the wrong length is turned down without being
    // hashed.
    auto present = VELTO_TRY(regular_file(path, file.size));
    if (!present) return false;
    // The entry may have changed since the size check; if it is a link by now, O_NOFOLLOW makes
    // the open fail and the result is IO_FAILED instead of "no match".
    platform::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return io_failed();
    std::vector<char> buffer(MAX_CHUNK);
    platform::sha256::Digest sha;
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = read_some(fd.get(), buffer.data(), buffer.size());
        if (n < 0) return fail(std::string(READ_INTERRUPTED));
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        // Ends the loop for a file that grows while it is being read.
        if (total > file.size) return false;
        sha.update(buffer.data(), static_cast<std::size_t>(n));
    }
    return total == file.size && sha.hex_digest() == file.sha256;
}

Result<bool> licence_matches(const std::filesystem::path& path, std::string_view text) {
    auto present = VELTO_TRY(regular_file(path, text.size()));
    if (!present) return false;
    platform::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return io_failed();
    // One byte more than the text, so that a longer file shows itself. For a text of 1,075 bytes
    // the buffer holds 1,076: a matching file fills 1,075 and the next read returns 0, while a
    // longer one fills the last byte and is refused. The spare byte also keeps the requested
    // length above zero, so a 0 can only mean the end of the file.
    std::string content(text.size() + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        const ssize_t n = read_some(fd.get(), content.data() + got, content.size() - got);
        if (n < 0) return io_failed();
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
        if (got == content.size()) return false;  // grew since the size check
    }
    content.resize(got);
    return content == text;
}

// Creates the folder and its missing parents, each with the given bits (before the mask).
bool make_dirs(const std::filesystem::path& path, mode_t mode) {
    std::filesystem::path at;
    // Works from the root downwards: for "/a/b" it tries "/", "/a" and "/a/b", and takes EEXIST as
    // done.
    for (const auto& part : path) {
        at /= part;
        if (::mkdir(at.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    // EEXIST is also returned for a file or a link, so the last part is checked to be a real
    // directory.
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Missing or differing content gives none, while a failed read is passed on as an error, so a
// caller can tell "install it" from "try again". Every call hashes the model files anew, and no
// lock is taken here.
Result<std::optional<std::string>> installed(const std::filesystem::path& models, const Package& catalog) {
    using None = std::optional<std::string>;
    auto root = VELTO_TRY(directory(models));
    if (!root) return None();
    const auto folder = models / catalog.version;
    auto here = VELTO_TRY(directory(folder));
    if (!here) return None();
    std::vector<const ModelFile*> files;
    for (const auto& f : catalog.files) files.push_back(&f);
    files.push_back(&catalog.vad);
    for (const ModelFile* f : files) {
        auto ok = VELTO_TRY(file_matches(folder / f->name, *f));
        if (!ok) return None();
    }
    for (const auto& l : LICENCE_TEXTS) {
        auto ok = VELTO_TRY(licence_matches(folder / std::string(l.name), l.text));
        if (!ok) return None();
    }
    return None(catalog.version);
}

Result<std::pair<std::string, std::filesystem::path>> active(const std::filesystem::path& models,
                                                             const Package& catalog) {
    auto version = VELTO_TRY(installed(models, catalog));
    if (!version) return fail(std::string(NOT_INSTALLED));
    return std::pair{*version, models / *version};
}

Result<Lock> lock(const std::filesystem::path& models) {
    auto exists = VELTO_TRY(directory(models));
    if (!exists && !make_dirs(models, 0700)) return io_failed();

    // The lock must be held before the staging folder is touched: without it, this call could
    // delete the folder of an installation that is still running.
    auto held = platform::fs::lock_file(models / ".lock");
    if (!held) return held.error() == platform::fs::LockRefused::held ? fail(std::string(BUSY)) : io_failed();
    // Only an empty file is the folder's lock: one with content was not made by us.
    struct stat st {};
    if (::fstat(held->get(), &st) != 0 || st.st_size != 0) return io_failed();

    const auto staging = models / ".installing";
    auto leftover = VELTO_TRY(directory(staging));
    if (leftover && !platform::fs::remove_tree(staging)) return io_failed();
    return Lock(std::move(*held));
}

Result<void> remove(const std::filesystem::path& models, std::string_view version, const Package& catalog) {
    // Checked before the lock, because lock creates the model directory as a side effect.
    if (version != catalog.version) return fail(std::string(UNKNOWN_VERSION));
    const auto held = VELTO_TRY(lock(models));
    const auto folder = models / catalog.version;
    auto present = VELTO_TRY(directory(folder));
    // Removing a model that is not there counts as success.
    if (!present) return {};
    // From this rename on no reader finds a model; a removal cut short here is finished by the next lock.
    const auto staging = models / ".installing";
    // The target name is free, since lock has deleted any leftover staging folder.
    if (::rename(folder.c_str(), staging.c_str()) != 0) return io_failed();
    if (!platform::fs::remove_tree(staging)) return io_failed();
    return {};
}

Result<void> check_cancelled(const std::atomic<bool>& cancel) {
    // Relaxed order is enough: the flag only asks for a stop and no other data is handed over
    // through it.
    if (cancel.load(std::memory_order_relaxed)) return fail(std::string(INSTALL_CANCELLED));
    return {};
}

}  // namespace velto::models
