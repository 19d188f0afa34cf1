/*
 * Downloads, checks, unpacks and removes a speech model package, and tells whether the copy on
 * disk matches the catalog byte for byte. install() builds everything in ".installing" under the
 * models folder: it fetches two files, extracts the archive, adds the licences, tries the model on
 * a test clip and only then renames the folder to the version's name. Readers look only at the
 * version folder and take no lock, so that rename is the moment a model appears, and the reverse
 * rename in remove() the moment it goes. Both writers hold lock(), which also clears what an
 * interrupted run left behind. One atomic flag carries cancellation through every long step.
 */
#include "models.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "audio/audio.hpp"
#include "hex.hpp"
#include "text.hpp"

namespace velto::models {

namespace {

#include "models_assets.inc"

// The SHA-256 digests (and the storage paths the release host redirects to) belong to the published package,
// which could not be fetched where this was written. Empty matches nothing: until they are filled in,
// every installation from the release host fails verification (or stops at the unfollowed redirect).
struct PublishedValues {
    std::string_view archive_sha256, encoder_sha256, decoder_sha256, joiner_sha256, tokens_sha256, vad_sha256;
    std::array<std::string_view, 2> asset_paths;  // archive, voice-activity file
};
constexpr PublishedValues PUBLISHED = {"", "", "", "", "", "", {"", ""}};

std::unexpected<std::string> io_failed() { return fail(std::string(IO_FAILED)); }
std::unexpected<std::string> verify_failed() { return fail(std::string(VERIFY_FAILED)); }

}  // namespace

// The version is also the name of the installed folder. Sizes are exact byte counts, compared for
// equality in the download, in the tar headers and on disk, so names, sizes and digests have to
// change together.
const Package CATALOG = {
    .version = "x-asr-zh-en-int8-2026-06-03",
    .archive = "sherpa-onnx-x-asr-zipformer-transducer-zh-en-int8-2026-06-03.tar.bz2",
    .archive_sha256 = std::string(PUBLISHED.archive_sha256),
    .archive_size = 136902463,
    .files =
        {
            {"encoder-epoch-99-avg-1.int8.onnx", std::string(PUBLISHED.encoder_sha256), 161015628},
            {"decoder-epoch-99-avg-1.onnx", std::string(PUBLISHED.decoder_sha256), 11309084},
            {"joiner-epoch-99-avg-1.int8.onnx", std::string(PUBLISHED.joiner_sha256), 2581422},
            {"tokens.txt", std::string(PUBLISHED.tokens_sha256), 59240},
        },
    .vad = {"silero_vad.onnx", std::string(PUBLISHED.vad_sha256), 643854},
};

const std::array<Licence, 2> LICENCE_TEXTS = {{
    {"X-ASR-LICENSE", X_ASR_LICENSE_TEXT},
    {"Silero-LICENSE", SILERO_LICENSE_TEXT},
}};

const Endpoint RELEASE = [] {
    Endpoint e;
    // The closing slash is needed, since fetch() appends the file name directly.
    e.base = "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/";
    e.asset_host = "release-assets.githubusercontent.com";
    e.asset_paths = {std::string(PUBLISHED.asset_paths[0]), std::string(PUBLISHED.asset_paths[1])};
    return e;
}();

std::string status_failed(long status) { return "模型下载失败，服务器返回 " + std::to_string(status) + "。"; }

std::span<const std::uint8_t> test_clip() {
    // Decoded on the first call and kept for the rest of the program, so the returned span stays
    // valid.
    static const std::vector<std::uint8_t> clip = [] {
        auto value = [](char c) -> int {
            if (c >= 'A' && c <= 'Z') return c - 'A';
            if (c >= 'a' && c <= 'z') return c - 'a' + 26;
            if (c >= '0' && c <= '9') return c - '0' + 52;
            if (c == '+') return 62;
            if (c == '/') return 63;
            return -1;  // padding
        };
        std::vector<std::uint8_t> out;
        std::uint32_t bits = 0;
        int count = 0;
        for (char c : TEST_CLIP_BASE64) {
            const int v = value(c);
            // A character outside the alphabet, a line break included, ends the decoding; bits
            // still waiting are dropped.
            if (v < 0) break;
            // Each character adds six bits, and a byte is taken off the top once eight are
            // waiting. For "TW" the values are 19 and 22: after the second, 12 bits are held, the
            // upper eight give 77 ('M') and four remain. Bits already used stay above them and are
            // cut off by the cast to a byte.
            bits = (bits << 6) | static_cast<std::uint32_t>(v);
            count += 6;
            if (count >= 8) {
                count -= 8;
                out.push_back(static_cast<std::uint8_t>(bits >> count));
            }
        }
        return out;
    }();
    return clip;
}

// ---------------------------------------------------------------------------------------------------------------
// Catalog and status

std::string Package::stem() const {
    // extract() expects this name as the archive's top folder. A name with another ending, or made
    // up of the ending alone, comes back whole.
    constexpr std::string_view ending = ".tar.bz2";
    if (archive.size() > ending.size() && archive.ends_with(ending))
        return archive.substr(0, archive.size() - ending.size());
    return archive;
}

// For CATALOG this is 136,902,463 + 643,854 = 137,546,317 bytes, the total that the progress
// messages climb to.
std::uint64_t Package::download_bytes() const { return archive_size + vad.size; }

std::uint64_t Package::installed_bytes() const {
    std::uint64_t n = vad.size;
    for (const auto& f : files) n += f.size;
    for (const auto& l : LICENCE_TEXTS) n += l.text.size();
    return n;
}

// The peak need, not the final one: the archive lies beside the unpacked files until install()
// unlinks it.
std::uint64_t Package::required_bytes() const { return installed_bytes() + archive_size; }

Status Package::status(std::optional<std::string> installed) const {
    Status s;
    s.version = version;
    // Has to come before the next line, which moves the string out of the parameter. An empty
    // optional gives false.
    s.installed = installed && *installed == version;
    s.active_version = std::move(installed);
    s.download_bytes = download_bytes();
    s.installed_bytes = installed_bytes();
    s.required_bytes = required_bytes();
    return s;
}

nlohmann::ordered_json Status::serialize() const {
    nlohmann::ordered_json j;
    j["version"] = version;
    // Written as null when nothing is installed, so the key is present either way.
    j["activeVersion"] = active_version ? nlohmann::ordered_json(*active_version) : nlohmann::ordered_json(nullptr);
    j["installed"] = installed;
    j["downloadBytes"] = download_bytes;
    j["installedBytes"] = installed_bytes;
    j["requiredBytes"] = required_bytes;
    return j;
}

// ---------------------------------------------------------------------------------------------------------------
// Paths, hashing and files

Result<bool> directory(const std::filesystem::path& path) {
    // lstat() does not follow links, so a symbolic link to a folder is a failure here, as is a
    // plain file. False means only that nothing is there.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        return io_failed();
    }
    if (S_ISDIR(st.st_mode)) return true;
    return io_failed();
}

