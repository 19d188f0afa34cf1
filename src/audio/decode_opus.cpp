// The Ogg Opus road: our page reader and libopus, at 16 kHz mono from the start.
#include "audio/decode.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <opus.h>

#include "audio/decode_internal.hpp"

namespace velto::audio::decode {

namespace {

constexpr std::size_t MAX_HEADER_PACKET = std::size_t{1} << 20;  // OpusTags may carry pictures; more is hostile
constexpr std::size_t MAX_AUDIO_PACKET = 65536;                  // legal Opus packets are far smaller
constexpr int OPUS_MAX_FRAME = 1920;                             // 120 ms at 16 kHz, the longest Opus packet

struct OpusDecoderDeleter {
    void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};

}  // namespace

Result<std::uint64_t> decode_ogg(Source& source, const Sink& sink) {
    OggReader reader(source);
    // Set before the first read because next() is called under whichever limit is current. The two
    // header packets get this larger one, and audio packets the smaller one below.
    reader.limit(MAX_HEADER_PACKET);

    auto head = reader.next();
    if (!head) return refuse();
    const auto h = head->data;
    // The size test comes first so that the fixed offsets up to byte 18 can be read. Only version
    // 1, one or two channels and mapping family 0 pass, which a single plain Opus decoder can
    // handle.
    if (!head->first || h.size() < 19 || std::memcmp(h.data(), "OpusHead", 8) != 0 || h[8] != 1 ||
        (h[9] != 1 && h[9] != 2) || h[18] != 0)
        return refuse();
    const std::uint32_t serial = head->serial;
    // Pre-skip and granule positions count at 48 kHz whatever the decoding rate, so dividing by 3
    // gives 16 kHz samples: 312 becomes 104.
    const std::int64_t pre_skip = le16(h.data() + 10) / 3;
    const auto gain = static_cast<std::int16_t>(le16(h.data() + 16));

    auto tags = reader.next();
    if (!tags || tags->serial != serial || tags->data.size() < 8 || std::memcmp(tags->data.data(), "OpusTags", 8) != 0)
        return refuse();
    reader.limit(MAX_AUDIO_PACKET);

    int error = OPUS_OK;
    // One output channel makes libopus mix a stereo stream down itself.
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
        // The only successful way out is the end-of-stream packet below, so a file that breaks off
        // earlier is refused even though the sink already has samples from it.
        if (!packet) return refuse();
        if (packet->serial != serial || packet->data.empty()) return refuse();
        // A page that completes a packet must carry a real position.
        if (packet->granule < 0) return refuse();
        const int n = opus_decode_float(decoder.get(), packet->data.data(),
                                        static_cast<opus_int32>(packet->data.size()), out.data(), OPUS_MAX_FRAME, 0);
        if (n < 0) return refuse();
        const std::int64_t g = packet->granule / 3;
        std::int64_t total = 0;  // T
        if (__builtin_add_overflow(decoded, std::int64_t{n}, &total)) return refuse();

        if (packet->last_of_page) {
            if (!offset_known) {
                // A stream may begin at a position above zero, as a cut from a live one does. If
                // the first page ends at 16960 and 960 samples are decoded, the offset is 16000.
                offset = g > total ? g - total : 0;
                offset_known = true;
            }
            std::int64_t low = 0, high = 0;
            if (__builtin_add_overflow(offset, decoded, &low) || __builtin_add_overflow(offset, total, &high))
                return refuse();
            // Pages before the last must end exactly at the decoded total. The last may end inside
            // its final packet, which is how Ogg Opus trims the tail.
            if (g < low || g > high || (!packet->last_of_stream && g != high)) return refuse();
        }

        // Pre-skip can span packets: with 1280 to drop and packets of 960, the first yields
        // nothing and the second starts at 320.
        const std::int64_t start = pre_skip > decoded ? pre_skip - decoded : 0;
        std::int64_t base = 0;
        if (__builtin_add_overflow(offset_known ? offset : 0, decoded, &base)) return refuse();
        // With base 3200, n 320 and g 3400, only the first 200 samples are kept.
        const std::int64_t end = std::clamp<std::int64_t>(g - base, 0, n);
        if (end > start) {
            const auto block = std::span<const float>(out).subspan(static_cast<std::size_t>(start),
                                                                   static_cast<std::size_t>(end - start));
            // The block views `out`, which the next packet overwrites, so a sink must copy what it
            // keeps.
            VELTO_TRY_VOID(sink(block));
            count += block.size();
        }
        if (packet->last_of_stream) {
            // Anything after the end of the stream, such as a second chained stream, is refused.
            auto end_of_file = reader.at_end();
            if (!end_of_file || !*end_of_file) return refuse();
            break;
        }
        decoded = total;
    }
    return count;
}

}  // namespace velto::audio::decode
