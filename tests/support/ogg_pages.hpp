#pragma once
// An Ogg page reader of the tests' own, independent of libogg (the decoder's tests check against
// libogg itself, in audio/decode_support.hpp): pages with their checksum checked, the packets they
// carry, and the checksum set again on a page a test has edited.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace velto::test::ogg {

inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::uint32_t ogg_crc(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= static_cast<std::uint32_t>(data[i]) << 24;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

struct OggPage {
    std::size_t offset = 0, size = 0;
    std::uint8_t flags = 0;  // 1 continued, 2 first, 4 last
    std::int64_t granule = 0;
    std::uint32_t serial = 0, sequence = 0;
    bool crc_ok = false;
    std::vector<std::uint8_t> lacing;
    std::vector<std::uint8_t> body;
    bool bos() const { return flags & 2; }
    bool eos() const { return flags & 4; }
};

struct OggPackets {
    std::vector<std::vector<std::uint8_t>> data;
    std::vector<std::size_t> page;  // index of the page each packet ends on
};

struct OggFile {
    std::vector<OggPage> pages;  // every complete page from the start
    std::size_t tail = 0;        // bytes after the last complete page
    bool garbage = false;        // those bytes do not start a page
};

inline std::uint32_t le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }

inline OggFile parse_ogg(const std::vector<std::uint8_t>& b) {
    OggFile f;
    std::size_t pos = 0;
    while (pos < b.size()) {
        if (b.size() - pos < 27 || std::memcmp(&b[pos], "OggS", 4) != 0 || b[pos + 4] != 0) {
            f.garbage = b.size() - pos >= 4 && std::memcmp(&b[pos], "OggS", 4) != 0;
            break;
        }
        std::size_t nseg = b[pos + 26];
        if (b.size() - pos < 27 + nseg) break;
        std::size_t body = 0;
        for (std::size_t i = 0; i < nseg; ++i) body += b[pos + 27 + i];
        std::size_t size = 27 + nseg + body;
        if (b.size() - pos < size) break;
        OggPage page;
        page.offset = pos;
        page.size = size;
        page.flags = b[pos + 5];
        std::uint64_t g = 0;
        for (int i = 7; i >= 0; --i) g = g << 8 | b[pos + 6 + i];
        page.granule = static_cast<std::int64_t>(g);
        page.serial = le32(&b[pos + 14]);
        page.sequence = le32(&b[pos + 18]);
        std::vector<std::uint8_t> copy(b.begin() + pos, b.begin() + pos + size);
        std::memset(&copy[22], 0, 4);
        page.crc_ok = ogg_crc(copy.data(), copy.size()) == le32(&b[pos + 22]);
        page.lacing.assign(b.begin() + pos + 27, b.begin() + pos + 27 + nseg);
        page.body.assign(b.begin() + pos + 27 + nseg, b.begin() + pos + size);
        f.pages.push_back(std::move(page));
        pos += size;
    }
    f.tail = b.size() - pos;
    return f;
}

inline OggPackets ogg_packets(const std::vector<OggPage>& pages) {
    OggPackets out;
    std::vector<std::uint8_t> pending;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        std::size_t at = 0;
        for (std::uint8_t lace : pages[i].lacing) {
            pending.insert(pending.end(), pages[i].body.begin() + at, pages[i].body.begin() + at + lace);
            at += lace;
            if (lace < 255) {
                out.data.push_back(std::move(pending));
                out.page.push_back(i);
                pending.clear();
            }
        }
    }
    return out;
}

// Sets the checksum of the `size`-byte page at `page` again, after the test changed its bytes.
inline void reseal(std::uint8_t* page, std::size_t size) {
    std::memset(page + 22, 0, 4);
    const std::uint32_t crc = ogg_crc(page, size);
    for (int i = 0; i < 4; ++i) page[22 + i] = std::uint8_t(crc >> (8 * i));
}
inline void reseal(std::vector<std::uint8_t>& bytes, const OggPage& page) { reseal(&bytes[page.offset], page.size); }

// The complete pages of `bytes` with the stream ended on the last one: what a salvage must give.
inline std::vector<std::uint8_t> closed_at_last_page(const std::vector<std::uint8_t>& bytes) {
    const OggPage last = parse_ogg(bytes).pages.back();
    std::vector<std::uint8_t> out(bytes.begin(), bytes.begin() + std::ptrdiff_t(last.offset + last.size));
    out[last.offset + 5] |= 4;
    reseal(out, last);
    return out;
}

}  // namespace velto::test::ogg