Result<bool> regular_file(const std::filesystem::path& path, std::uint64_t size) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        return io_failed();
    }
    // Unlike directory(), this answers false for an entry of the wrong kind or size. Callers treat
    // that like a missing file.
    return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size;
}

namespace {

class Sha256 {
public:
    // Serves one digest: hex_digest() finishes the context, so it has to be the last call and come
    // once.
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        if (ctx_) EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
    }
    void update(const void* data, std::size_t n) {
        if (ctx_) EVP_DigestUpdate(ctx_.get(), data, n);
    }
    // Empty when the library failed, which matches no digest.
    std::string hex_digest() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) return {};
        return velto::hex(std::span<const std::uint8_t>(md, len));
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

ssize_t read_some(int fd, void* buf, std::size_t n) {
    for (;;) {
        const ssize_t r = ::read(fd, buf, n);
        // Repeats a read that a signal interrupted. Otherwise it answers as read() does: a count
        // that may be short, 0 at the end, or -1.
        if (r >= 0 || errno != EINTR) return r;
    }
}

// A new file for reading and writing (0666 before the mask); an existing one is a failure.
Result<platform::fs::Fd> create_new(const std::filesystem::path& path) {
    // O_EXCL refuses any existing name, a dangling link included, so nothing already on disk is
    // overwritten or written through.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return io_failed();
    return platform::fs::Fd(fd);
}

