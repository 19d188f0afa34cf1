#pragma once
// The one audio reader of the program: one file (opened, or bytes in memory) becomes mono 16 kHz float blocks
// handed to a sink. Ogg Opus goes through our own page reader and libopus; WAV, MP3 and M4A/AAC through FFmpeg.
// Strict on both roads: a file that is cut short, damaged, or would only partly play is refused as a whole.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs.hpp"
#include "result.hpp"

namespace velto::audio::decode {

// Every kind of unreadable, damaged or unsupported input.
inline constexpr std::string_view UNDECODABLE = "无法解码音频，请检查文件是否完整，或使用 WAV、MP3、M4A 或 Ogg Opus。";
// An M4A whose declared presentation is shorter or longer than its audio track (an edit list).
inline constexpr std::string_view M4A_EDITED = "此 M4A 的播放时长与原始音轨不符。请将剪辑结果重新导出为 WAV 后导入。";

// A readable, seekable byte source. Failures may carry any text: the decoder answers its own message.
class Source {
public:
    virtual ~Source() = default;
    // Up to buffer.size() bytes from the current position; 0 only at the end.
    virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
    // To an absolute offset from the start (beyond the end is allowed; reads there give 0).
    virtual Result<void> seek(std::uint64_t offset) = 0;
    // The byte length, when known.
    virtual std::optional<std::uint64_t> size() = 0;
};

// An opened file; the descriptor is closed when the source goes.
std::unique_ptr<Source> file_source(platform::fs::Fd fd);
// Bytes owned by the source.
std::unique_ptr<Source> memory_source(std::vector<std::uint8_t> bytes);
// Bytes that outlive the source (an embedded clip).
std::unique_ptr<Source> view_source(std::span<const std::uint8_t> bytes);

// Receives each non-empty block of mono 16 kHz samples; a message stops decoding and becomes its result.
using Sink = std::function<Result<void>(std::span<const float>)>;

// Decodes the whole source into the sink and answers the number of samples handed over (at least 1), UNDECODABLE,
// M4A_EDITED, or the sink's message unchanged. Blocks handed over before a failure stay handed over. The source
// is released on return.
Result<std::uint64_t> decode(std::unique_ptr<Source> source, const Sink& sink);

// A duration of `ticks` in a time base of numerator/denominator seconds, computed exactly in integers (whole
// seconds and nanoseconds) before conversion; nothing when a part is missing, the numerator is 0 or the result
// does not fit.
std::optional<double> seconds(std::optional<std::int64_t> ticks,
                              std::optional<std::pair<std::int64_t, std::int64_t>> base);

// Ogg pages (RFC 3533) read strictly from a source through an 8 KiB buffer, joined into packets: the one page
// reader of the program. Pages must be numbered 0, 1, 2, ... across the file and carry a valid checksum; the
// decoder refuses a file at any stop but the end. The salvage of interrupted recordings reads parts with it too,
// and takes the end, a torn page, a damaged page and (past the header packets) bytes that are no page or a page
// out of sequence as where the recording stops.
class OggReader {
public:
    enum class Stop {
        end,          // the file ended where a page would begin
        truncated,    // the file ended inside a page
        checksum,     // a page's checksum does not match
        not_a_page,   // no capture pattern, or a stream structure version other than 0
        sequence,     // a page numbered other than the next one: one is missing, repeated or moved
        invalid,      // broken packet structure or a packet too long
        read_failed,  // the source failed
    };
    struct Packet {
        std::span<const std::uint8_t> data;  // valid until the next call of next()
        std::int64_t granule = 0;            // of the page on which the packet ends; signed, as written
        std::uint32_t serial = 0;
        bool first = false;           // first packet of its logical stream
        bool last_of_page = false;    // the last packet that ends on its page: the granule is its own end
        bool last_of_stream = false;  // the last packet of an end-of-stream page
    };

    explicit OggReader(Source& source);
    OggReader(const OggReader&) = delete;
    OggReader& operator=(const OggReader&) = delete;

    // The longest packet accepted from now on (a longer one is invalid); 1 MiB until changed.
    void limit(std::size_t max_packet) { max_packet_ = max_packet; }
    std::expected<Packet, Stop> next();
    // True when the source has no byte left behind the pages read so far.
    std::expected<bool, Stop> at_end();

private:
    struct Pending {
        std::size_t offset, size;  // in page_, or in joined_ when joined
        bool joined, first, last_of_page;
    };
    std::expected<std::size_t, Stop> fill(std::uint8_t* out, std::size_t n);
    std::optional<Stop> read_page();

    Source& source_;
    std::vector<std::uint8_t> buffer_;
    std::size_t buffer_pos_ = 0, buffer_end_ = 0;
    std::uint32_t sequence_ = 0;
    std::size_t max_packet_ = std::size_t{1} << 20;
    std::vector<std::uint8_t> page_;    // the current page's body
    std::vector<std::uint8_t> carry_;   // the start of a packet continued on a later page
    std::vector<std::uint8_t> joined_;  // a continued packet once complete
    std::vector<Pending> pending_;      // complete packets of the current page, in order
    std::size_t next_pending_ = 0;
    std::int64_t page_granule_ = 0;
    std::uint32_t page_serial_ = 0;
    bool page_eos_ = false;
    bool carrying_ = false;
    bool carry_first_ = false;
    std::uint32_t carry_serial_ = 0;
};

}  // namespace velto::audio::decode
