// The Ogg page reader of decode.hpp.
#include "audio/decode.hpp"

#include <array>
#include <cstring>

#include "audio/decode_internal.hpp"

namespace velto::audio::decode {

namespace {

// Ogg CRC-32: polynomial 0x04C11DB7, not reflected, initial value 0, no final xor.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i << 24;
        for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : (r << 1);
        table[i] = r;
    }
    return table;
}
constexpr auto CRC_TABLE = make_crc_table();

// Feeds each byte in at the top of the register, so calls chain: a page's header and then its body
// give the same value as one run over both. From 0, the single byte 0x01 gives table entry 1,
// which is 0x04C11DB7.
std::uint32_t crc_update(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) crc = (crc << 8) ^ CRC_TABLE[((crc >> 24) ^ p[i]) & 0xFF];
    return crc;
}

constexpr std::size_t OGG_BUFFER = 8192;
constexpr std::size_t HEADER_BYTES = 27;

}  // namespace

OggReader::OggReader(Source& source) : source_(source), buffer_(OGG_BUFFER) {}

// Loops over short reads until n bytes are copied. A count below n means the source ended, and the
// caller decides whether that is an end or a truncation; only a failed read is an error.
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

std::optional<OggReader::Stop> OggReader::read_page() {
    // Room for the fixed part and the longest segment table, whose length is one byte: 27 + 255 =
    // 282 bytes.
    std::uint8_t header[HEADER_BYTES + 255];
    auto got = fill(header, HEADER_BYTES);
    if (!got) return got.error();
    if (*got == 0) return Stop::end;
    if (*got < HEADER_BYTES) return Stop::truncated;
    if (std::memcmp(header, "OggS", 4) != 0) return Stop::not_a_page;
    const std::size_t segments = header[26];
    got = fill(header + HEADER_BYTES, segments);
    if (!got) return got.error();
    if (*got < segments) return Stop::truncated;
    std::size_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) body += header[HEADER_BYTES + i];
    // Reuses the storage that packets of the previous page point into, so next() comes here only
    // once all of them are handed out.
    page_.resize(body);
    got = fill(page_.data(), body);
    if (!got) return got.error();
    if (*got < body) return Stop::truncated;

    // The checksum first: a damaged header is a damaged page, whatever its fields now say.
    const std::uint32_t stored = le32(header + 22);
    // The checksum is defined over the page with its own field zeroed, so the stored value has to
    // be taken out first.
    std::memset(header + 22, 0, 4);
    std::uint32_t crc = crc_update(0, header, HEADER_BYTES + segments);
    crc = crc_update(crc, page_.data(), body);
    if (crc != stored) return Stop::checksum;

    if (header[4] != 0) return Stop::not_a_page;
    // One counter runs across all pages, so a lost or repeated page stops the reading.
    if (le32(header + 18) != sequence_) return Stop::sequence;
    ++sequence_;

    const std::uint8_t flags = header[5];
    const bool continued = flags & 0x01, bos = flags & 0x02, eos = flags & 0x04;
    const std::uint32_t serial = le32(header + 14);
    // Both mismatches are refused: a continuation with nothing carried, and a fresh page while
    // half a packet waits.
    if (continued != carrying_) return Stop::invalid;
    if (carrying_ && (serial != carry_serial_ || bos)) return Stop::invalid;

    pending_.clear();
    next_pending_ = 0;
    page_granule_ = static_cast<std::int64_t>(le64(header + 6));
    page_serial_ = serial;
    page_eos_ = eos;

    std::size_t start = 0, pos = 0;
    bool first_on_page = true;
    // A packet is a run of 255s closed by a smaller value: 255, 255, 10 is one packet of 520
    // bytes, and 255, 0 is one of exactly 255.
    for (std::size_t i = 0; i < segments; ++i) {
        const std::uint8_t lacing = header[HEADER_BYTES + i];
        pos += lacing;
        const std::size_t so_far = (carrying_ ? carry_.size() : 0) + (pos - start);
        // Checked at every segment, before anything is appended, so carry_ never outgrows
        // max_packet_ however many pages a packet spans.
        if (so_far > max_packet_) return Stop::invalid;
        if (lacing == 255) continue;
        if (carrying_) {
            // Only the first packet to finish on a page can have been carried in, so one joined_
            // buffer is enough.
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
        // A packet spanning three or more pages comes here again already carrying, and keeps the
        // serial and first flag of the page it began on.
        if (!carrying_) {
            carrying_ = true;
            carry_first_ = bos && first_on_page;
            carry_serial_ = serial;
        }
        carry_.insert(carry_.end(), page_.begin() + static_cast<std::ptrdiff_t>(start), page_.end());
    }
    if (!pending_.empty()) pending_.back().last_of_page = true;
    return std::nullopt;
}

std::expected<OggReader::Packet, OggReader::Stop> OggReader::next() {
    // A page may finish no packet, being empty or all continuation, hence a loop.
    while (next_pending_ == pending_.size()) {
        if (auto stop = read_page()) return std::unexpected(*stop);
    }
    const Pending& p = pending_[next_pending_++];
    Packet packet;
    // The span borrows the reader's buffers and holds only until a later call reads another page.
    packet.data = p.joined ? std::span<const std::uint8_t>(joined_).subspan(p.offset, p.size)
                           : std::span<const std::uint8_t>(page_).subspan(p.offset, p.size);
    packet.granule = page_granule_;
    packet.serial = page_serial_;
    packet.first = p.first;
    packet.last_of_page = p.last_of_page;
    packet.last_of_stream = p.last_of_page && page_eos_;
    return packet;
}

std::expected<bool, OggReader::Stop> OggReader::at_end() {
    // Looks at bytes, not at packets still pending. The byte read below is not kept, so ask this
    // only when done with reading packets.
    if (buffer_pos_ < buffer_end_) return false;
    std::uint8_t byte;
    auto r = source_.read({&byte, 1});
    if (!r) return std::unexpected(Stop::read_failed);
    return *r == 0;
}

}  // namespace velto::audio::decode