// Whether the file holds exactly the catalog's bytes.
Result<bool> file_matches(const std::filesystem::path& path, const ModelFile& file) {
    // The size test comes first and costs one lstat(), so a file of the wrong length is not read
    // and hashed.
    auto present = regular_file(path, file.size);
    if (!present) return std::unexpected(present.error());
    if (!*present) return false;
    platform::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return io_failed();
    std::vector<char> buffer(MAX_CHUNK);
    Sha256 sha;
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = read_some(fd.get(), buffer.data(), buffer.size());
        if (n < 0) return fail(std::string(READ_INTERRUPTED));
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        // The file can still change after the size test. Growth is caught here, shrinking by the
        // total in the final comparison.
        if (total > file.size) return false;
        sha.update(buffer.data(), static_cast<std::size_t>(n));
    }
    return total == file.size && sha.hex_digest() == file.sha256;
}

Result<bool> licence_matches(const std::filesystem::path& path, std::string_view text) {
    auto present = regular_file(path, text.size());
    if (!present) return std::unexpected(present.error());
    if (!*present) return false;
    platform::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return io_failed();
    // One byte more than the text: for a text of 10 bytes the buffer holds 11, and filling it
    // proves the file too long. It also keeps each read request above zero, so that a result of 0
    // can only mean the end.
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
    // Works down from the top: a/b/c tries a, a/b and a/b/c. Existing parts are accepted whatever
    // they are, and the lstat() at the end settles that the last one is a real folder and not a
    // file or a link.
    std::filesystem::path at;
    for (const auto& part : path) {
        at /= part;
        if (::mkdir(at.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::optional<std::string>> installed(const std::filesystem::path& models, const Package& catalog) {
    using None = std::optional<std::string>;
    // Reads and hashes the whole package on every call, roughly 175 MB for CATALOG, so it is not a
    // cheap query. A missing or differing file gives none, while a failed read or a folder name
    // taken by something else gives an error. Additional files in the folder go unnoticed.
    auto root = directory(models);
    if (!root) return std::unexpected(root.error());
    if (!*root) return None();
    const auto folder = models / catalog.version;
    auto here = directory(folder);
    if (!here) return std::unexpected(here.error());
    if (!*here) return None();
    std::vector<const ModelFile*> files;
    for (const auto& f : catalog.files) files.push_back(&f);
    files.push_back(&catalog.vad);
    for (const ModelFile* f : files) {
        auto ok = file_matches(folder / f->name, *f);
        if (!ok) return std::unexpected(ok.error());
        if (!*ok) return None();
    }
    for (const auto& l : LICENCE_TEXTS) {
        auto ok = licence_matches(folder / std::string(l.name), l.text);
        if (!ok) return std::unexpected(ok.error());
        if (!*ok) return None();
    }
    return None(catalog.version);
}

Result<std::pair<std::string, std::filesystem::path>> active(const std::filesystem::path& models,
                                                              const Package& catalog) {
    // Repeats the full check, so the path is returned only for files that have just matched the
    // catalog.
    auto version = installed(models, catalog);
    if (!version) return std::unexpected(version.error());
    if (!*version) return fail(std::string(NOT_INSTALLED));
    return std::pair{**version, models / **version};
}

Result<Lock> lock(const std::filesystem::path& models) {
    auto exists = directory(models);
    if (!exists) return std::unexpected(exists.error());
    // Mode 0700 lets only the owner into the folders created here; folders that exist keep their
    // bits.
    if (!*exists && !make_dirs(models, 0700)) return io_failed();

    const auto file = models / ".lock";
    // The lock file must be an empty regular file. Anything else, absence included, goes to the
    // creating open, where O_EXCL makes a link, a folder or a file with content fail instead of
    // being used.
    auto empty = regular_file(file, 0);
    if (!empty) return std::unexpected(empty.error());
    const int fd = *empty ? ::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC)
                          : ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return io_failed();
    platform::fs::Fd held(fd);
    // Does not wait: a second holder gets BUSY at once. The lock belongs to this open file, so it
    // also shuts out another call within the same process, and it ends when the descriptor in Lock
    // is closed.
    if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) return fail(std::string(BUSY));

    // May be deleted only once the lock is held, because until then the folder could belong to an
    // installation that is still running.
    const auto staging = models / ".installing";
    auto leftover = directory(staging);
    if (!leftover) return std::unexpected(leftover.error());
    if (*leftover && !platform::fs::remove_tree(staging)) return io_failed();
    return Lock(std::move(held));
}

Result<void> remove(const std::filesystem::path& models, std::string_view version, const Package& catalog) {
    // An unknown version is turned away before the lock, so the call neither creates the models
    // folder nor clears a leftover.
    if (version != catalog.version) return fail(std::string(UNKNOWN_VERSION));
    auto held = lock(models);
    if (!held) return std::unexpected(held.error());
    const auto folder = models / catalog.version;
    auto present = directory(folder);
    if (!present) return std::unexpected(present.error());
    // Removing a model that is not there counts as success.
    if (!*present) return {};
    // From this rename on no reader finds a model; a removal cut short here is finished by the next lock.
    const auto staging = models / ".installing";
    // lock() has just cleared the staging name, which the rename relies on: it could not replace a
    // folder with content.
    if (::rename(folder.c_str(), staging.c_str()) != 0) return io_failed();
    if (!platform::fs::remove_tree(staging)) return io_failed();
    return {};
}

Result<void> check_cancelled(const std::atomic<bool>& cancel) {
    // Relaxed order is enough, since the flag announces no other data; a change is simply seen at
    // one of the next checks.
    if (cancel.load(std::memory_order_relaxed)) return fail(std::string(INSTALL_CANCELLED));
    return {};
}

// ---------------------------------------------------------------------------------------------------------------
// Download

bool allow_redirect(const Endpoint& endpoint, const platform::http::Redirect& redirect) {
    const auto& t = redirect.target;
    // Only the first hop is allowed, so a redirect from the asset host itself is refused. After
    // that, scheme, host and path must match exactly, and a port, user, password or fragment must
    // be absent.
    if (redirect.before != 0 || t.scheme != "https" || t.host != endpoint.asset_host) return false;
    if (t.port || t.user || t.password || t.fragment) return false;
    for (const auto& p : endpoint.asset_paths)
        if (!p.empty() && t.path == p) return true;
    return false;
}

namespace {

// One object serves both downloads, so the counts run on across files instead of starting again at
// zero.
struct Progress {
    Channel& channel;
    std::atomic<bool>& cancel;
    std::uint64_t running = 0;
    std::uint64_t last_sent = 0;
    std::uint64_t expected = 0;  // catalog sizes of the downloads so far, this one included

    void advance(std::uint64_t n) {
        running += n;
        // The second condition reports the end of each file even when less than a step has
        // gathered. With CATALOG it holds at 136,902,463 after the archive and at 137,546,317
        // after the voice-activity file.
        if (running - last_sent >= PROGRESS_STEP || running == expected) {
            last_sent = running;
            // A send that fails is taken as a cancellation; the transfer stops at its next check
            // of the flag.
            if (!channel.send(std::to_string(running))) cancel.store(true, std::memory_order_relaxed);
        }
    }
};

Result<void> fetch(const Endpoint& endpoint, const ModelFile& file, const std::filesystem::path& staging,
                   Progress& progress) {
    if (auto c = check_cancelled(progress.cancel); !c) return c;
    // Raised before the request, so that advance() recognises this file's last byte.
    progress.expected += file.size;

    namespace http = platform::http;
    http::Options options;
    options.connect_timeout = endpoint.connect_timeout;
    options.wait_timeout = endpoint.read_timeout;
    options.proxy = http::Proxy::none;
    options.allow_redirect = [&](const http::Redirect& r) { return allow_redirect(endpoint, r); };
    options.block_size = MAX_CHUNK;
    options.ca_file = endpoint.ca_file;
    options.connect_to = endpoint.connect_to;

    platform::fs::Fd out;
    Sha256 sha;
    std::uint64_t total = 0;
    http::Handlers handlers;
    handlers.on_head = [&](const http::Head& head) -> Result<bool> {
        // False ends the call without a body and before a file is created; the status is reported
        // after send() returns.
        if (head.status != 200) return false;
        // A declared length that differs stops the download before any byte of it. A server may
        // leave the length out, and then the running total and the final comparison decide.
        if (head.content_length && *head.content_length != file.size) return verify_failed();
        auto created = create_new(staging / file.name);
        if (!created) return std::unexpected(created.error());
        out = std::move(*created);
        return true;
    };
    handlers.on_body = [&](std::string_view block) -> Result<void> {
        total += block.size();
        // Stands ahead of hashing and writing, so the file on disk never grows past the catalog
        // size.
        if (total > file.size) return verify_failed();  // the surplus block is not written
        sha.update(block.data(), block.size());
        if (auto c = check_cancelled(progress.cancel); !c) return c;
        if (!platform::fs::write_all(out.get(), block.data(), block.size())) return io_failed();
        progress.advance(block.size());
        return {};
    };
    // Also between blocks, so that a stalled server does not hold a cancellation for the whole read time-out.
    handlers.cancelled = [&] { return progress.cancel.load(std::memory_order_relaxed); };

    http::Request request;
    request.url = endpoint.base + file.name;
    auto head = http::send(request, options, handlers);
    if (!head) {
        const auto& e = head.error();
        switch (e.kind) {
            case http::Error::init: return fail(std::string(CLIENT_FAILED));
            case http::Error::connect: return fail(std::string(NETWORK_FAILED));
            case http::Error::timeout:
                // A time-out before the head means the server was not reached properly; after it,
                // the transfer broke off midway.
                return fail(std::string(e.head_received ? READ_INTERRUPTED : NETWORK_FAILED));
            case http::Error::read: return fail(std::string(READ_INTERRUPTED));
            // Passes on the text the handlers chose, such as VERIFY_FAILED for a surplus block or
            // IO_FAILED for a failed write.
            case http::Error::handler: return fail(e.message);
            case http::Error::cancelled: return fail(std::string(INSTALL_CANCELLED));
        }
        return fail(std::string(NETWORK_FAILED));
    }
    if (head->status != 200) return fail(status_failed(head->status));
    // The total alone would let a file with altered bytes through, and the digest is only complete
    // once the last block has arrived.
    if (total != file.size || sha.hex_digest() != file.sha256) return verify_failed();
    if (!platform::fs::sync_fd(out.get())) return io_failed();
    // Closed by hand because a late write error can show up here, where a destructor could not
    // report it. release() gives up ownership first, so the descriptor is not closed twice.
    if (::close(out.release()) != 0) return io_failed();
    return {};
}

// ---------------------------------------------------------------------------------------------------------------
// Unpacking

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// The archive's first bzip2 stream, decompressed and cut off at the limit, feeding the tar reader. The
// package is one stream: whatever follows its end is never read (libarchive's own filter would go on
// into a second stream, or fail on trailing bytes that look like one).
struct Capped {
    int fd = -1;
    // Decompressed bytes that may still be handed out, counted down by next().
    std::uint64_t left = 0;
    // Zeroed, which makes bzip2 use its own allocator and start with no input waiting.
    bz_stream bz{};
    bool ready = false, ended = false;
    std::vector<char> in = std::vector<char>(8192);
    std::vector<char> out = std::vector<char>(MAX_CHUNK);

    // Borrows the descriptor and reads on from its current position; the owner has to keep it open
    // for as long as this object is read.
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
        // Shrinks the last portion to what is left, so the limit holds to the byte. With 100 bytes
        // left, 100 are asked for, whatever the buffer's size.
        const auto want = static_cast<unsigned>(std::min<std::uint64_t>(out.size(), left));
        bz.next_out = out.data();
        bz.avail_out = want;
        // Goes on until at least one byte has come out. bzip2 can take in a good deal of input
        // before it yields any, and returning 0 then would tell the tar reader that the data had
        // ended.
        while (bz.avail_out == want) {
            // Input left over from the previous call is used up before the file is read again.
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
        // Can be 0 when the stream ends without further output, which the caller rightly takes as
        // the end.
        const la_ssize_t produced = want - bz.avail_out;
        left -= static_cast<std::uint64_t>(produced);
        return produced;
    }
};

la_ssize_t read_capped(archive* tar, void* data, const void** block) noexcept {
    auto* c = static_cast<Capped*>(data);
    // The block handed over is the shared output buffer, overwritten by the next call. libarchive
    // is done with a block by the time it asks for another.
    const la_ssize_t n = c->next();
    if (n < 0) {
        archive_set_error(tar, EIO, "bzip2 stream broken");
        return -1;
    }
    *block = c->out.data();
    return n;
}

struct Skipped {
    // The path below the archive's top folder; the empty one is that folder itself.
    std::string_view rest;
    bool dir;
    std::uint64_t size;
};
// Entries that the package is known to carry and the installation does not need. Path, kind and
// size must all agree, so a listed name with another size is refused.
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
    // An archive that holds the same model file twice fails here, since the second creation finds
    // the first.
    auto created = create_new(staging / file.name);
    if (!created) return std::unexpected(created.error());
    platform::fs::Fd out = std::move(*created);
    std::vector<char> buffer(MAX_CHUNK);
    Sha256 sha;
    std::uint64_t total = 0;
    for (;;) {
        const la_ssize_t n = archive_read_data(tar, buffer.data(), buffer.size());
        if (n < 0) return fail(std::string(READ_INTERRUPTED));
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        // The header's size was compared before, but the bytes delivered are counted as well, and
        // a surplus is not written.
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

    // Room for the wanted files, 174,965,374 bytes for CATALOG, plus a margin for headers, padding
    // and the skipped entries. Once it is used up the tar reader sees the end of its data.
    std::uint64_t limit = EXTRACT_MARGIN;
    for (const auto& f : catalog.files) limit += f.size;
    // Our own bzip2 reader feeding a tar-only reader: the decompressed size is capped exactly, and the
    // reading stops at the end of the first stream.
    Capped capped(fd.get(), limit);
    if (!capped.ready) return io_failed();
    // Declared after capped and the descriptor, and therefore freed before them: the reader holds
    // a pointer to capped.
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
        // With a stem of "pack", "pack/tokens.txt" passes, "packs/tokens.txt" fails at the slash
        // and "pack" alone at the length test. That length test must come first, as it keeps the
        // index path[stem.size()] inside the text.
        if (!raw_path || !text::valid_utf8(path) || path.size() <= stem.size() || !path.starts_with(stem) ||
            path[stem.size()] != '/')
            return fail(std::string(FORBIDDEN_ENTRY));
        const std::string_view rest = path.substr(stem.size() + 1);
        // Links are refused before the name is looked at, so a listed name does not help them.
        if (archive_entry_symlink(entry) || archive_entry_hardlink(entry)) return fail(std::string(FORBIDDEN_ENTRY));
        const auto type = archive_entry_filetype(entry);
        const auto size = archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;

        const ModelFile* keep = nullptr;
        // The whole remainder has to equal a catalog name, and the output file is named from the
        // catalog, not from the archive's path.
        for (const auto& f : catalog.files)
            if (rest == f.name) keep = &f;
        if (keep) {
            // The octal mask covers set-user, set-group, sticky and the three execute bits: 0644
            // passes, 0755 does not.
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
    // Repeated files have already failed in keep_entry(), so an equal count means that each
    // catalog file arrived once.
    if (kept != catalog.files.size()) return verify_failed();
    return {};
}

// ---------------------------------------------------------------------------------------------------------------
// Installation

namespace {

// Deletes the staging folder with everything in it unless it was moved into place.
class Staging {
public:
    explicit Staging(std::filesystem::path p) : path_(std::move(p)) {}
    ~Staging() {
        // A destructor cannot report a failure, and what stays behind is removed by the next
        // lock().
        if (armed_) (void)platform::fs::remove_tree(path_);
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // Called once the path no longer belongs to this object, either because the folder was moved
    // or because it was not created.
    void disarm() { armed_ = false; }

private:
    std::filesystem::path path_;
    bool armed_ = true;
};

Result<void> write_licence(const std::filesystem::path& path, std::string_view text) {
    auto created = create_new(path);
    if (!created) return std::unexpected(created.error());
    platform::fs::Fd fd = std::move(*created);
    if (!platform::fs::write_all(fd.get(), text.data(), text.size()) || !platform::fs::sync_fd(fd.get()))
        return io_failed();
    if (::close(fd.release()) != 0) return io_failed();
    return {};
}

}  // namespace

Result<Status> install(const std::filesystem::path& models, std::string_view version, Channel& channel,
                       std::atomic<bool>& cancel, const Setup& setup) {
    const Package& catalog = *setup.catalog;
    if (version != catalog.version) return fail(std::string(INCOMPATIBLE_VERSION));
    // Declared before staging and so released after it: the clean-up of a failed installation
    // still runs under the lock.
    auto held = lock(models);
    if (!held) return std::unexpected(held.error());

    auto present = installed(models, catalog);
    if (!present) return std::unexpected(present.error());
    Status status = catalog.status(*present);
    // A package that is already complete ends the call without any download or progress message.
    if (status.installed) return status;

    auto space = setup.free_space(models);
    if (!space) return io_failed();
    // Compares with the peak need, which counts the archive and the unpacked files together.
    if (*space < status.required_bytes) return fail(std::string(NO_SPACE));

    Staging staging(models / ".installing");
    if (::mkdir(staging.path().c_str(), 0777) != 0) {
        staging.disarm();  // not ours: the lock has just removed any leftover
        return io_failed();
    }

    Progress progress{channel, cancel};
    const ModelFile archive_file{catalog.archive, catalog.archive_sha256, catalog.archive_size};
    // Each step below returns on failure and leaves the clean-up to staging, so there is no undo
    // code here.
    if (auto f = fetch(setup.endpoint, archive_file, staging.path(), progress); !f) return std::unexpected(f.error());
    if (auto f = fetch(setup.endpoint, catalog.vad, staging.path(), progress); !f) return std::unexpected(f.error());

    if (auto x = extract(staging.path(), catalog, cancel); !x) return std::unexpected(x.error());
    // Has to go before the rename, which would otherwise carry the archive into the installed
    // folder.
    if (::unlink((staging.path() / catalog.archive).c_str()) != 0) return io_failed();
    for (const auto& l : LICENCE_TEXTS)
        if (auto w = write_licence(staging.path() / std::string(l.name), l.text); !w) return std::unexpected(w.error());

    if (auto c = check_cancelled(cancel); !c) return std::unexpected(c.error());
    // Matching digests show that the files are the right ones; this shows that they load and
    // recognise the clip on this machine. It needs all the model files in place, hence its
    // position after extraction.
    if (auto t = audio::verify_model(staging.path(), test_clip(), TEST_KEYWORD); !t) return std::unexpected(t.error());
    // The last point where a cancellation takes effect; from here the installation runs to its
    // end.
    if (auto c = check_cancelled(cancel); !c) return std::unexpected(c.error());

    // Puts the file names on disk before the folder becomes visible under its final name. The
    // contents were synced as each file was written.
    if (!platform::fs::sync_dir(staging.path())) return io_failed();
    const auto target = models / catalog.version;
    auto earlier = directory(target);
    if (!earlier) return std::unexpected(earlier.error());
    // A folder still there has failed the check at the start, so it is damaged or incomplete. It
    // must go first, because the rename cannot replace a folder with content.
    if (*earlier && !platform::fs::remove_tree(target)) return io_failed();
    if (::rename(staging.path().c_str(), target.c_str()) != 0) return io_failed();
    staging.disarm();
    // The model is in place from here on, even when this last sync fails.
    if (!platform::fs::sync_dir(models)) return io_failed();
    // Built from the version alone, without hashing the files again.
    return catalog.status(catalog.version);
}

}  // namespace velto::models
