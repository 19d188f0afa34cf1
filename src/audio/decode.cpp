/*
 * Turns a byte source into blocks of 16 kHz mono floats for a sink and answers how many samples
 * the sink took. The first four bytes choose the road: Ogg data goes through the page reader here
 * and then libopus, anything else through FFmpeg reading the same source by callbacks. Both roads
 * decode as they read, so the sink may have received blocks before damage or a missing end is
 * noticed; a caller must drop them when the result is an error. Apart from a few errors with their
 * own text, such as those of the sink, every failure ends in one message.
 */
#include "audio/decode.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <type_traits>

#include <opus.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/log.h>
}

#include "platform/sherpa.hpp"

namespace velto::audio::decode {

namespace {

// The single answer to damaged, cut short and unsupported input alike, so a caller cannot tell
// these apart by the message.
std::unexpected<std::string> refuse() { return fail(std::string(UNDECODABLE)); }

// Built byte by byte, so neither the alignment of p nor the byte order of the machine matters; p
// must have two readable bytes.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}
std::uint64_t le64(const std::uint8_t* p) { return le32(p) | (std::uint64_t{le32(p + 4)} << 32); }

// ---------------------------------------------------------------------------------------------------------------
// Sources

class FileSource final : public Source {
public:
    explicit FileSource(platform::fs::Fd fd) : fd_(std::move(fd)) {}
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        for (;;) {
            const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
            // Zero means the end of the file, and a count below the buffer size is normal, so
            // callers that need an exact number of bytes must loop.
            if (n >= 0) return static_cast<std::size_t>(n);
            // A signal may interrupt the call before any byte arrives; that is tried again rather
            // than reported as a broken file.
            if (errno != EINTR) return fail(std::strerror(errno));
        }
    }
    Result<void> seek(std::uint64_t offset) override {
        // off_t is signed, so a larger offset would turn into some other position in the cast
        // below.
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return fail("offset too large");
        if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail(std::strerror(errno));
        return {};
    }
    std::optional<std::uint64_t> size() override {
        struct stat st {};
        // Only a regular file has a length worth trusting as the end of its data; for a pipe or a
        // device the size stays unknown.
        if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
        return static_cast<std::uint64_t>(st.st_size);
    }

private:
    platform::fs::Fd fd_;
};

// Reads from bytes it does not own: they must outlive the source. Seeking past the end is accepted
// and shows up as an end of data at the next read.
class ViewSource : public Source {
public:
    explicit ViewSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        // Tested first because a seek may have put the position beyond the end, where the
        // subtraction below would wrap around.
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

// The owning variant: it keeps the vector and lets the base class read through a view of it.
class MemorySource final : public ViewSource {
public:
    explicit MemorySource(std::vector<std::uint8_t> bytes) : ViewSource({}), owned_(std::move(bytes)) {
        // The base class is constructed before owned_, so the view can only be set here, once the
        // bytes are in their final place.
        bytes_ = owned_;
    }

private:
    std::vector<std::uint8_t> owned_;
};

// ---------------------------------------------------------------------------------------------------------------
// Ogg CRC-32: polynomial 0x04C11DB7, not reflected, initial value 0, no final xor.

constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i << 24;
        // Each entry is what one leading byte leaves after eight shifts. For i = 1, seven shifts
        // bring 0x01000000 to 0x80000000, and the eighth pushes that bit out and leaves
        // 0x04C11DB7.
        for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : (r << 1);
        table[i] = r;
    }
    return table;
}
constexpr auto CRC_TABLE = make_crc_table();

// Takes the running value and returns the next, so one checksum can cover separate buffers:
// read_page feeds the header and then the body.
std::uint32_t crc_update(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) crc = (crc << 8) ^ CRC_TABLE[((crc >> 24) ^ p[i]) & 0xFF];
    return crc;
}

constexpr std::size_t OGG_BUFFER = 8192;
// The fixed part of a page header; the lacing values follow it, one byte for each segment.
constexpr std::size_t HEADER_BYTES = 27;

}  // namespace

std::unique_ptr<Source> file_source(platform::fs::Fd fd) { return std::make_unique<FileSource>(std::move(fd)); }
std::unique_ptr<Source> memory_source(std::vector<std::uint8_t> bytes) {
    return std::make_unique<MemorySource>(std::move(bytes));
}
std::unique_ptr<Source> view_source(std::span<const std::uint8_t> bytes) {
    return std::make_unique<ViewSource>(bytes);
}

// ---------------------------------------------------------------------------------------------------------------
// Ogg page reader

OggReader::OggReader(Source& source) : source_(source), buffer_(OGG_BUFFER) {}

// Copies exactly n bytes unless the source ends, when the count is smaller; a failed read is an
// error instead. Bytes left in buffer_ serve the next call, so the source usually stands further
// on than the reader.
std::expected<std::size_t, OggReader::Stop> OggReader::fill(std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        if (buffer_pos_ == buffer_end_) {
            auto r = source_.read(buffer_);
            if (!r) return std::unexpected(Stop::read_failed);
            if (*r == 0) break;
            buffer_pos_ = 0;
            buffer_end_ = *r;
        }
        const std::size_t k = std::min(n - got, buffer_end_ - buffer_pos_);
        std::memcpy(out + got, buffer_.data() + buffer_pos_, k);
        buffer_pos_ += k;
        got += k;
    }
    return got;
}

