/*
 * Encodes sine tones into Ogg Opus recordings, damages them at page or packet level, and checks
 * what the decoder returns and what reaches the sink. Packet changes are made before write_ogg()
 * lays out the pages; page changes go through edit_page(), which renews the checksum so that the
 * damage reaches the check behind it. pages() supplies the offsets and granules that the edits and
 * expected lengths are built on. Granules count 48 kHz samples including the pre-skip of 312,
 * while output is 16 kHz, so positions are divided by three. The last test drives OggReader
 * directly to see why it stops.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <numeric>

#include "audio/decode_support.hpp"

namespace velto::audio::decode::test {
namespace {

// A finished recording of a 440 Hz tone; the length is given in 48 kHz samples, three for each
// output sample.
Bytes part_bytes(std::size_t samples48k, std::int16_t gain = 0) {
    return write_ogg(encode_part(sine(440, 48000, samples48k), gain).packets);
}

TEST(DecodeOgg, RecordingPartsDecodeToTheirExactLength) {
    // The pre-skip is dropped at the start and the final granule cuts the padding of the last frames.
    const struct {
        // The expected length is (312 + input) / 3 - 104, with the division rounded down: 649
        // input samples give 961 / 3 = 320, less 104, which is 216.
        std::size_t input48k;
        std::uint64_t expected16k;
    } cases[] = {
        {48000, 16000},           {72000, 24000},
        {5 * 48000 + 480, 80160}, {100, 33},  // one frame: granule pre + 100; (312 + 100) / 3 - 312 / 3
        {960 - 312 + 1, 216},                 // the lookahead spills into a second frame
    };
    for (const auto& c : cases) {
        const Decoded d = collect(part_bytes(c.input48k));
        ASSERT_TRUE(d.result) << c.input48k << ": " << d.result.error();
        EXPECT_EQ(*d.result, c.expected16k) << c.input48k;
        EXPECT_EQ(d.samples.size(), c.expected16k) << c.input48k;
    }
}

TEST(DecodeOgg, SamplesLineUpWithTheInput) {
    // A 440 Hz tone must come back in phase: a pre-skip dropped wrongly shifts it by 104 samples.
    const Decoded d = collect(part_bytes(48000));
    ASSERT_TRUE(d.result);
    // The reference is generated directly at 16 kHz, so it owes nothing to the codec or to the
    // conversion from 48 kHz.
    const auto reference = sine(440, 16000, 16000);
    double error = 0, energy = 0;
    // Leaves out 50 ms at both ends, where the codec's start and stop would blur the comparison.
    for (std::size_t i = 800; i < 15200; ++i) {
        error += std::pow(d.samples[i] - reference[i], 2);
        energy += std::pow(reference[i], 2);
    }
    // The error may hold 1% of the tone's energy. A shift of 104 samples is 2.86 periods of 440 Hz
    // and would raise the ratio to about 0.7.
    EXPECT_LT(error / energy, 0.01);
}

TEST(DecodeOgg, OutputGainOfTheHeaderApplies) {
    // Q7.8 dB: 1541 is +6.02 dB, twice the amplitude. Same audio packets, only the header differs.
    Part plain = encode_part(sine(440, 48000, 48000, 0.2));
    Part loud = plain;
    // The first packet is the identification header. It is replaced before the pages are written,
    // so the checksums match the new gain.
    loud.packets[0].data = opus_head(1, static_cast<std::uint16_t>(plain.pre_skip), 1541);
    const Decoded a = collect(write_ogg(plain.packets)), b = collect(write_ogg(loud.packets));
    ASSERT_TRUE(a.result && b.result);
    ASSERT_EQ(a.samples.size(), b.samples.size());
    double ea = 0, eb = 0;
    for (std::size_t i = 0; i < a.samples.size(); ++i) {
        ea += a.samples[i] * a.samples[i];
        eb += b.samples[i] * b.samples[i];
    }
    // The root of the energy ratio is the amplitude ratio. 1541 / 256 = 6.0195 dB is a factor of
    // 1.9998, inside the tolerance.
    EXPECT_NEAR(std::sqrt(eb / ea), 2.0, 2e-3);
}

TEST(DecodeOgg, StereoFileFromAnotherMuxerDecodesToMono) {
    const Bytes file = fixture("stereo.opus");
    const auto all = pages(file);
    ASSERT_FALSE(all.empty());
    // The first page has a 27-byte header and one lacing value, so its packet starts at byte 28.
    // The pre-skip is the little-endian 16-bit field at bytes 10 and 11 of that packet.
    const std::int64_t pre_skip = file[all[0].offset + 28 + 10] | (file[all[0].offset + 28 + 11] << 8);
    const Decoded d = collect(file);
    ASSERT_TRUE(d.result) << d.result.error();
    // Both positions are rounded down to 16 kHz separately before subtracting, the same arithmetic
    // as for our own recordings.
    EXPECT_EQ(*d.result, static_cast<std::uint64_t>(all.back().granule / 3 - pre_skip / 3));
    // About 1.5 s, give or take one 20 ms frame of 320 samples. This keeps the check above from
    // passing on a wrongly read granule.
    EXPECT_NEAR(*d.result, 24000, 320);
    const double energy = std::inner_product(d.samples.begin(), d.samples.end(), d.samples.begin(), 0.0);
    // The mean square rules out silence; a sine of amplitude 0.5 would have 0.125.
    EXPECT_GT(energy / d.samples.size(), 0.01);
}

TEST(DecodeOgg, DamagedOrForeignStreamsAreRefused) {
    const Part part = encode_part(sine(440, 48000, 3 * 48000));
    const Bytes good = write_ogg(part.packets);
    const auto all = pages(good);
    // The cases below address pages by number, so a change in the page layout must fail here
    // first. The audio pages end at granules 48000, 96000 and 144000, the last page at 144312.
    ASSERT_EQ(all.size(), 6u);  // head, tags, three audio pages plus the padding's end page
    // The granule is the little-endian 64-bit field at bytes 6 to 13 of a page header.
    auto set_granule = [&](std::size_t page, std::int64_t g) {
        return edit_page(good, page, [&](Bytes& h, Bytes&) { put_le64(h, 6, g); });
    };
    // Changes a copy of the packets and writes it out afresh, so framing and checksums are valid
    // and the packet content alone is wrong.
    auto with_packets = [&](auto change) {
        Part p = part;
        change(p.packets);
        return write_ogg(p.packets);
    };
    Bytes gap = good;
    // Removes one whole page. The remaining pages are intact, so the jump in the sequence numbers
    // gives the loss away.
    gap.erase(gap.begin() + static_cast<long>(all[3].offset), gap.begin() + static_cast<long>(all[4].offset));
    Bytes flipped = good;
    // The checksum is deliberately not renewed here, so a single changed bit has to be caught by
    // it.
    flipped[all[3].offset + 100] ^= 0x01;
    Bytes trailing = good;
    trailing.push_back(0);
    // A page body holds at most 255 * 255 = 65,025 bytes, so the tags run on into page 2, which
    // carries the continued flag that one case clears.
    const Bytes long_tags = with_packets([](auto& p) { p[1].data.resize(70000, 'x'); });  // over two pages
    // Ordered roughly by depth: cut files, damaged bytes, page fields under a valid checksum, then
    // packet contents. The granule case of -3 is off by a single output sample, and +2880 on the
    // last page lies past the 151 * 960 = 144,960 samples that can be decoded.
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"three bytes", {'O', 'g', 'g'}},
        {"page header only", Bytes(good.begin(), good.begin() + 20)},
        {"cut inside the identification header", Bytes(good.begin(), good.begin() + 40)},
        {"headers only", Bytes(good.begin(), good.begin() + static_cast<long>(all[2].offset))},
        {"page missing", gap},
        {"byte changed", flipped},
        {"byte after the last page", trailing},
        {"granule off by one frame before the last page", set_granule(3, all[3].granule + 960)},
        {"granule a sample short before the last page", set_granule(2, all[2].granule - 3)},
        {"last granule beyond the decoded end", set_granule(5, all[5].granule + 960 * 3)},
        {"no end of stream", edit_page(good, 5, [](Bytes& h, Bytes&) { h[5] &= ~0x04; })},
        {"stream structure version 1", edit_page(good, 3, [](Bytes& h, Bytes&) { h[4] = 1; })},
        {"capture pattern damaged", edit_page(good, 3, [](Bytes& h, Bytes&) { h[0] = 'X'; })},
        {"continued flag with nothing to continue", edit_page(good, 3, [](Bytes& h, Bytes&) { h[5] |= 0x01; })},
        {"continued flag missing", edit_page(long_tags, 2, [](Bytes& h, Bytes&) { h[5] &= ~0x01; })},
        {"sequence restarts", edit_page(good, 3, [](Bytes& h, Bytes&) { h[18] = 0; })},
        {"identification header not on a first page", edit_page(good, 0, [](Bytes& h, Bytes&) { h[5] &= ~0x02; })},
        {"nothing left after the pre-skip", edit_page(write_ogg(encode_part(sine(440, 48000, 100)).packets), 2,
                                                      [&](Bytes& h, Bytes&) { put_le64(h, 6, part.pre_skip); })},
        {"page of another logical stream", edit_page(good, 3, [](Bytes& h, Bytes&) { h[14] = 2; })},
        {"Ogg Vorbis", fixture("vorbis.ogg")},
        {"version 2", with_packets([](auto& p) { p[0].data[8] = 2; })},
        {"three channels", with_packets([](auto& p) { p[0].data[9] = 3; })},
        {"mapping family 1", with_packets([](auto& p) { p[0].data[18] = 1; })},
        {"identification header of 18 bytes", with_packets([](auto& p) { p[0].data.pop_back(); })},
        {"comment header not OpusTags", with_packets([](auto& p) { p[1].data[7] = 'X'; })},
        {"comment header missing", with_packets([](auto& p) { p.erase(p.begin() + 1); })},
        {"empty audio packet", with_packets([](auto& p) { p[5].data.clear(); })},
        {"packet libopus rejects", with_packets([](auto& p) { p[5].data = {0x0B}; })},  // code 3 without count
    };
    for (const auto& c : cases) EXPECT_TRUE(refused(collect(c.bytes))) << c.name;
    // The untouched stream decodes, so the refusals above come from the changes and not from the
    // recording itself.
    EXPECT_TRUE(collect(good).result);
}

TEST(DecodeOgg, HostileLengthsAndPositionsAreRefusedWithoutHarm) {
    const Part part = encode_part(sine(440, 48000, 3 * 48000));
    const Bytes good = write_ogg(part.packets);
    const auto all = pages(good);
    auto set_granule = [&](std::size_t page, std::int64_t g) {
        return edit_page(good, page, [&](Bytes& h, Bytes&) { put_le64(h, 6, g); });
    };
    auto with_packets = [&](auto change) {
        Part p = part;
        change(p.packets);
        return write_ogg(p.packets);
    };
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // In Ogg, -1 means that no packet ends on the page, which is untrue for these pages. The
    // extreme granules would overflow a signed 64-bit value if the pre-skip were subtracted or a
    // length added without a check. The two packet sizes lie one byte past their caps.
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"granule -1 on a page that completes packets", set_granule(3, -1)},
        {"granule -1 on the last page", set_granule(5, -1)},
        {"most negative granule on the first audio page", set_granule(2, std::numeric_limits<std::int64_t>::min())},
        {"largest granule on the first audio page", set_granule(2, max)},
        {"largest granule on the last page", set_granule(5, max)},
        {"audio packet beyond 64 KiB", with_packets([](auto& p) { p[4].data.assign(65537, 0xFC); })},
        {"comment header beyond 1 MiB", with_packets([](auto& p) { p[1].data.resize((1 << 20) + 1); })},
    };
    for (const auto& c : cases) EXPECT_TRUE(refused(collect(c.bytes))) << c.name;

    // Cover art in the comment header is fine below the cap.
    EXPECT_TRUE(collect(with_packets([](auto& p) { p[1].data.resize(300000, 'x'); })).result);

    // A packet continued page after page that never ends: refused once it passes the cap, long before the end.
    Bytes endless(good.begin(), good.begin() + static_cast<long>(all[2].offset));
    // Numbering goes on at 2 behind the two header pages. The 398 pages of 65,307 bytes make about
    // 26 MB.
    for (std::uint32_t seq = 2; seq < 400; ++seq) {
        // The first of these pages starts the packet; the later ones set the continued flag.
        Bytes header = {'O', 'g', 'g', 'S', 0, static_cast<std::uint8_t>(seq == 2 ? 0 : 1)};
        header.resize(27, 0);
        // No packet ends on these pages, so -1 is the correct granule and cannot itself be the
        // reason for the refusal.
        put_le64(header, 6, -1);
        // The serial number must be that of the header pages, or the page would be refused as part
        // of another stream.
        header[14] = 1;
        for (int i = 0; i < 4; ++i) header[18 + i] = static_cast<std::uint8_t>(seq >> (8 * i));
        header[26] = 255;
        // A packet ends at a lacing value below 255. With 255 values of 255 it never does, and the
        // page's body is filled to the maximum.
        header.insert(header.end(), 255, 255);
        Bytes body(255 * 255, 0xFC);
        ogg_page page{header.data(), static_cast<long>(header.size()), body.data(), static_cast<long>(body.size())};
        // Has to come after the header and body are filled, and before they are appended, because
        // it writes the checksum into the header.
        ogg_page_checksum_set(&page);
        endless.insert(endless.end(), header.begin(), header.end());
        endless.insert(endless.end(), body.begin(), body.end());
    }
    std::size_t reads = 0;
    // Counts the bytes the decoder really reads. The total lives outside the class because
    // decode() takes ownership of the source and the test needs the number afterwards.
    class Counting final : public Source {
    public:
        Counting(const Bytes& b, std::size_t& reads) : inner_(view_source(b)), reads_(reads) {}
        Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
            auto r = inner_->read(buffer);
            // Failed reads deliver nothing and are left out of the sum.
            if (r) reads_ += *r;
            return r;
        }
        Result<void> seek(std::uint64_t offset) override { return inner_->seek(offset); }
        std::optional<std::uint64_t> size() override { return inner_->size(); }

    private:
        std::unique_ptr<Source> inner_;
        std::size_t& reads_;
    };
    auto r =
        decode(std::make_unique<Counting>(endless, reads), [](std::span<const float>) -> Result<void> { return {}; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), UNDECODABLE);
    // The second page already brings the packet to 130,050 bytes, past the 64 KiB cap. The limit
    // leaves room for about three pages out of roughly 400.
    EXPECT_LT(reads, 200000u);
}

TEST(DecodeOgg, CutFileHandsOverUpToItsLastCompletePage) {
    // A cut anywhere is refused, yet every page complete before the cut has reached the sink.
    const Part part = encode_part(sine(440, 48000, 5 * 48000 + 24000));
    const Bytes good = write_ogg(part.packets);
    const auto all = pages(good);
    const std::int64_t pre = part.pre_skip / 3;
    // Output length for a file cut at this byte: the granule of the last page lying wholly before
    // the cut, converted to 16 kHz. After the first audio page that is 48000 / 3 - 104 = 15,896.
    // Header pages alone would give a negative length, so it is clamped to 0.
    auto expected_for = [&](std::size_t cut) -> std::size_t {
        std::int64_t granule = 0;
        for (const Page& p : all)
            if (p.offset + p.size <= cut) granule = p.granule;
        return static_cast<std::size_t>(std::max<std::int64_t>(granule / 3 - pre, 0));
    };
    std::vector<std::size_t> cuts;
    // Tries the twelve bytes on both sides of each page start, where an off-by-one in the page
    // handling would show.
    for (const Page& p : all)
        for (int d = -12; d <= 12; ++d)
            if (static_cast<long>(p.offset) + d > 0) cuts.push_back(p.offset + d);
    // Adds cuts at a steady stride through headers and bodies alike.
    for (std::size_t c = 1; c < good.size(); c += 211) cuts.push_back(c);
    for (std::size_t cut : cuts) {
        // A cut at or past the end would leave the file whole, and that must not be refused.
        if (cut >= good.size()) continue;
        const Decoded d = collect(Bytes(good.begin(), good.begin() + static_cast<long>(cut)));
        EXPECT_TRUE(refused(d)) << cut;
        EXPECT_EQ(d.samples.size(), expected_for(cut)) << cut;
    }
    // 264,000 input samples divided by three: the uncut file gives its full length.
    EXPECT_EQ(*collect(good).result, 88000u);
}

TEST(DecodeOgg, SinkMessageStopsDecodingAtOnce) {
    int calls = 0;
    auto r = decode(memory_source(part_bytes(3 * 48000)), [&](std::span<const float>) -> Result<void> {
        ++calls;
        return fail("已取消播放。");
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "已取消播放。");
    // The recording spans several audio pages, so a decoder that carried on after the error would
    // call the sink again.
    EXPECT_EQ(calls, 1);
}

TEST(DecodeOgg, ReadFailureIsRefusedWherever) {
    const Bytes good = part_bytes(2 * 48000);
    // Small offsets fall inside the first page, the others in the audio. The last one equals the
    // file's size, so a failure while merely looking for the end must refuse the file too.
    for (std::size_t at : {std::size_t{0}, std::size_t{2}, std::size_t{4}, std::size_t{30}, std::size_t{200},
                           good.size() / 2, good.size() - 1, good.size()}) {
        auto r = decode(std::make_unique<FailingSource>(good, at),
                        [](std::span<const float>) -> Result<void> { return {}; });
        ASSERT_FALSE(r) << at;
        EXPECT_EQ(r.error(), UNDECODABLE) << at;
    }
}

// The fuzz run's seeds: a part as the recorder writes it, the same packets with a long OpusTags continued over
// pages of two and three lacing values, and audio packets of 750 bytes cut across pages. Continued packets decode
// like whole ones.
TEST(DecodeOgg, PacketsContinuedAcrossPagesDecode) {
    // Reads a seed from the source tree. A file that cannot be opened yields no bytes, and empty
    // input is refused, so a missing seed fails the test instead of passing unseen.
    const auto seed = [](const char* name) {
        std::ifstream in(std::string(VELTO_SOURCE_DIR) + "/fuzz/seeds/" + name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    };
    const auto own = collect(seed("recorder-part.ogg"));
    ASSERT_TRUE(own.result) << own.result.error();
    EXPECT_EQ(*own.result, 24000u);
    const auto continued = collect(seed("recorder-part-continued.ogg"));
    ASSERT_TRUE(continued.result) << continued.result.error();
    // Only the paging differs between the two files, so the samples must be identical and not
    // merely close.
    EXPECT_EQ(continued.samples, own.samples);
    const auto big = collect(seed("continued-audio.ogg"));
    ASSERT_TRUE(big.result) << big.result.error();
    // 25 frames of 20 ms give 320 samples each, less the pre-skip of 104: 7,896.
    EXPECT_EQ(*big.result, 25u * 320 - 312 / 3);
}

TEST(DecodeOgg, ReaderToldEndFromDamage) {
    // The salvage of an interrupted recording stops at an orderly end, ends at damage past its headers and refuses
    // another structure: the reader says which.
    const Bytes good = part_bytes(3 * 48000);
    const auto all = pages(good);
    using Stop = OggReader::Stop;
    // Reads packets until next() fails and returns the reason; an orderly end is reported as an
    // error as well, so the loop always leaves through it. The source is declared before the
    // reader that refers to it and so outlives it.
    auto stop_of = [](const Bytes& bytes) {
        auto source = view_source(bytes);
        OggReader reader(*source);
        for (;;) {
            auto p = reader.next();
            if (!p) return p.error();
        }
    };
    Bytes flipped = good;
    flipped[all[3].offset + 60] ^= 0x40;
    Bytes zeros(good.begin(), good.begin() + static_cast<long>(all[3].offset));
    // Zeros lack the "OggS" capture pattern, so the reader must report no page here rather than a
    // bad checksum.
    zeros.resize(zeros.size() + 4096, 0);
    // A cut exactly between pages counts as an orderly end for the reader, although decode()
    // refuses such a file for lacking its end of stream.
    const struct {
        const char* name;
        Bytes bytes;
        Stop stop;
    } cases[] = {
        {"whole file", good, Stop::end},
        {"cut at a page boundary", Bytes(good.begin(), good.begin() + static_cast<long>(all[4].offset)), Stop::end},
        {"cut inside a header", Bytes(good.begin(), good.begin() + static_cast<long>(all[4].offset + 10)),
         Stop::truncated},
        {"cut inside a body", Bytes(good.begin(), good.begin() + static_cast<long>(all[4].offset + 200)),
         Stop::truncated},
        {"byte changed", flipped, Stop::checksum},
        {"zeros after a page", zeros, Stop::not_a_page},
        {"a page of another version", edit_page(good, 3, [](Bytes& h, Bytes&) { h[4] = 1; }), Stop::not_a_page},
        {"a page numbered out of turn", edit_page(good, 3, [](Bytes& h, Bytes&) { h[18] = 9; }), Stop::sequence},
        {"a continuation with nothing to continue", edit_page(good, 3, [](Bytes& h, Bytes&) { h[5] |= 1; }),
         Stop::invalid},
    };
    for (const auto& c : cases) EXPECT_EQ(stop_of(c.bytes), c.stop) << c.name;

    // Packets carry their page's granule and the three flags.
    auto source = view_source(good);
    OggReader reader(*source);
    std::vector<OggReader::Packet> seen;
    for (auto p = reader.next(); p; p = reader.next()) seen.push_back(*p);
    // Two headers, 150 packets of 960 samples for the three seconds, and one more to hold the 312
    // samples of lookahead.
    ASSERT_EQ(seen.size(), 2 + 150 + 1u);
    EXPECT_TRUE(seen[0].first && seen[0].last_of_page && !seen[1].first);
    // Index 51 is the fiftieth audio packet, the last on its page, and 50 * 960 = 48,000.
    EXPECT_EQ(seen[51].granule, 48000);
    EXPECT_TRUE(seen[51].last_of_page);
    EXPECT_FALSE(seen[50].last_of_page);
    // The packet before it has the same granule although it ends 960 samples earlier: the value is
    // the page's, so it gives a packet's own end only when last_of_page is set.
    EXPECT_EQ(seen[50].granule, 48000);
    EXPECT_TRUE(seen.back().last_of_stream);
    // The final granule covers the input plus the pre-skip, 144,312, and not the 144,960 samples
    // the packets hold; the difference is padding to cut.
    EXPECT_EQ(seen.back().granule, 3 * 48000 + 312);
    EXPECT_EQ(seen.back().serial, 1u);
}

}  // namespace
}  // namespace velto::audio::decode::test
