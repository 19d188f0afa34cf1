#pragma once
// Page-wise mutations of Ogg files for the decoder's fuzz run. A byte flipped anywhere in a page only ever tests
// the checksum; here the pages are taken apart, one thing is changed (a packet's bytes or length, a header field,
// where pages end, which pages there are), and the pages are written again with their numbers in order and valid
// checksums (except when the mutation is of exactly those), so the change reaches the code behind the page checks.
// Re-paging splits packets across pages, which is how continued packets arise.
#include <ogg/ogg.h>
#include <opus/opus.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <vector>

namespace velto::fuzz {

struct OggPage {
    std::uint8_t version = 0, flags = 0;
    std::int64_t granule = 0;
    std::uint32_t serial = 0, sequence = 0;
    std::vector<std::uint8_t> lacing, body;
};

// The complete pages from the start (capture pattern, lengths; checksums not checked). Nothing when none.
inline std::optional<std::vector<OggPage>> read_pages(const std::uint8_t* data, std::size_t size) {
    std::vector<OggPage> pages;
    std::size_t pos = 0;
    while (size - pos >= 27 && std::memcmp(data + pos, "OggS", 4) == 0) {
        const std::size_t segments = data[pos + 26];
        if (size - pos < 27 + segments) break;
        std::size_t body = 0;
        for (std::size_t i = 0; i < segments; ++i) body += data[pos + 27 + i];
        if (size - pos < 27 + segments + body) break;
        OggPage p;
        p.version = data[pos + 4];
        p.flags = data[pos + 5];
        std::uint64_t g = 0;
        for (int i = 7; i >= 0; --i) g = g << 8 | data[pos + 6 + i];
        p.granule = static_cast<std::int64_t>(g);
        std::memcpy(&p.serial, data + pos + 14, 4);  // little-endian host
        std::memcpy(&p.sequence, data + pos + 18, 4);
        p.lacing.assign(data + pos + 27, data + pos + 27 + segments);
        p.body.assign(data + pos + 27 + segments, data + pos + 27 + segments + body);
        pages.push_back(std::move(p));
        pos += 27 + segments + body;
    }
    if (pages.empty()) return std::nullopt;
    return pages;
}

struct Packet {
    std::vector<std::uint8_t> data;
    std::int64_t granule = -1;  // of the page it ended on
    bool ended_page = false;    // the last packet ending on its page
};

// The packets of the pages. Each packet gets its own end position: the page's granule for the last one ending on
// it, and for the ones before, the previous page's granule plus the 48 kHz samples of the packets up to it (Opus
// packets tell their length), so pages cut elsewhere still carry positions the decoder accepts.
inline std::vector<Packet> packets_of(const std::vector<OggPage>& pages) {
    std::vector<Packet> out;
    std::vector<std::uint8_t> pending;
    std::int64_t previous = 0;
    for (const auto& page : pages) {
        std::size_t at = 0;
        const std::size_t first = out.size();
        std::int64_t end = previous;
        for (std::uint8_t lace : page.lacing) {
            const std::size_t n = std::min<std::size_t>(lace, page.body.size() - at);
            pending.insert(pending.end(), page.body.begin() + std::ptrdiff_t(at),
                           page.body.begin() + std::ptrdiff_t(at + n));
            at += n;
            if (lace == 255) continue;
            const int samples = pending.empty() ? 0
                                                : opus_packet_get_nb_samples(
                                                      pending.data(), static_cast<opus_int32>(pending.size()), 48000);
            // Mutated granules may sit at the ends of the range: wrap rather than overflow.
            end = samples > 0 ? static_cast<std::int64_t>(static_cast<std::uint64_t>(end) + std::uint64_t(samples))
                              : page.granule;
            out.push_back({std::exchange(pending, {}), end, false});
        }
        if (out.size() <= first) continue;
        out.back().ended_page = true;
        out.back().granule = page.granule;
        previous = page.granule;
    }
    return out;
}

// Pages for the packets of one stream, each page taking at most `lacing_cap()` lacing values: a packet that does
// not fit goes on in the next page, marked continued. A page keeps the granule of the last packet ending on it
// (-1 when none does); the original page ends are kept where `keep_ends` says so.
inline std::vector<OggPage> page_packets(const std::vector<Packet>& packets, std::uint32_t serial,
                                         const std::function<std::size_t()>& lacing_cap, bool keep_ends) {
    std::vector<OggPage> pages;
    OggPage page;
    page.serial = serial;
    page.granule = -1;
    bool continued = false;
    auto close = [&](bool next_continued) {
        if (page.lacing.empty()) return;
        page.flags = continued ? 1 : 0;
        pages.push_back(std::move(page));
        page = OggPage{};
        page.serial = serial;
        page.granule = -1;
        continued = next_continued;
    };
    std::size_t cap = std::max<std::size_t>(1, std::min<std::size_t>(255, lacing_cap()));
    for (const auto& packet : packets) {
        std::size_t at = 0;
        for (bool done = false; !done;) {
            const std::size_t left = packet.data.size() - at;
            const std::size_t n = std::min<std::size_t>(left, 255);
            page.lacing.push_back(static_cast<std::uint8_t>(n));
            page.body.insert(page.body.end(), packet.data.begin() + std::ptrdiff_t(at),
                             packet.data.begin() + std::ptrdiff_t(at + n));
            at += n;
            done = n < 255;
            if (done) page.granule = packet.granule;
            if (page.lacing.size() >= cap) {
                close(!done);
                cap = std::max<std::size_t>(1, std::min<std::size_t>(255, lacing_cap()));
            }
        }
        if (keep_ends && packet.ended_page) close(false);
    }
    close(false);
    if (!pages.empty()) {
        pages.front().flags |= 2;
        pages.back().flags |= 4;
    }
    return pages;
}

inline std::vector<std::uint8_t> write_pages(const std::vector<OggPage>& pages, bool renumber, bool checksums) {
    std::vector<std::uint8_t> out;
    std::uint32_t sequence = 0;
    for (const auto& p : pages) {
        std::vector<std::uint8_t> header(27 + p.lacing.size());
        std::memcpy(header.data(), "OggS", 4);
        header[4] = p.version;
        header[5] = p.flags;
        for (int i = 0; i < 8; ++i)
            header[6 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(p.granule) >> (8 * i));
        const std::uint32_t seq = renumber ? sequence++ : p.sequence;
        std::memcpy(&header[14], &p.serial, 4);
        std::memcpy(&header[18], &seq, 4);
        header[26] = static_cast<std::uint8_t>(p.lacing.size());
        std::copy(p.lacing.begin(), p.lacing.end(), header.begin() + 27);
        std::vector<std::uint8_t> body = p.body;
        if (checksums) {
            ogg_page page{header.data(), static_cast<long>(header.size()), body.data(), static_cast<long>(body.size())};
            ogg_page_checksum_set(&page);
        }
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

// One mutation of an Ogg file; `bytes_mutator` changes a buffer in place up to a size and answers its new size
// (libFuzzer's own mutator). Nothing when the input has no page to work on.
inline std::optional<std::vector<std::uint8_t>> mutate_ogg(
    const std::uint8_t* data, std::size_t size, std::size_t max_size, unsigned seed,
    const std::function<std::size_t(std::uint8_t*, std::size_t, std::size_t)>& bytes_mutator) {
    auto pages = read_pages(data, size);
    if (!pages) return std::nullopt;
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    bool renumber = pick(16) != 0, checksums = pick(16) != 0;
    const std::uint32_t serial = pages->front().serial;
    auto& page = (*pages)[pick(pages->size())];

    switch (pick(9)) {
        case 0:
        case 1: {  // the bytes of one packet, its length changing with them
            auto packets = packets_of(*pages);
            if (packets.empty()) return std::nullopt;
            auto& p = packets[pick(packets.size())].data;
            if (p.empty()) {
                p.push_back(static_cast<std::uint8_t>(rng()));
            } else {
                const std::size_t used = p.size();
                p.resize(std::max<std::size_t>(used * 2 + 16, 64));
                p.resize(bytes_mutator(p.data(), used, p.size()));
            }
            *pages = page_packets(
                packets, serial, [] { return 255; }, true);
            break;
        }
        case 2:
        case 3: {  // where pages end: packets go on across pages
            auto packets = packets_of(*pages);
            if (packets.empty()) return std::nullopt;
            const std::size_t most = 1 + pick(pick(4) == 0 ? 255 : 8);
            *pages = page_packets(
                packets, serial, [&] { return 1 + pick(most); }, pick(2) == 0);
            break;
        }
        case 4: {  // a granule position
            const auto near = [&](std::int64_t d) {
                return static_cast<std::int64_t>(static_cast<std::uint64_t>(page.granule) +
                                                 static_cast<std::uint64_t>(d));
            };
            const std::int64_t choices[] = {-1,        0,         near(1),   near(-1),
                                            near(960), INT64_MAX, INT64_MIN, static_cast<std::int64_t>(rng())};
            page.granule = choices[pick(std::size(choices))];
            break;
        }
        case 5:  // a flag, the serial number or the version
            switch (pick(3)) {
                case 0: page.flags ^= static_cast<std::uint8_t>(1u << pick(3)); break;
                case 1: page.serial ^= 1u << pick(32); break;
                default: page.version = static_cast<std::uint8_t>(rng()); break;
            }
            break;
        case 6: {  // a page left out, given twice, or moved
            const std::size_t i = pick(pages->size());
            const std::size_t j = pick(pages->size());
            switch (pick(3)) {
                case 0: pages->erase(pages->begin() + std::ptrdiff_t(i)); break;
                case 1: pages->insert(pages->begin() + std::ptrdiff_t(i), (*pages)[j]); break;
                default: std::swap((*pages)[i], (*pages)[j]); break;
            }
            break;
        }
        case 7: {  // a lacing value
            if (page.lacing.empty()) return std::nullopt;
            page.lacing[pick(page.lacing.size())] = static_cast<std::uint8_t>(rng());
            std::size_t body = 0;
            for (auto l : page.lacing) body += l;
            page.body.resize(body);
            break;
        }
        default: {  // the numbers alone
            renumber = false;
            page.sequence = static_cast<std::uint32_t>(rng());
            break;
        }
    }
    auto out = write_pages(*pages, renumber, checksums);
    if (out.size() > max_size) out.resize(max_size);
    return out;
}

}  // namespace velto::fuzz