// Reads one whole page into page_, checks it and lists the packets that end on it in pending_;
// nullopt means success. An unfinished packet at the end of the page waits in carry_ for the next
// call.
std::optional<OggReader::Stop> OggReader::read_page() {
    std::uint8_t header[HEADER_BYTES + 255];
    auto got = fill(header, HEADER_BYTES);
    if (!got) return got.error();
    // No byte at all is a clean end between pages; a part of a header, just below, is a file cut
    // short.
    if (*got == 0) return Stop::end;
    if (*got < HEADER_BYTES) return Stop::truncated;
    if (std::memcmp(header, "OggS", 4) != 0) return Stop::not_a_page;
    // One byte, so at most 255 segments: the header array is sized for that, and a body cannot
    // exceed 255 * 255 = 65025 bytes.
    const std::size_t segments = header[26];
    got = fill(header + HEADER_BYTES, segments);
    if (!got) return got.error();
    if (*got < segments) return Stop::truncated;
    std::size_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) body += header[HEADER_BYTES + i];
    page_.resize(body);
    got = fill(page_.data(), body);
    if (!got) return got.error();
    if (*got < body) return Stop::truncated;

    // The checksum first: a damaged header is a damaged page, whatever its fields now say.
    const std::uint32_t stored = le32(header + 22);
    // The checksum was computed with its own four bytes set to zero, so they are cleared here
    // after the stored value has been taken out.
    std::memset(header + 22, 0, 4);
    std::uint32_t crc = crc_update(0, header, HEADER_BYTES + segments);
    crc = crc_update(crc, page_.data(), body);
    if (crc != stored) return Stop::checksum;

    if (header[4] != 0) return Stop::not_a_page;
    // Pages must be numbered without a gap; a lost, repeated or swapped page stops the reading
    // here even though its own checksum is right.
    if (le32(header + 18) != sequence_) return Stop::sequence;
    ++sequence_;

    const std::uint8_t flags = header[5];
    const bool continued = flags & 0x01, bos = flags & 0x02, eos = flags & 0x04;
    const std::uint32_t serial = le32(header + 14);
    // The page's flag must agree with what the previous page left open: a continuation with
    // nothing to continue, or an open packet that is not continued, is refused.
    if (continued != carrying_) return Stop::invalid;
    if (carrying_ && (serial != carry_serial_ || bos)) return Stop::invalid;

    // The entries point into page_ and joined_, which now hold or will hold new data. The data of
    // a packet from next() is therefore valid only until a later call reads another page.
    pending_.clear();
    next_pending_ = 0;
    page_granule_ = static_cast<std::int64_t>(le64(header + 6));
    page_serial_ = serial;
    page_eos_ = eos;

    std::size_t start = 0, pos = 0;
    bool first_on_page = true;
    for (std::size_t i = 0; i < segments; ++i) {
        // A value of 255 means the packet goes on, a smaller one ends it. So 255, 255, 10 is a
        // packet of 520 bytes, and 255, 0 is one of exactly 255.
        const std::uint8_t lacing = header[HEADER_BYTES + i];
        pos += lacing;
        const std::size_t so_far = (carrying_ ? carry_.size() : 0) + (pos - start);
        // Checked at every segment, before anything is added to carry_, so a packet spread over
        // many pages cannot grow beyond the limit.
        if (so_far > max_packet_) return Stop::invalid;
        if (lacing == 255) continue;
        if (carrying_) {
            // Only the first packet to end on a page can have begun on an earlier one, so a single
            // joined_ buffer is enough for each page.
            joined_.assign(carry_.begin(), carry_.end());
            joined_.insert(joined_.end(), page_.begin() + static_cast<std::ptrdiff_t>(start),
                           page_.begin() + static_cast<std::ptrdiff_t>(pos));
            pending_.push_back({0, joined_.size(), true, carry_first_, false});
            carrying_ = false;
            carry_.clear();
        } else {
            pending_.push_back({start, pos - start, false, bos && first_on_page, false});
        }
        first_on_page = false;
        start = pos;
    }
    if (start < pos || (segments > 0 && header[HEADER_BYTES + segments - 1] == 255)) {
        // The page ends inside a packet, which continues on the next page of this stream.
        if (eos) return Stop::invalid;
        // When a packet covers this whole page it is already being carried; its first-packet mark
        // and serial must stay those of the page where it began.
        if (!carrying_) {
            carrying_ = true;
            carry_first_ = bos && first_on_page;
            carry_serial_ = serial;
        }
        carry_.insert(carry_.end(), page_.begin() + static_cast<std::ptrdiff_t>(start), page_.end());
    }
    // The page's position belongs to the last packet that ends on it, and this mark tells
    // decode_ogg which packet to check against it.
    if (!pending_.empty()) pending_.back().last_of_page = true;
    return std::nullopt;
}

std::expected<OggReader::Packet, OggReader::Stop> OggReader::next() {
    // A loop, because a page may complete no packet: it can have no segments or lie wholly inside
    // a long one.
    while (next_pending_ == pending_.size()) {
        if (auto stop = read_page()) return std::unexpected(*stop);
    }
    const Pending& p = pending_[next_pending_++];
    Packet packet;
    packet.data = p.joined ? std::span<const std::uint8_t>(joined_).subspan(p.offset, p.size)
                           : std::span<const std::uint8_t>(page_).subspan(p.offset, p.size);
    packet.granule = page_granule_;
    packet.serial = page_serial_;
    packet.first = p.first;
    packet.last_of_page = p.last_of_page;
    packet.last_of_stream = p.last_of_page && page_eos_;
    return packet;
}

