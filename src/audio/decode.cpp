// The decoder's entry and its byte sources; the roads are in decode_opus.cpp and decode_ffmpeg.cpp.
#include "audio/decode.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "audio/decode_internal.hpp"

namespace velto::audio::decode {

namespace {

class FileSource final : public Source {
public:
    explicit FileSource(platform::fs::Fd fd) : fd_(std::move(fd)) {}
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        for (;;) {
            // A read may return fewer bytes than asked for, and callers must allow for that. Only
            // an interruption by a signal is retried; any other error ends the read.
            const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return fail(std::strerror(errno));
        }
    }
    Result<void> seek(std::uint64_t offset) override {
        // off_t is signed, so a larger offset would turn negative in the cast below.
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return fail("offset too large");
        if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail(std::strerror(errno));
        return {};
    }
    std::optional<std::uint64_t> size() override {
        struct stat st {};
        // Only a regular file has a meaningful length here; for a pipe or device the size is
        // reported as unknown.
        if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
        return static_cast<std::uint64_t>(st.st_size);
    }

private:
    platform::fs::Fd fd_;
};

class ViewSource : public Source {
public:
    explicit ViewSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        // seek accepts any offset, so the position may lie past the end. This test answers 0 there
        // and keeps the unsigned subtraction below from wrapping round.
        if (pos_ >= bytes_.size()) return std::size_t{0};
        const std::size_t n = std::min<std::uint64_t>(buffer.size(), bytes_.size() - pos_);
        std::memcpy(buffer.data(), bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    Result<void> seek(std::uint64_t offset) override {
        pos_ = offset;
        return {};
    }
    std::optional<std::uint64_t> size() override { return bytes_.size(); }

protected:
    std::span<const std::uint8_t> bytes_;
    std::uint64_t pos_ = 0;
};

class MemorySource final : public ViewSource {
public:
    explicit MemorySource(std::vector<std::uint8_t> bytes) : ViewSource({}), owned_(std::move(bytes)) {
        // The base class is constructed before owned_ exists, so it starts with an empty view; the
        // view is pointed at the bytes once the vector holds them.
        bytes_ = owned_;
    }

private:
    std::vector<std::uint8_t> owned_;
};

}  // namespace

std::unique_ptr<Source> file_source(platform::fs::Fd fd) { return std::make_unique<FileSource>(std::move(fd)); }
std::unique_ptr<Source> memory_source(std::vector<std::uint8_t> bytes) {
    return std::make_unique<MemorySource>(std::move(bytes));
}
std::unique_ptr<Source> view_source(std::span<const std::uint8_t> bytes) { return std::make_unique<ViewSource>(bytes); }

Result<std::uint64_t> decode(std::unique_ptr<Source> source, const Sink& sink) {
    if (!source) return refuse();
    std::uint8_t magic[4];
    std::size_t got = 0;
    // Loops because a source may deliver the four bytes in several reads. Input that ends before
    // the fourth byte is refused.
    while (got < 4) {
        auto r = source->read({magic + got, 4 - got});
        if (!r) return refuse();
        if (*r == 0) return refuse();
        got += *r;
    }
    // Back to the start, since the chosen decoder must see the signature bytes again.
    if (!source->seek(0)) return refuse();
    // Only the first four bytes choose the road: "OggS" goes to the Ogg reader, everything else to
    // the general decoder.
    auto result = std::memcmp(magic, "OggS", 4) == 0 ? decode_ogg(*source, sink) : decode_general(*source, sink);
    // A decode that succeeds with no samples counts as a refusal, so a successful result is at
    // least 1. Failures pass through unchanged.
    if (result && *result == 0) return refuse();
    return result;
}

}  // namespace velto::audio::decode
