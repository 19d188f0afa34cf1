/*
 * Builds Ogg Opus streams in memory, alters single pages of them where a test needs damage, and
 * runs the decoder over the result. encode_part yields a list of packets, write_ogg packs them
 * into pages, edit_page rewrites one page found through pages, and collect decodes the bytes and
 * keeps both outcome and samples. collect and edit_page take their bytes by value, so one stream
 * can be reused for several cases. FailingSource replaces the in-memory source when the read
 * itself has to fail.
 */
#pragma once
// Test-side helpers for the decoder: an Ogg writer and page editor on libogg (independent of the reader under
// test), Opus parts laid out like the program's recordings, and a collecting sink.
#include <ogg/ogg.h>
#include <opus.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/decode.hpp"

namespace velto::audio::decode::test {

using Bytes = std::vector<std::uint8_t>;

// samples keeps whatever the sink received, even when result is an error.
struct Decoded {
    Result<std::uint64_t> result;
    std::vector<float> samples;
};

inline Decoded collect(Bytes bytes) {
    Decoded d{0, {}};
    d.result = decode(memory_source(std::move(bytes)), [&](std::span<const float> block) -> Result<void> {
        d.samples.insert(d.samples.end(), block.begin(), block.end());
        return {};
    });
    return d;
}

inline Bytes fixture(const std::string& name) {
    std::ifstream in(std::string(VELTO_SOURCE_DIR) + "/tests/fixtures/audio/" + name, std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + name);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A failure with any other message does not count, so a test that uses this also checks the reason
// for the refusal.
inline bool refused(const Decoded& d) { return !d.result && d.result.error() == UNDECODABLE; }

// One packet to write: its bytes, the granule of the page it may end, and how it ends.
struct OggPacket {
    Bytes data;
    // libogg stamps a page with the granule of the last packet that finishes on it, so values on
    // packets in mid-page do not reach the output.
    std::int64_t granule = 0;
    bool end_page = false;
    bool end_stream = false;
};

struct Page {
    std::size_t offset, size;
    std::int64_t granule;
};

// Pages of one logical stream; a page ends after each packet marked end_page or end_stream (and where libogg's
// 255 lacing values run out).
inline Bytes write_ogg(const std::vector<OggPacket>& packets, int serial = 1) {
    ogg_stream_state os;
    ogg_stream_init(&os, serial);
    Bytes out;
    ogg_page page;
    auto drain = [&] {
        // The INT_MAX fill target keeps libogg from cutting pages at its usual size of about 4 kB,
        // so that the packet marks decide where pages end.
        while (ogg_stream_flush_fill(&os, &page, INT_MAX)) {
            out.insert(out.end(), page.header, page.header + page.header_len);
            out.insert(out.end(), page.body, page.body + page.body_len);
        }
    };
    for (std::size_t i = 0; i < packets.size(); ++i) {
        ogg_packet p{};
        // ogg_packet wants a non-const pointer, but ogg_stream_packetin only copies the bytes into
        // the stream, so nothing is written through the cast.
        p.packet = const_cast<unsigned char*>(packets[i].data.data());
        p.bytes = static_cast<long>(packets[i].data.size());
        p.b_o_s = i == 0;
        p.e_o_s = packets[i].end_stream;
        p.granulepos = packets[i].granule;
        p.packetno = static_cast<ogg_int64_t>(i);
        ogg_stream_packetin(&os, &p);
        if (packets[i].end_page || packets[i].end_stream) drain();
    }
    drain();
    ogg_stream_clear(&os);
    return out;
}

// Page boundaries, found with libogg's own sync layer.
inline std::vector<Page> pages(const Bytes& bytes) {
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    char* buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
    std::memcpy(buffer, bytes.data(), bytes.size());
    ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
    std::vector<Page> out;
    std::size_t offset = 0;
    ogg_page page;
    // Any result other than 1 means too little data or bytes skipped to regain sync, and ends the
    // list. The running offset is right only for pages that follow each other from byte 0.
    while (ogg_sync_pageout(&sync, &page) == 1) {
        const std::size_t size = static_cast<std::size_t>(page.header_len + page.body_len);
        out.push_back({offset, size, ogg_page_granulepos(&page)});
        offset += size;
    }
    ogg_sync_clear(&sync);
    return out;
}

// Rewrites page `index` through `edit` (header bytes, then body), then sets a valid checksum again.
inline Bytes edit_page(Bytes bytes, std::size_t index, const std::function<void(Bytes& header, Bytes& body)>& edit) {
    const auto all = pages(bytes);
    // at() throws for an index past the last page, so a wrong index cannot pass as an edit that
    // had no effect.
    const Page& p = all.at(index);
    // The header is 27 fixed bytes plus one lacing byte per segment, with the segment count in
    // byte 26: a page of 3 segments has a 30-byte header.
    const std::size_t header_len = 27 + bytes[p.offset + 26];
    Bytes header(bytes.begin() + static_cast<long>(p.offset), bytes.begin() + static_cast<long>(p.offset + header_len));
    Bytes body(bytes.begin() + static_cast<long>(p.offset + header_len),
               bytes.begin() + static_cast<long>(p.offset + p.size));
    // edit may resize both vectors, since the page is rebuilt from their new sizes. The lacing
    // values stay as edit leaves them; they are not recomputed from the body.
    edit(header, body);
    ogg_page page{header.data(), static_cast<long>(header.size()), body.data(), static_cast<long>(body.size())};
    ogg_page_checksum_set(&page);
    Bytes out(bytes.begin(), bytes.begin() + static_cast<long>(p.offset));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), bytes.begin() + static_cast<long>(p.offset + p.size), bytes.end());
    return out;
}

