// Unpacking the archive: our own bzip2 reader under libarchive's tar reader, by the package's entry rules.
#include "models.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "models_internal.hpp"
#include "platform/sha256.hpp"
#include "text.hpp"

namespace velto::models {

namespace {

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// The archive's first bzip2 stream, decompressed and cut off at the limit, feeding the tar reader. The
// package is one stream: whatever follows its end is never read (libarchive's own filter would go on
// into a second stream, or fail on trailing bytes that look like one).
struct Capped {
    int fd = -1;
    std::uint64_t left = 0;
    bz_stream bz{};
    bool ready = false, ended = false;
    std::vector<char> in = std::vector<char>(8192);
    std::vector<char> out = std::vector<char>(MAX_CHUNK);

    Capped(int file, std::uint64_t limit) : fd(file), left(limit) { ready = BZ2_bzDecompressInit(&bz, 0, 0) == BZ_OK; }
    ~Capped() {
        if (ready) BZ2_bzDecompressEnd(&bz);
    }
    Capped(const Capped&) = delete;
    Capped& operator=(const Capped&) = delete;

    // Decompressed bytes into `out`: how many (0 at the stream's end or the limit), or -1 when the stream is
    // damaged, cut short or unreadable.
    la_ssize_t next() noexcept {
        if (!ready) return -1;
        if (ended || left == 0) return 0;
        const auto want = static_cast<unsigned>(std::min<std::uint64_t>(out.size(), left));
        bz.next_out = out.data();
        bz.avail_out = want;
        while (bz.avail_out == want) {
            if (bz.avail_in == 0) {
                ssize_t n;
                do n = ::read(fd, in.data(), in.size());
                while (n < 0 && errno == EINTR);
                if (n <= 0) return -1;  // the file ends inside the stream
                bz.next_in = in.data();
                bz.avail_in = static_cast<unsigned>(n);
            }
            const int r = BZ2_bzDecompress(&bz);
            if (r == BZ_STREAM_END) {
                ended = true;
                break;
            }
            if (r != BZ_OK) return -1;
        }
        const la_ssize_t produced = want - bz.avail_out;
        left -= static_cast<std::uint64_t>(produced);
        return produced;
    }
};

la_ssize_t read_capped(archive* tar, void* data, const void** block) noexcept {
    auto* c = static_cast<Capped*>(data);
    const la_ssize_t n = c->next();
    if (n < 0) {
        archive_set_error(tar, EIO, "bzip2 stream broken");
        return -1;
    }
    *block = c->out.data();
    return n;
}

struct Skipped {
    std::string_view rest;
    bool dir;
    std::uint64_t size;
};
constexpr std::array<Skipped, 9> SKIPPED = {{
    {"", true, 0},
    {"test_wavs/", true, 0},
    {"bpe.model", false, 359499},
    {"README.md", false, 96},
    {"test_onnx.py", false, 6889},
    {"test_wavs/0.wav", false, 321744},
    {"test_wavs/1.wav", false, 163244},
    {"test_wavs/2.wav", false, 150124},
    {"test_wavs/3.wav", false, 282604},
}};

Result<void> keep_entry(archive* tar, const ModelFile& file, const std::filesystem::path& staging,
                        const std::atomic<bool>& cancel) {
    platform::fs::Fd out = VELTO_TRY(create_new(staging / file.name));
    std::vector<char> buffer(MAX_CHUNK);
    platform::sha256::Digest sha;
    std::uint64_t total = 0;
    for (;;) {
        const la_ssize_t n = archive_read_data(tar, buffer.data(), buffer.size());
        if (n < 0) return fail(std::string(READ_INTERRUPTED));
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        if (total > file.size) return verify_failed();
        sha.update(buffer.data(), static_cast<std::size_t>(n));
        if (auto c = check_cancelled(cancel); !c) return c;
        if (!platform::fs::write_all(out.get(), buffer.data(), static_cast<std::size_t>(n))) return io_failed();
    }
    if (total != file.size || sha.hex_digest() != file.sha256) return verify_failed();
    if (!platform::fs::sync_fd(out.get())) return io_failed();
    if (::close(out.release()) != 0) return io_failed();
    return {};
}

}  // namespace

Result<void> extract(const std::filesystem::path& staging, const Package& catalog, const std::atomic<bool>& cancel) {
    platform::fs::Fd fd(::open((staging / catalog.archive).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return io_failed();

    std::uint64_t limit = EXTRACT_MARGIN;
    for (const auto& f : catalog.files) limit += f.size;
    // Our own bzip2 reader feeding a tar-only reader: the decompressed size is capped exactly, and the
    // reading stops at the end of the first stream.
    Capped capped(fd.get(), limit);
    if (!capped.ready) return io_failed();
    ArchivePtr tar(archive_read_new());
    if (!tar) return io_failed();
    archive_read_support_format_tar(tar.get());
    if (archive_read_open(tar.get(), &capped, nullptr, read_capped, nullptr) != ARCHIVE_OK) return verify_failed();
    archive_entry* entry = nullptr;

    const std::string stem = catalog.stem();
    std::size_t kept = 0;
    for (;;) {
        if (auto c = check_cancelled(cancel); !c) return c;
        const int r = archive_read_next_header(tar.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // A bad header checksum comes back as a retry, which is no more readable than a fatal error.
        if (r != ARCHIVE_OK) return verify_failed();

        const char* raw_path = archive_entry_pathname(entry);
        const std::string_view path = raw_path ? raw_path : "";
        if (!raw_path || !text::valid_utf8(path) || path.size() <= stem.size() || !path.starts_with(stem) ||
            path[stem.size()] != '/')
            return fail(std::string(FORBIDDEN_ENTRY));
        const std::string_view rest = path.substr(stem.size() + 1);
        if (archive_entry_symlink(entry) || archive_entry_hardlink(entry)) return fail(std::string(FORBIDDEN_ENTRY));
        const auto type = archive_entry_filetype(entry);
        const auto size = archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;

        const ModelFile* keep = nullptr;
        for (const auto& f : catalog.files)
            if (rest == f.name) keep = &f;
        if (keep) {
            if (type != AE_IFREG || size != keep->size || (archive_entry_perm(entry) & 07111) != 0)
                return fail(std::string(FORBIDDEN_ENTRY));
            if (auto k = keep_entry(tar.get(), *keep, staging, cancel); !k) return k;
            ++kept;
            continue;
        }
        bool skip = false;
        for (const auto& s : SKIPPED)
            if (rest == s.rest && type == (s.dir ? AE_IFDIR : AE_IFREG) && size == s.size) skip = true;
        if (!skip) return fail(std::string(FORBIDDEN_ENTRY));
        // Data cut off under a skipped entry is a damaged archive, like a cut-off header.
        if (archive_read_data_skip(tar.get()) != ARCHIVE_OK) return verify_failed();
    }
    if (kept != catalog.files.size()) return verify_failed();
    return {};
}

}  // namespace velto::models