// Tells whether anything follows the pages read so far. When the buffer is empty it consumes a
// byte of the source to find out, so it suits only the very end of a stream.
std::expected<bool, OggReader::Stop> OggReader::at_end() {
    if (buffer_pos_ < buffer_end_) return false;
    std::uint8_t byte;
    auto r = source_.read({&byte, 1});
    if (!r) return std::unexpected(Stop::read_failed);
    return *r == 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Ogg Opus road

namespace {

constexpr std::size_t MAX_HEADER_PACKET = std::size_t{1} << 20;  // OpusTags may carry pictures; more is hostile
constexpr std::size_t MAX_AUDIO_PACKET = 65536;                   // legal Opus packets are far smaller
constexpr int OPUS_RATE = 16000;
constexpr int OPUS_MAX_FRAME = 1920;  // 120 ms at 16 kHz, the longest Opus packet

struct OpusDecoderDeleter {
    void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};

// Accepts a single Opus stream that fills the file: the identification packet, the tags packet,
// then audio until the page marked as last. Each page position is compared with the samples really
// decoded, so missing audio is noticed even when every page is intact.
Result<std::uint64_t> decode_ogg(Source& source, const Sink& sink) {
    OggReader reader(source);
    reader.limit(MAX_HEADER_PACKET);

    auto head = reader.next();
    if (!head) return refuse();
    const auto h = head->data;
    // Version 1, one or two channels and mapping family 0 are required, so one ordinary decoder
    // can handle the stream.
    if (!head->first || h.size() < 19 || std::memcmp(h.data(), "OpusHead", 8) != 0 || h[8] != 1 ||
        (h[9] != 1 && h[9] != 2) || h[18] != 0)
        return refuse();
    const std::uint32_t serial = head->serial;
    // The header counts at 48 kHz while the decoder here runs at 16 kHz, hence the division: a
    // pre-skip of 312 becomes 104 samples.
    const std::int64_t pre_skip = le16(h.data() + 10) / 3;
    // The field is signed and already in the unit that OPUS_SET_GAIN takes, so it is handed on
    // unconverted.
    const auto gain = static_cast<std::int16_t>(le16(h.data() + 16));

    auto tags = reader.next();
    if (!tags || tags->serial != serial || tags->data.size() < 8 ||
        std::memcmp(tags->data.data(), "OpusTags", 8) != 0)
        return refuse();
    // Lowered only now: the tags packet may be large, audio packets may not. The new limit applies
    // to pages read from here on.
    reader.limit(MAX_AUDIO_PACKET);

    int error = OPUS_OK;
    // Asked for one channel, libopus mixes a stereo stream down by itself.
    std::unique_ptr<OpusDecoder, OpusDecoderDeleter> decoder(opus_decoder_create(OPUS_RATE, 1, &error));
    if (error != OPUS_OK || !decoder) return refuse();
    if (opus_decoder_ctl(decoder.get(), OPUS_SET_GAIN(gain)) != OPUS_OK) return refuse();

    std::array<float, OPUS_MAX_FRAME> out{};
    std::int64_t decoded = 0;  // D: samples decoded before this packet
    std::int64_t offset = 0;   // granule of the stream's first sample, once known
    bool offset_known = false;
    std::uint64_t count = 0;
    for (;;) {
        auto packet = reader.next();
        if (!packet) return refuse();
        if (packet->serial != serial || packet->data.empty()) return refuse();
        // A page that completes a packet must carry a real position.
        if (packet->granule < 0) return refuse();
        const int n = opus_decode_float(decoder.get(), packet->data.data(),
                                        static_cast<opus_int32>(packet->data.size()), out.data(), OPUS_MAX_FRAME, 0);
        if (n < 0) return refuse();
        // Each packet carries the position of its page, again in 48 kHz units, so for all but the
        // last packet of a page it lies beyond the packet's own end.
        const std::int64_t g = packet->granule / 3;
        std::int64_t total = 0;  // T
        if (__builtin_add_overflow(decoded, std::int64_t{n}, &total)) return refuse();

        if (packet->last_of_page) {
            if (!offset_known) {
                // A stream may begin at a position other than zero. If the first page ends at g =
                // 48000 with 16000 samples decoded, the offset is 32000 and later pages are
                // measured from there.
                offset = g > total ? g - total : 0;
                offset_known = true;
            }
            std::int64_t low = 0, high = 0;
            if (__builtin_add_overflow(offset, decoded, &low) || __builtin_add_overflow(offset, total, &high))
                return refuse();
            // A page must end exactly where the decoded audio does. Only the last page of the
            // stream may claim less, and then the cut must fall inside its final packet.
            if (g < low || g > high || (!packet->last_of_stream && g != high)) return refuse();
        }

        // The pre-skip may span packets. With 1280 to drop and packets of 960, the first yields
        // nothing and the second starts at sample 320.
        const std::int64_t start = pre_skip > decoded ? pre_skip - decoded : 0;
        std::int64_t base = 0;
        if (__builtin_add_overflow(offset_known ? offset : 0, decoded, &base)) return refuse();
        // The clamp leaves a packet whole unless the final position falls inside it: with base
        // 32000, n = 320 and g = 32100, only 100 samples are kept.
        const std::int64_t end = std::clamp<std::int64_t>(g - base, 0, n);
        if (end > start) {
            const auto block = std::span<const float>(out).subspan(static_cast<std::size_t>(start),
                                                                    static_cast<std::size_t>(end - start));
            if (auto r = sink(block); !r) return std::unexpected(std::move(r.error()));
            count += block.size();
        }
        if (packet->last_of_stream) {
            // The stream must also be the end of the file; further bytes or a failed read refuse
            // the whole input.
            auto end_of_file = reader.at_end();
            if (!end_of_file || !*end_of_file) return refuse();
            break;
        }
        decoded = total;
    }
    return count;
}

// ---------------------------------------------------------------------------------------------------------------
// General road: FFmpeg over our own bytes

constexpr int AVIO_BUFFER = 65536;
// Bounds on the sample rate the general road accepts; a file outside them is refused before any
// audio is decoded.
constexpr int MIN_RATE = 8000, MAX_RATE = 192000;

// What the callbacks share with decode_general. pos mirrors the source's own position, so the
// source must stand at 0 when this is built, and only the callbacks may move it afterwards.
struct Io {
    Source* source;
    std::uint64_t pos = 0;
    std::optional<std::uint64_t> size;
    bool failed = false;  // a read or seek of the source failed: whatever FFmpeg makes of it, refuse
};

// FFmpeg's callbacks: nothing may unwind through its frames, so a throwing source is a failed read.
int io_read(void* opaque, std::uint8_t* buf, int size) noexcept {
    auto* io = static_cast<Io*>(opaque);
    Result<std::size_t> r = fail("");
    try {
        r = io->source->read({buf, static_cast<std::size_t>(size)});
    } catch (...) {
        r = fail("");
    }
    if (!r) {
        io->failed = true;
        return AVERROR(EIO);
    }
    // A source reports its end as zero bytes, while FFmpeg expects an error code of its own for
    // that.
    if (*r == 0) return AVERROR_EOF;
    io->pos += *r;
    return static_cast<int>(*r);
}

std::int64_t io_seek(void* opaque, std::int64_t offset, int whence) noexcept {
    auto* io = static_cast<Io*>(opaque);
    // The force flag may be combined with the mode and has to be removed before the comparisons.
    whence &= ~AVSEEK_FORCE;
    // This mode asks for the length and must not move the source.
    if (whence == AVSEEK_SIZE) return io->size ? static_cast<std::int64_t>(*io->size) : AVERROR(ENOSYS);
    std::int64_t base = 0;
    if (whence == SEEK_SET) base = 0;
    else if (whence == SEEK_CUR) base = static_cast<std::int64_t>(io->pos);
    else if (whence == SEEK_END && io->size) base = static_cast<std::int64_t>(*io->size);
    else return AVERROR(EINVAL);
    std::int64_t target = 0;
    // A target outside the range is only a bad request by the demuxer, so failed stays unset; a
    // source that cannot seek sets it below.
    if (__builtin_add_overflow(base, offset, &target) || target < 0) return AVERROR(EINVAL);
    bool moved = false;
    try {
        moved = static_cast<bool>(io->source->seek(static_cast<std::uint64_t>(target)));
    } catch (...) {
    }
    if (!moved) {
        io->failed = true;
        return AVERROR(EIO);
    }
    io->pos = static_cast<std::uint64_t>(target);
    return target;
}

struct AvioDeleter {
    void operator()(AVIOContext* c) const {
        // FFmpeg may have replaced the buffer given at creation, so the one the context holds now
        // is freed; freeing the context does not release it.
        av_freep(&c->buffer);
        avio_context_free(&c);
    }
};
// With custom I/O, closing the input leaves the AVIOContext alone, so that has its own owner,
// which must outlive this one.
struct FormatDeleter {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Format = std::unique_ptr<AVFormatContext, FormatDeleter>;

void quiet_ffmpeg() {
    // The log level belongs to the whole process, so setting it once is enough.
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// FLAC or Ogg named .wav must not reach their demuxers: only the three containers of the formats we read.
Result<Format> open_demuxer(AVIOContext* avio, AVDictionary** options) {
    AVFormatContext* fc = avformat_alloc_context();
    if (!fc) return refuse();
    fc->pb = avio;
    fc->flags |= AVFMT_FLAG_CUSTOM_IO;
    // FFmpeg frees this string together with the context, so it must come from FFmpeg's allocator.
    fc->format_whitelist = av_strdup("wav,mp3,mov");
    if (!fc->format_whitelist) {
        avformat_free_context(fc);
        return refuse();
    }
    if (avformat_open_input(&fc, "", nullptr, options) < 0) return refuse();  // frees fc
    return Format(fc);
}

// The size of a RIFF WAV's data chunk as declared, read by hand: FFmpeg's wav demuxer clamps it to the file, so a
// WAV cut short would otherwise pass. Nothing when unknown (0 or 0xFFFFFFFF: a stream written without a length).
std::optional<std::uint64_t> wav_data_size(Source& source) {
    // Loops over short reads; false when the source ends or fails before n bytes. The walk leaves
    // the source anywhere, so the caller has to seek before further use.
    auto read_exact = [&](std::uint8_t* out, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            auto r = source.read({out + got, n - got});
            if (!r || *r == 0) return false;
            got += *r;
        }
        return true;
    };
    std::uint8_t riff[12];
    if (!source.seek(0) || !read_exact(riff, 12) || std::memcmp(riff + 8, "WAVE", 4) != 0) return std::nullopt;
    const bool big_endian = std::memcmp(riff, "RIFX", 4) == 0;
    const bool sixty_four = std::memcmp(riff, "RF64", 4) == 0 || std::memcmp(riff, "BW64", 4) == 0;
    if (!big_endian && !sixty_four && std::memcmp(riff, "RIFF", 4) != 0) return std::nullopt;
    std::optional<std::uint64_t> ds64_data;
    std::uint64_t pos = 12;
    // The limit keeps a file made of countless tiny chunks from holding up the walk.
    for (int chunks = 0; chunks < 4096; ++chunks) {
        std::uint8_t chunk[8];
        if (!source.seek(pos) || !read_exact(chunk, 8)) return std::nullopt;
        const std::uint32_t size = big_endian ? be32(chunk + 4) : le32(chunk + 4);
        if (std::memcmp(chunk, "ds64", 4) == 0 && size >= 16) {
            std::uint8_t body[16];
            if (!read_exact(body, 16)) return std::nullopt;
            // Its first eight bytes are the size of the whole file, the next eight that of the
            // data chunk, which does not fit the ordinary 32-bit field.
            ds64_data = le64(body + 8);
        }
        if (std::memcmp(chunk, "data", 4) == 0) {
            if (sixty_four && size == 0xFFFFFFFFu) return ds64_data;
            if (size == 0 || size == 0xFFFFFFFFu) return std::nullopt;
            return size;
        }
        // A chunk of odd size is followed by a padding byte: one of 5 bytes takes 8 + 5 + 1 = 14.
        // The sum is done in 64 bits, so a huge size cannot wrap round to an earlier chunk.
        pos += 8 + std::uint64_t{size} + (size & 1);
    }
    return std::nullopt;
}

// Adds n samples (every stride-th from p) into out, converted to float; the first channel assigns. False when a
// converted sample is not finite. The cheap cost model of -O2 leaves these loops scalar, and they are a tenth of
// the decoding time.
template <class T, class Convert>
[[gnu::optimize("vect-cost-model=dynamic")]] bool add_channel(const T* __restrict p, int stride, int n, bool assign,
                                                             Convert convert, float* __restrict out) {
    // A float is not finite when its exponent bits are all ones: the smallest exponent-xor-ones is 0 then. An
    // integer reduction, so the loop still vectorises.
    constexpr std::uint32_t EXPONENT = 0x7F800000u;
    // Starts non-zero and is lowered only for floating-point samples, so integer formats always
    // pass. For 1.0 the term is 0x40000000, for infinity or NaN it is 0.
    std::uint32_t lowest = EXPONENT;
    // Plain loops: a lambda here would be compiled without this function's options.
    if (stride == 1 && assign) {
        for (int i = 0; i < n; ++i) {
            const float x = convert(p[i]);
            if constexpr (std::is_floating_point_v<T>)
                lowest = std::min(lowest, (std::bit_cast<std::uint32_t>(x) & EXPONENT) ^ EXPONENT);
            out[i] = x;
        }
    } else if (stride == 1) {
        for (int i = 0; i < n; ++i) {
            const float x = convert(p[i]);
            if constexpr (std::is_floating_point_v<T>)
                lowest = std::min(lowest, (std::bit_cast<std::uint32_t>(x) & EXPONENT) ^ EXPONENT);
            out[i] += x;
        }
    } else {
        for (int i = 0; i < n; ++i) {
            const float x = convert(p[static_cast<std::ptrdiff_t>(i) * stride]);
            if constexpr (std::is_floating_point_v<T>)
                lowest = std::min(lowest, (std::bit_cast<std::uint32_t>(x) & EXPONENT) ^ EXPONENT);
            out[i] = assign ? x : out[i] + x;
        }
    }
    return lowest != 0;
}

// Finds where a channel's samples lie. Planar frames have a plane for each channel; interleaved
// ones keep all in the first, so for stereo with begin 10 the second channel starts at index 21.
// Channel 0 assigns, which overwrites what the reused output buffer held before.
template <class T, class Convert>
bool add_channel(const AVFrame* frame, int c, int channels, int begin, int end, bool planar, Convert convert,
                 float* out) {
    const T* data = reinterpret_cast<const T*>(frame->extended_data[planar ? c : 0]);
    const T* p = data + (planar ? begin : begin * channels + c);
    return add_channel(p, planar ? 1 : channels, end - begin, c == 0, convert, out);
}

[[gnu::optimize("vect-cost-model=dynamic")]] void divide(float* __restrict out, int n, float by) {
    for (int i = 0; i < n; ++i) out[i] /= by;
}

// Frames [begin, end) of a decoded block as mono float: the channels' samples added in channel order, divided by
// the channel count. False on a sample format we do not know or a sample that is not finite.
bool mix_down(const AVFrame* frame, int channels, int begin, int end, float* out) {
    const auto fmt = static_cast<AVSampleFormat>(frame->format);
    const bool planar = av_sample_fmt_is_planar(fmt);
    for (int c = 0; c < channels; ++c) {
        bool ok = false;
        switch (av_get_packed_sample_fmt(fmt)) {
            case AV_SAMPLE_FMT_U8:
                ok = add_channel<std::uint8_t>(frame, c, channels, begin, end, planar,
                                               [](std::uint8_t x) { return (static_cast<float>(x) - 128.0f) / 128.0f; }, out);
                break;
            case AV_SAMPLE_FMT_S16:
                ok = add_channel<std::int16_t>(frame, c, channels, begin, end, planar,
                                               [](std::int16_t x) { return static_cast<float>(x) / 32768.0f; }, out);
                break;
            case AV_SAMPLE_FMT_S32:
                ok = add_channel<std::int32_t>(
                    frame, c, channels, begin, end, planar,
                    [](std::int32_t x) { return static_cast<float>(static_cast<double>(x) / 2147483648.0); }, out);
                break;
            case AV_SAMPLE_FMT_S64:
                ok = add_channel<std::int64_t>(
                    frame, c, channels, begin, end, planar,
                    [](std::int64_t x) { return static_cast<float>(static_cast<double>(x) / 9223372036854775808.0); },
                    out);
                break;
            case AV_SAMPLE_FMT_FLT:
                ok = add_channel<float>(frame, c, channels, begin, end, planar, [](float x) { return x; }, out);
                break;
            case AV_SAMPLE_FMT_DBL:
                ok = add_channel<double>(frame, c, channels, begin, end, planar,
                                         [](double x) { return static_cast<float>(x); }, out);
                break;
            default: return false;
        }
        if (!ok) return false;
    }
    // Dividing after the sum gives the average, so integer full-scale input stays within -1 to 1
    // whatever the number of channels.
    if (channels > 1) divide(out, end - begin, static_cast<float>(channels));
    return true;
}

// Planar variants are folded into their packed form first. The list has to match the switch in
// mix_down: a new format needs both.
bool known_format(int format) {
    switch (av_get_packed_sample_fmt(static_cast<AVSampleFormat>(format))) {
        case AV_SAMPLE_FMT_U8:
        case AV_SAMPLE_FMT_S16:
        case AV_SAMPLE_FMT_S32:
        case AV_SAMPLE_FMT_S64:
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_DBL: return true;
        default: return false;
    }
}

// Tells uncompressed WAV data, where the byte count gives the frame count directly, from
// compressed data, where a block holds many frames.
bool is_pcm(AVCodecID id) {
    const AVCodecDescriptor* d = avcodec_descriptor_get(id);
    return d && std::string_view(d->name).starts_with("pcm_");
}

// Hands blocks on, through the resampler when the rate is not 16 kHz.
class Output {
public:
    Output(const Sink& sink, std::optional<platform::sherpa::Resampler> resampler)
        : sink_(sink), resampler_(std::move(resampler)) {}
    Result<void> put(std::span<const float> block, bool flush) {
        // Without a resampler nothing is held back, so the final flush has nothing to deliver.
        if (!resampler_) return hand(block);
        const std::vector<float> out = resampler_->resample(block, flush);
        return hand(out);
    }
    std::uint64_t count() const { return count_; }

private:
    Result<void> hand(std::span<const float> block) {
        // The resampler may have nothing ready yet, and the final flush may be empty; the sink is
        // not called for that.
        if (block.empty()) return {};
        if (auto r = sink_(block); !r) return r;
        // Counted only after the sink has accepted the block, and after resampling, so the total
        // is in 16 kHz samples.
        count_ += block.size();
        return {};
    }
    const Sink& sink_;
    std::optional<platform::sherpa::Resampler> resampler_;
    std::uint64_t count_ = 0;
};

}  // namespace

// Converts a tick count to seconds, or nothing when the count or its time base is missing, or when
// a value is out of range. 2500 ticks of 1/1000 give 2 whole seconds and 500000000 nanoseconds, so
// 2.5.
std::optional<double> seconds(std::optional<std::int64_t> ticks, std::optional<std::pair<std::int64_t, std::int64_t>> base) {
    if (!ticks || !base) return std::nullopt;
    const auto [num, den] = *base;
    if (num <= 0 || den <= 0 || *ticks < 0) return std::nullopt;
    // The product of two 64-bit values always fits in 128 bits, so no duration can overflow here.
    const __int128 product = static_cast<__int128>(*ticks) * num;
    const __int128 whole = product / den;
    if (whole > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
    const __int128 nanos = (product % den) * 1000000000 / den;
    return static_cast<double>(static_cast<std::int64_t>(whole)) + static_cast<double>(nanos) / 1e9;
}

namespace {

// Reads WAV, MP3 and MP4-type files. It opens the demuxer and decoder, works out how many frames
// the track declares, decodes everything while trimming the encoder's padding, and at the end
// refuses a file that delivered less than declared.
Result<std::uint64_t> decode_general(Source& source, const Sink& sink) {
    quiet_ffmpeg();
    // Done before FFmpeg takes over, as the walk moves the source; any file that is not a WAV
    // gives nothing here.
    const std::optional<std::uint64_t> wav_data = wav_data_size(source);
    if (!source.seek(0)) return refuse();

    Io io{&source, 0, source.size(), false};
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(AVIO_BUFFER));
    if (!buffer) return refuse();
    std::unique_ptr<AVIOContext, AvioDeleter> avio(
        avio_alloc_context(buffer, AVIO_BUFFER, 0, &io, io_read, nullptr, io_seek));
    if (!avio) {
        // Until a context exists the buffer has no owner and must be freed by hand.
        av_free(buffer);
        return refuse();
    }

    // Edit lists are not applied: the presentation and the track are compared instead.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "ignore_editlist", "1", 0);
    auto opened = open_demuxer(avio.get(), &options);
    // FFmpeg leaves the options it did not use in the dictionary, which stays ours to free whether
    // the opening worked or not.
    av_dict_free(&options);
    if (!opened) return std::unexpected(opened.error());
    Format fc = std::move(*opened);
    // FFmpeg may treat a failed read as a mere end of data and still succeed, so the flag is asked
    // as well.
    if (avformat_find_stream_info(fc.get(), nullptr) < 0 || io.failed) return refuse();

    const int index = av_find_best_stream(fc.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) return refuse();
    AVStream* stream = fc->streams[index];
    const AVCodecParameters* par = stream->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_AUDIO || par->codec_id == AV_CODEC_ID_NONE) return refuse();
    // Other streams, such as a cover picture, are not wanted; the read loop still skips foreign
    // packets in case some come through.
    for (unsigned i = 0; i < fc->nb_streams; ++i)
        if (static_cast<int>(i) != index) fc->streams[i]->discard = AVDISCARD_ALL;

    const std::string_view container = fc->iformat->name;
    const bool is_wav = container == "wav", is_mp3_stream = container == "mp3";
    const bool is_mov = container.starts_with("mov");

    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) return refuse();
    std::unique_ptr<AVCodecContext, CodecDeleter> ctx(avcodec_alloc_context3(codec));
    if (!ctx || avcodec_parameters_to_context(ctx.get(), par) < 0) return refuse();
    // Trimming by hand: the frames' untrimmed lengths are what the container's total counts.
    ctx->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
    ctx->pkt_timebase = stream->time_base;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return refuse();

    const int rate = ctx->sample_rate;
    if (rate < MIN_RATE || rate > MAX_RATE) return refuse();

    if (is_mov) {
        const auto presentation =
            seconds(fc->duration == AV_NOPTS_VALUE ? std::nullopt : std::optional<std::int64_t>(fc->duration),
                    std::pair<std::int64_t, std::int64_t>{1, AV_TIME_BASE});
        const auto media =
            seconds(stream->duration == AV_NOPTS_VALUE ? std::nullopt : std::optional<std::int64_t>(stream->duration),
                    std::pair<std::int64_t, std::int64_t>{stream->time_base.num, stream->time_base.den});
        // Without both lengths the comparison cannot be made, so such a file is refused rather
        // than passed unchecked.
        if (!presentation || !media) return refuse();
        // The allowed difference depends on the rate: at 44100 Hz it is 3136 / 44100 + 0.002,
        // about 0.073 s. Beyond it the file plays a different length than its track holds.
        if (std::fabs(*presentation - *media) > 3136.0 / rate + 0.002) return fail(std::string(M4A_EDITED));
    }

    // The total number of frames the track declares, when it does.
    std::optional<std::int64_t> declared;
    if (is_wav && is_pcm(par->codec_id)) {
        // One block is one sample of every channel: 176400 bytes with a block of 4 declare 44100
        // frames.
        if (wav_data && par->block_align > 0) declared = static_cast<std::int64_t>(*wav_data / par->block_align);
    } else if (stream->duration != AV_NOPTS_VALUE && stream->duration >= 0 &&
               fc->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
        // Brought to frames at the decoder's rate. A length FFmpeg only estimated from the bit
        // rate is excluded above, as it would refuse intact files.
        declared = av_rescale_q(stream->duration, stream->time_base, AVRational{1, rate});
    }

    std::optional<platform::sherpa::Resampler> resampler;
    if (rate != OPUS_RATE) {
        resampler.emplace(rate, OPUS_RATE);
        if (!resampler->valid()) return refuse();
    }
    Output output(sink, std::move(resampler));

    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    if (!packet || !frame) return refuse();

    // The sizes of all audio packets added up; the MP3 check at the end uses it as the distance to
    // the last delivered frame.
    std::int64_t bytes = 0;   // B
    std::int64_t frames = 0;  // F, before trimming
    // Leading samples still to be dropped, which may exceed one frame: with 1105 to skip and
    // frames of 576, the first frame goes entirely and the second loses 529.
    std::int64_t skip_pending = 0;
    bool padding_known = false;  // some packet carries the encoder's delay and padding
    std::vector<float> mono;

    // Takes every frame the decoder has ready, trims and mixes it and passes it to the output.
    // True means the decoder wants more input.
    auto take_frames = [&]() -> Result<bool> {  // false once the decoder is drained
        for (;;) {
            const int rc = avcodec_receive_frame(ctx.get(), frame.get());
            if (rc == AVERROR(EAGAIN)) return true;
            if (rc == AVERROR_EOF) return false;
            if (rc < 0) return refuse();
            const int channels = frame->ch_layout.nb_channels;
            const int n = frame->nb_samples;
            // The resampler and the declared length were set up for the opening rate, so a change
            // in mid-stream is refused.
            if (channels < 1 || frame->sample_rate != rate || n < 0 || !known_format(frame->format)) {
                av_frame_unref(frame.get());
                return refuse();
            }
            // Counted before trimming, because the declared length includes the samples that are
            // trimmed away.
            frames += n;
            int begin = 0, end = n;
            if (const AVFrameSideData* side = av_frame_get_side_data(frame.get(), AV_FRAME_DATA_SKIP_SAMPLES);
                side && side->size >= 10) {
                // The side data starts with two little-endian 32-bit counts: samples to drop at
                // the front, then samples to drop at the end.
                skip_pending += AV_RL32(side->data);
                const std::int64_t discard = AV_RL32(side->data + 4);
                begin = static_cast<int>(std::min<std::int64_t>(skip_pending, n));
                skip_pending -= begin;
                // Limited to what is left after the front cut, so end never falls below begin.
                // With n = 1152, begin 0 and a discard of 700, end is 452.
                end = n - static_cast<int>(std::min<std::int64_t>(discard, n - begin));
            } else if (skip_pending > 0) {
                begin = static_cast<int>(std::min<std::int64_t>(skip_pending, n));
                skip_pending -= begin;
            }
            // A frame marked for discarding gives no sound but has already been counted in frames.
            if (frame->flags & AV_FRAME_FLAG_DISCARD) end = begin;
            mono.resize(static_cast<std::size_t>(end - begin));
            if (!mix_down(frame.get(), channels, begin, end, mono.data())) {
                av_frame_unref(frame.get());
                return refuse();
            }
            av_frame_unref(frame.get());
            if (auto r = output.put(mono, false); !r) return std::unexpected(std::move(r.error()));
        }
    };

    for (;;) {
        const int rc = av_read_frame(fc.get(), packet.get());
        if (rc == AVERROR_EOF) break;
        if (rc < 0 || io.failed) return refuse();
        if (packet->stream_index != index) {
            av_packet_unref(packet.get());
            continue;
        }
        if (av_packet_get_side_data(packet.get(), AV_PKT_DATA_SKIP_SAMPLES, nullptr)) padding_known = true;
        bytes += packet->size;
        int sent = avcodec_send_packet(ctx.get(), packet.get());
        // The decoder accepts no packet while finished frames wait in it. They are taken out and
        // the same packet is sent again; a second refusal counts as an error.
        if (sent == AVERROR(EAGAIN)) {
            auto more = take_frames();
            if (!more) {
                av_packet_unref(packet.get());
                return std::unexpected(std::move(more.error()));
            }
            sent = avcodec_send_packet(ctx.get(), packet.get());
        }
        av_packet_unref(packet.get());
        if (sent < 0) return refuse();
        if (auto more = take_frames(); !more) return std::unexpected(std::move(more.error()));
    }
    // A failed read can look like the ordinary end of the file to the loop above, so it is ruled
    // out before the end is believed.
    if (io.failed) return refuse();
    // A null packet tells the decoder that the input is over, and it then gives up the frames it
    // was still holding.
    if (avcodec_send_packet(ctx.get(), nullptr) < 0) return refuse();
    for (;;) {
        auto more = take_frames();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
    }

    const bool loose_mp3 = par->codec_id == AV_CODEC_ID_MP3 && !padding_known;
    // Fewer frames than declared means a cut file; more are accepted. An MP3 without padding data
    // is left out, and is tested by its bytes instead.
    if (!loose_mp3 && declared && frames < *declared) return refuse();
    // When the packets add up to the whole file, nothing can lie behind them and the look is
    // unnecessary; an unknown size always leads to it.
    if (loose_mp3 && is_mp3_stream && !(io.size && *io.size == static_cast<std::uint64_t>(bytes))) {
        // Look behind the last frame delivered: a frame sync there means the demuxer gave up early.
        if (avio_seek(avio.get(), 0, SEEK_SET) < 0) return refuse();
        // Opened afresh on the same I/O context to find where the audio begins. This moves the
        // position under fc, which must not be read from again.
        auto probe = open_demuxer(avio.get(), nullptr);
        if (!probe) return std::unexpected(probe.error());
        AVIOContext* pb = (*probe)->pb;
        if (avio_seek(pb, bytes, SEEK_CUR) < 0) return refuse();
        std::uint8_t tail[2];
        const int got = avio_read(pb, tail, 2);
        if (io.failed || (got < 0 && got != AVERROR_EOF)) return refuse();
        // A frame starts with eleven set bits, so 0xFF and then at least 0xE0. A lone 0xFF as the
        // very last byte counts too, while a tag starting with letters passes.
        if (got >= 1 && tail[0] == 0xFF && (got == 1 || tail[1] >= 0xE0)) return refuse();
    }
    // The resampler's remaining samples are released last, only once the file has passed every
    // check.
    if (auto r = output.put({}, true); !r) return std::unexpected(std::move(r.error()));
    return output.count();
}

}  // namespace

// Takes over the source, which must stand at its start, and picks the road by content, not by file
// name. The sink runs inside this call, and an error from it ends the decoding and comes back with
// its own text.
Result<std::uint64_t> decode(std::unique_ptr<Source> source, const Sink& sink) {
    if (!source) return refuse();
    std::uint8_t magic[4];
    std::size_t got = 0;
    // A source may give fewer bytes than asked for; an input shorter than four bytes is refused.
    while (got < 4) {
        auto r = source->read({magic + got, 4 - got});
        if (!r) return refuse();
        if (*r == 0) return refuse();
        got += *r;
    }
    // Both roads expect to read from the first byte, including the four just looked at.
    if (!source->seek(0)) return refuse();
    auto result = std::memcmp(magic, "OggS", 4) == 0 ? decode_ogg(*source, sink) : decode_general(*source, sink);
    // Input that decodes to no samples is an error as well, so a successful result is always at
    // least 1.
    if (result && *result == 0) return refuse();
    return result;
}

}  // namespace velto::audio::decode