// Shifting the unsigned value keeps negative numbers well defined: -1 becomes eight 0xFF bytes.
// The vector must already hold at + 8 bytes, as nothing is grown or checked.
inline void put_le64(Bytes& b, std::size_t at, std::int64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
}

// Two-byte fields go low byte first: a pre_skip of 312 (0x0138) is written as 0x38, 0x01. gain
// counts 1/256 dB, so 256 raises the output by 1 dB.
inline Bytes opus_head(int channels, std::uint16_t pre_skip, std::int16_t gain = 0) {
    Bytes h = {'O',
               'p',
               'u',
               's',
               'H',
               'e',
               'a',
               'd',
               1,
               static_cast<std::uint8_t>(channels),
               static_cast<std::uint8_t>(pre_skip & 0xFF),
               static_cast<std::uint8_t>(pre_skip >> 8),
               0x80,
               0xBB,
               0,
               0,  // 48000
               static_cast<std::uint8_t>(gain & 0xFF),
               static_cast<std::uint8_t>((gain >> 8) & 0xFF),
               0};
    return h;
}

inline Bytes opus_tags() {
    return {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 5, 0, 0, 0, 'V', 'e', 'l', 't', 'o', 0, 0, 0, 0};
}

struct Part {
    std::vector<OggPacket> packets;  // headers first
    int pre_skip = 0;
};

// Mono 48 kHz samples laid out as a recording part: 20 ms frames at 64 kbit/s, a page each second, the last page
// ending the stream at pre-skip + input length, with zero frames padding the encoder's lookahead.
inline Part encode_part(const std::vector<float>& input, std::int16_t gain = 0) {
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK) throw std::runtime_error("opus encoder");
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
    opus_int32 lookahead = 0;
    opus_encoder_ctl(enc, OPUS_GET_LOOKAHEAD(&lookahead));
    Part part;
    part.pre_skip = lookahead;
    part.packets.push_back({opus_head(1, static_cast<std::uint16_t>(lookahead), gain), 0, true, false});
    part.packets.push_back({opus_tags(), 0, true, false});
    // Granules include the pre-skip. With a lookahead of 312 and 48000 input samples, end is
    // 48312: 51 frames are encoded (48960 samples), and the final granule of 48312 tells the
    // decoder to drop the last 648.
    const std::int64_t end = lookahead + static_cast<std::int64_t>(input.size());
    std::int64_t granule = 0;
    std::size_t at = 0;
    while (granule < end) {
        float frame[960] = {};
        for (int i = 0; i < 960 && at < input.size(); ++i) frame[i] = input[at++];
        unsigned char out[1275];
        const int n = opus_encode_float(enc, frame, 960, out, sizeof out);
        if (n < 0) throw std::runtime_error("opus encode");
        granule += 960;
        const bool last = granule >= end;
        // The granule reaches a multiple of 48000 at each 50th frame. The last packet carries end
        // in place of the frame-aligned value.
        part.packets.push_back({Bytes(out, out + n), last ? end : granule, granule % 48000 == 0, last});
    }
    opus_encoder_destroy(enc);
    return part;
}

inline std::vector<float> sine(double hz, int rate, std::size_t n, double amplitude = 0.5) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * i / rate));
    return s;
}

// A failure that the source reports after `good` bytes.
class FailingSource final : public Source {
public:
    FailingSource(Bytes bytes, std::size_t good) : bytes_(std::move(bytes)), good_(good) {}
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        // The error comes at good_ even if the data ends there too. With good_ beyond the data,
        // reads return 0 at the end instead.
        if (pos_ >= good_) return fail("EIO");
        // The inner min keeps the subtraction from wrapping when a seek has moved pos_ past the
        // data.
        const std::size_t n = std::min({buffer.size(), good_ - pos_, bytes_.size() - std::min(pos_, bytes_.size())});
        std::memcpy(buffer.data(), bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    Result<void> seek(std::uint64_t offset) override {
        pos_ = offset;
        return {};
    }
    // Reports the full length rather than good_, so the size gives no early sign of the failure.
    std::optional<std::uint64_t> size() override { return bytes_.size(); }

private:
    Bytes bytes_;
    std::size_t good_;
    std::size_t pos_ = 0;
};

}  // namespace velto::audio::decode::test
