// Damaged copies of every kind of input, made by a fixed-seed generator: whatever the damage, decoding answers a
// count or one of its two messages, hands over only non-empty blocks of finite samples, and (under the sanitizers
// of the test build) touches no memory it should not.
#include <gtest/gtest.h>

#include <random>

#include "audio/decode_support.hpp"

namespace velto::audio::decode::test {
namespace {

struct Outcome {
    bool ok = false;
    bool sink_saw_bad_block = false;
};

Outcome check(Bytes bytes) {
    Outcome out;
    auto r = decode(memory_source(std::move(bytes)), [&](std::span<const float> block) -> Result<void> {
        if (block.empty()) out.sink_saw_bad_block = true;
        for (float x : block)
            if (!std::isfinite(x)) out.sink_saw_bad_block = true;
        return {};
    });
    out.ok = r ? *r > 0 : (r.error() == UNDECODABLE || r.error() == M4A_EDITED);
    return out;
}

Bytes mutate(Bytes b, std::mt19937& rng) {
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    if (b.empty()) return b;
    switch (pick(6)) {
        case 0:  // flip a few bytes
            for (std::size_t k = 1 + pick(8); k > 0; --k) b[pick(b.size())] ^= static_cast<std::uint8_t>(1 + pick(255));
            break;
        case 1:  // cut
            b.resize(pick(b.size()));
            break;
        case 2: {  // a 32-bit field set to an extreme, either byte order
            const std::uint32_t values[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x10000};
            const std::uint32_t v = values[pick(6)];
            const std::size_t at = pick(b.size() > 4 ? b.size() - 4 : 1);
            for (int i = 0; i < 4 && at + i < b.size(); ++i)
                b[at + i] = static_cast<std::uint8_t>(pick(2) ? v >> (8 * i) : v >> (24 - 8 * i));
            break;
        }
        case 3: {  // bytes removed from the middle
            const std::size_t at = pick(b.size());
            b.erase(b.begin() + static_cast<long>(at),
                    b.begin() + static_cast<long>(std::min(b.size(), at + 1 + pick(300))));
            break;
        }
        case 4: {  // a stretch repeated
            const std::size_t at = pick(b.size()), n = std::min(b.size() - at, 1 + pick(2000));
            const Bytes copy(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
            b.insert(b.begin() + static_cast<long>(pick(b.size())), copy.begin(), copy.end());
            break;
        }
        default:  // garbage inserted
            b.insert(b.begin() + static_cast<long>(pick(b.size())), 1 + pick(64), static_cast<std::uint8_t>(pick(256)));
    }
    return b;
}

TEST(DecodeMutation, DamagedFilesAnswerCleanly) {
    const struct {
        const char* name;
        Bytes bytes;
    } inputs[] = {
        {"tagged.mp3", fixture("tagged.mp3")},   {"loose.mp3", fixture("loose.mp3")},
        {"tone.m4a", fixture("tone.m4a")},       {"faststart.m4a", fixture("faststart.m4a")},
        {"stereo.opus", fixture("stereo.opus")}, {"part", write_ogg(encode_part(sine(300, 48000, 96000)).packets)},
    };
    std::mt19937 rng(20261221);
    for (const auto& in : inputs) {
        for (int i = 0; i < 80; ++i) {
            const Outcome o = check(mutate(in.bytes, rng));
            ASSERT_TRUE(o.ok) << in.name << " #" << i;
            ASSERT_FALSE(o.sink_saw_bad_block) << in.name << " #" << i;
        }
    }
}

TEST(DecodeMutation, OggPagesDamagedBehindAValidChecksum) {
    // The checksum stops random damage at the first page; here every damaged page carries a valid one, so the
    // packet assembler, the header checks and the position arithmetic see the damage themselves.
    const Bytes good = write_ogg(encode_part(sine(300, 48000, 3 * 48000)).packets);
    const auto all = pages(good);
    std::mt19937 rng(7);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    for (int i = 0; i < 300; ++i) {
        const std::size_t page = pick(all.size());
        const Bytes damaged = edit_page(good, page, [&](Bytes& header, Bytes& body) {
            for (std::size_t k = 1 + pick(4); k > 0; --k) {
                // The segment count (byte 26) stays: it fixes where the lacing values end.
                if (pick(2) || body.empty()) {
                    const std::size_t at = pick(header.size());
                    if (at != 26) header[at] = static_cast<std::uint8_t>(pick(256));
                } else {
                    body[pick(body.size())] = static_cast<std::uint8_t>(pick(256));
                }
            }
        });
        const Outcome o = check(damaged);
        ASSERT_TRUE(o.ok) << "page " << page << " #" << i;
        ASSERT_FALSE(o.sink_saw_bad_block) << "page " << page << " #" << i;
    }
}

}  // namespace
}  // namespace velto::audio::decode::test
