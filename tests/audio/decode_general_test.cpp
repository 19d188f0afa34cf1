/*
 * Builds WAV files byte by byte in memory, loads MP3 and M4A fixtures, and runs them through the
 * decoder to check lengths, sample values and refusals. For WAV, wav() takes its format numbers
 * from info(), fills the data chunk through put_sample() and writes the header fields with put().
 * The bytes then go to collect(), which gives back the result and the samples; tests that need a
 * special source or sink call decode() directly. Expected lengths come from resampled(), since the
 * output is 16 kHz mono whatever the input rate.
 */
#include <gtest/gtest.h>

#include "audio/decode_support.hpp"

namespace velto::audio::decode::test {
namespace {

enum class Kind { u8, s16, s24, s32, f32, f64 };

struct KindInfo {
    std::uint16_t tag, bits;
};
// Gives the WAVE format tag (1 for integer PCM, 3 for IEEE float) and the sample width in bits.
// The width must agree with what put_sample() writes, because wav() derives the block size and
// byte rate from it.
KindInfo info(Kind k) {
    switch (k) {
        case Kind::u8: return {1, 8};
        case Kind::s16: return {1, 16};
        case Kind::s24: return {1, 24};
        case Kind::s32: return {1, 32};
        case Kind::f32: return {3, 32};
        case Kind::f64: return {3, 64};
    }
    return {};
}

// Appends the low bytes of v in little-endian order, as RIFF requires, whatever the host's byte
// order: 0x1234 with two bytes becomes 34 12. Higher bytes are dropped, and the 24-bit samples
// rely on that.
void put(Bytes& b, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Expects x within -1 to 1; the integer kinds scale it to their largest positive value and round
// halves away from zero.
void put_sample(Bytes& b, Kind k, double x) {
    switch (k) {
        // 8-bit WAV is unsigned with silence at 128: 0.5 gives 191.5, stored as 192, and -1.0 is
        // stored as 1, not 0.
        case Kind::u8: b.push_back(static_cast<std::uint8_t>(std::lround(x * 127 + 128))); break;
        case Kind::s16: put(b, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(x * 32767))), 2); break;
        case Kind::s24:
            // The low three bytes of the two's complement value are the 24-bit sample: -0.5 rounds
            // to -4194304, or 0xFFC00000, and is written as 00 00 C0.
            put(b, static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(x * 8388607))), 3);
            break;
        case Kind::s32:
            put(b, static_cast<std::uint32_t>(static_cast<std::int32_t>(std::llround(x * 2147483647.0))), 4);
            break;
        case Kind::f32: {
            const float f = static_cast<float>(x);
            std::uint32_t u;
            // Copying the bits keeps the float's exact pattern without breaking the aliasing
            // rules; put() then fixes the byte order.
            std::memcpy(&u, &f, 4);
            put(b, u, 4);
            break;
        }
        case Kind::f64: {
            std::uint64_t u;
            std::memcpy(&u, &x, 8);
            put(b, u, 8);
            break;
        }
    }
}

// A RIFF WAV: interleaved frames from `frame(i, channel)`; the data chunk's declared size may lie.
Bytes wav(Kind kind, int channels, int rate, std::size_t frames, const std::function<double(std::size_t, int)>& frame,
          std::optional<std::uint32_t> declared = std::nullopt) {
    const auto [tag, bits] = info(kind);
    // The samples are encoded first because two size fields in front of them depend on their
    // length.
    Bytes data;
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) put_sample(data, kind, frame(i, c));
    Bytes b = {'R', 'I', 'F', 'F'};
    // The RIFF size counts what follows it: "WAVE" (4), the fmt chunk (8 + 16), the data chunk's
    // header (8) and the samples. It uses the real length even when `declared` gives another one
    // for the data chunk.
    put(b, 4 + 24 + 8 + data.size(), 4);
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    // A 16-byte fmt body makes the whole header 12 + 24 + 8 = 44 bytes, the offset at which the
    // refusal tests patch samples.
    put(b, 16, 4);
    put(b, tag, 2);
    put(b, static_cast<std::uint64_t>(channels), 2);
    put(b, static_cast<std::uint64_t>(rate), 4);
    put(b, static_cast<std::uint64_t>(rate) * channels * bits / 8, 4);
    // Bytes per frame over all channels: six channels of 16 bits give 12.
    put(b, static_cast<std::uint64_t>(channels) * bits / 8, 2);
    put(b, bits, 2);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    put(b, declared.value_or(static_cast<std::uint32_t>(data.size())), 4);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

double tone(std::size_t i, int) { return 0.5 * std::sin(i * 0.05); }

// Output length at 16 kHz, rounded up: 10,000 frames at 22,050 Hz are 7,256.2 samples, so 7,257
// are expected.
std::uint64_t resampled(std::uint64_t frames, std::uint64_t rate) { return (frames * 16000 + rate - 1) / rate; }

TEST(DecodeWav, FormatsAndRatesDecodeToTheResampledLength) {
    const struct {
        Kind kind;
        int channels, rate;
        std::size_t frames;
    } cases[] = {
        {Kind::s16, 1, 44100, 44100}, {Kind::s16, 2, 48000, 24000},  {Kind::s24, 1, 22050, 10000},
        {Kind::s32, 2, 32000, 8000},  {Kind::f32, 1, 96000, 9600},   {Kind::f64, 2, 11025, 5000},
        {Kind::u8, 1, 8000, 8000},    {Kind::s16, 1, 192000, 19200}, {Kind::s16, 6, 48000, 4800},
    };
    for (const auto& c : cases) {
        const Decoded d = collect(wav(c.kind, c.channels, c.rate, c.frames, tone));
        ASSERT_TRUE(d.result) << c.rate << " " << c.channels << ": " << d.result.error();
        EXPECT_EQ(*d.result, resampled(c.frames, c.rate)) << c.rate << " " << c.channels;
        // The returned count must equal what the sink really received.
        EXPECT_EQ(d.samples.size(), *d.result);
    }
}

TEST(DecodeWav, SixteenKilohertzMonoPassesUnchanged) {
    const Decoded d = collect(wav(Kind::s16, 1, 16000, 3000, tone));
    ASSERT_TRUE(d.result);
    ASSERT_EQ(d.samples.size(), 3000u);
    for (std::size_t i = 0; i < 3000; ++i) {
        // Samples are written with a scale of 32767 but read back with 32768. Dividing a 16-bit
        // integer by a power of two is exact in float, so the comparison needs no tolerance.
        const auto x = static_cast<std::int16_t>(std::lround(tone(i, 0) * 32767));
        ASSERT_EQ(d.samples[i], x / 32768.0f) << i;
    }
}

TEST(DecodeWav, SampleValuesConvertToFloat) {
    // Full scale, half scale and zero in every integer width and both float widths, at 16 kHz (no resampler).
    const double values[] = {0.0, 0.5, -0.5, -1.0};
    for (Kind k : {Kind::u8, Kind::s16, Kind::s24, Kind::s32, Kind::f32, Kind::f64}) {
        const Decoded d = collect(wav(k, 1, 16000, 4, [&](std::size_t i, int) { return values[i]; }));
        ASSERT_TRUE(d.result) << static_cast<int>(k);
        ASSERT_EQ(d.samples.size(), 4u);
        // In 8 bits -1.0 is stored as 127 steps below the midpoint, which is 1/128 off a full
        // scale of 128. In 16 bits the same value is about 3e-5 off, well inside 1e-4.
        const double step = k == Kind::u8 ? 1.0 / 128 : 1e-4;
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(d.samples[i], values[i], step) << static_cast<int>(k) << " " << i;
    }
}

TEST(DecodeWav, ChannelsAreAveraged) {
    // Opposite channels cancel to exactly zero, so a decoder that took just one channel would fail
    // here.
    const Decoded d = collect(wav(Kind::f32, 2, 16000, 1000, [](std::size_t, int c) { return c == 0 ? 0.5 : -0.5; }));
    ASSERT_TRUE(d.result);
    for (float x : d.samples) ASSERT_EQ(x, 0.0f);
    // The channels hold 0, 0.25 and 0.5, whose mean is 0.25. Dividing by two instead of three
    // would give 0.375.
    const Decoded three = collect(wav(Kind::f32, 3, 16000, 10, [](std::size_t, int c) { return 0.25 * c; }));
    ASSERT_TRUE(three.result);
    for (float x : three.samples) ASSERT_FLOAT_EQ(x, 0.25f);
}

TEST(DecodeWav, RefusedInputs) {
    Bytes nan = wav(Kind::f32, 1, 16000, 100, tone);
    const float bad = std::numeric_limits<float>::quiet_NaN();
    // Overwrites sample 50 behind the 44-byte header, so valid audio comes before the bad value.
    std::memcpy(nan.data() + 44 + 4 * 50, &bad, 4);
    Bytes inf = wav(Kind::f64, 2, 44100, 100, tone);
    const double huge = 1e300;  // finite, but not as a float
    // The eighth double is the second channel of the fourth frame, so the check must cover more
    // than the first channel.
    std::memcpy(inf.data() + 44 + 8 * 7, &huge, 8);
    // A frame takes four bytes here, so cutting 4 * 100 removes whole frames and three more bytes
    // split one. The header goes on declaring 17,640 bytes in both cuts.
    const Bytes whole = wav(Kind::s16, 2, 44100, 4410, tone);
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"7,999 Hz", wav(Kind::s16, 1, 7999, 8000, tone)},
        {"192,001 Hz", wav(Kind::s16, 1, 192001, 8000, tone)},
        {"cut short on a frame boundary", Bytes(whole.begin(), whole.end() - 4 * 100)},
        {"cut short inside a frame", Bytes(whole.begin(), whole.end() - 4 * 100 - 3)},
        {"NaN sample", nan},
        {"sample beyond float range", inf},
        {"header only", Bytes(whole.begin(), whole.begin() + 44)},
        {"FLAC named .wav", fixture("flac-named.wav")},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'}},
        {"three bytes", Bytes{'R', 'I', 'F'}},
    };
    for (const auto& c : cases) EXPECT_TRUE(refused(collect(c.bytes))) << c.name;

    // The counterparts of the refusals: both rate limits are inclusive, and a declared length may
    // be unknown or smaller than the data, here 4,000 of 8,820 bytes.
    const struct {
        const char* name;
        Bytes bytes;
    } accepted[] = {
        {"8,000 Hz", wav(Kind::s16, 1, 8000, 800, tone)},
        {"192,000 Hz", wav(Kind::s16, 1, 192000, 19200, tone)},
        {"length unknown (0xFFFFFFFF)", wav(Kind::s16, 1, 44100, 4410, tone, 0xFFFFFFFFu)},
        {"shorter declared than present", wav(Kind::s16, 1, 44100, 4410, tone, 4000)},
    };
    for (const auto& c : accepted) EXPECT_TRUE(collect(c.bytes).result) << c.name;
}

// Offsets of the MPEG-1 layer III frames (44.1 kHz) of a file without an ID3v2 tag.
std::vector<std::size_t> mp3_frames(const Bytes& f) {
    // Bit rates by the four-bit index of the frame header; the first and last index name no fixed
    // rate and stand as 0.
    static const int kbps[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    std::vector<std::size_t> starts;
    // Walks from frame to frame and ends at the first place without the eleven set sync bits, or
    // with fewer than four bytes left.
    for (std::size_t at = 0; at + 4 <= f.size() && f[at] == 0xFF && (f[at + 1] & 0xE0) == 0xE0;) {
        starts.push_back(at);
        // A frame of 1,152 samples takes 144 * bit rate / sample rate bytes, rounded down, plus
        // one if the padding bit is set: 128 kbit/s gives 417 or 418.
        at += 144000 * kbps[f[at + 2] >> 4] / 44100 + ((f[at + 2] >> 1) & 1);
    }
    return starts;
}

// Passes reads and seeks through but hides the length, so the decoder has to find the end by
// reading.
class UnsizedSource final : public Source {
public:
    explicit UnsizedSource(Bytes b) : inner_(memory_source(std::move(b))) {}
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override { return inner_->read(buffer); }
    Result<void> seek(std::uint64_t offset) override { return inner_->seek(offset); }
    std::optional<std::uint64_t> size() override { return std::nullopt; }

private:
    std::unique_ptr<Source> inner_;
};

TEST(DecodeMp3, TaggedAndLooseFilesDecode) {
    // LAME's delay and padding are trimmed from the tagged file (88,200 frames at 44.1 kHz); the loose file keeps
    // its 78 frames whole, also with an ID3v1 tag behind its last frame.
    Bytes id3v1 = fixture("loose.mp3");
    // An ID3v1 tag is a fixed block of 128 bytes that starts with "TAG" and sits at the very end
    // of the file.
    Bytes tag(128, ' ');
    std::memcpy(tag.data(), "TAGTitle", 8);
    id3v1.insert(id3v1.end(), tag.begin(), tag.end());
    const struct {
        const char* name;
        Bytes bytes;
        // Works out as 32,000 for the trimmed file and, from 78 * 1152 = 89,856 frames, 32,601 for
        // the untrimmed ones.
        std::uint64_t expected;
    } cases[] = {
        {"tagged", fixture("tagged.mp3"), resampled(88200, 44100)},
        {"loose", fixture("loose.mp3"), resampled(78 * 1152, 44100)},
        {"loose with ID3v1", id3v1, resampled(78 * 1152, 44100)},
    };
    for (const auto& c : cases) {
        const Decoded d = collect(c.bytes);
        ASSERT_TRUE(d.result) << c.name << ": " << d.result.error();
        EXPECT_EQ(*d.result, c.expected) << c.name;
    }
    // Without a known length the end check looks behind the last frame and finds the end of the file.
    auto r = decode(std::make_unique<UnsizedSource>(id3v1), [](std::span<const float>) -> Result<void> { return {}; });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, resampled(78 * 1152, 44100));
}

TEST(DecodeMp3, DamagedOrCutFilesAreRefused) {
    const Bytes loose = fixture("loose.mp3"), tagged = fixture("tagged.mp3");
    const auto frames = mp3_frames(loose);
    // Guards the indices 40 and 41 used below, and shows that the walk reached the last frame.
    ASSERT_EQ(frames.size(), 78u);
    const std::size_t mid = frames[40];
    // Applies the change to a fresh copy of the loose file, so no case sees another's damage.
    auto damaged = [&](auto change) {
        Bytes b = loose;
        change(b);
        return b;
    };
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"sync of a middle frame lost", damaged([&](Bytes& b) { b[mid] = 0; })},
        {"side information of a middle frame damaged",
         damaged([&](Bytes& b) { std::fill_n(b.begin() + mid + 4, 17, 0xFF); })},
        {"half of a middle frame missing",
         damaged([&](Bytes& b) { b.erase(b.begin() + mid + 100, b.begin() + frames[41]); })},
        {"tagged file cut in half", Bytes(tagged.begin(), tagged.begin() + tagged.size() / 2)},
        {"tagged file cut by ten frames", Bytes(tagged.begin(), tagged.end() - 2090)},
    };
    for (const auto& c : cases) EXPECT_TRUE(refused(collect(c.bytes))) << c.name;
}

// Sets the declared presentation (mvhd) of an M4A, in its own time scale.
Bytes with_presentation(Bytes m4a, double seconds) {
    const auto at = std::search(m4a.begin(), m4a.end(), std::begin("mvhd"), std::end("mvhd") - 1) - m4a.begin();
    // The version byte follows the four-letter type. The offsets 16 for the time scale and 20 for
    // the duration, counted from the type, hold just for version 0.
    EXPECT_EQ(m4a[at + 4], 0);  // version 0: 32-bit fields
    auto be32 = [&](std::size_t p) {
        return (std::uint32_t{m4a[p]} << 24) | (std::uint32_t{m4a[p + 1]} << 16) | (std::uint32_t{m4a[p + 2]} << 8) |
               m4a[p + 3];
    };
    const auto scale = be32(at + 16);
    // The duration is stored in ticks of the file's own scale: 2.0 s at 1,000 ticks per second is
    // 2,000.
    const auto ticks = static_cast<std::uint32_t>(std::lround(seconds * scale));
    // MP4 fields are big-endian, so the top byte goes first.
    for (int i = 0; i < 4; ++i) m4a[at + 20 + i] = static_cast<std::uint8_t>(ticks >> (24 - 8 * i));
    return m4a;
}

TEST(DecodeM4a, DecodesTheWholeTrackWithoutItsEditList) {
    // 88 AAC packets of 1,024 frames: priming and tail padding stay, as the edit list is not applied.
    for (const char* name : {"tone.m4a", "faststart.m4a"}) {
        const Decoded d = collect(fixture(name));
        ASSERT_TRUE(d.result) << name << ": " << d.result.error();
        // 88 * 1024 = 90,112 frames come to 32,694 samples after rounding up.
        EXPECT_EQ(*d.result, resampled(88 * 1024, 44100)) << name;
    }
}

TEST(DecodeM4a, PresentationMustMatchTheTrack) {
    // The track lasts 89,224 / 44,100 s = 2.02322 s; the tolerance is 3,136 / 44,100 + 0.002 = 0.07311 s.
    const Bytes m4a = fixture("tone.m4a");
    // The limits are 2.02322 - 0.07311 = 1.95011 s and 2.02322 + 0.07311 = 2.09633 s, so the cases
    // sit within about a millisecond on both sides of each.
    const struct {
        double presentation;
        bool accepted;
    } cases[] = {{2.0, true}, {1.951, true}, {1.950, false}, {2.096, true}, {2.097, false}, {0.5, false}};
    for (const auto& c : cases) {
        const Decoded d = collect(with_presentation(m4a, c.presentation));
        if (c.accepted) {
            EXPECT_TRUE(d.result) << c.presentation;
        } else {
            ASSERT_FALSE(d.result) << c.presentation;
            EXPECT_EQ(d.result.error(), M4A_EDITED) << c.presentation;
            // The mismatch has to be found before any audio goes out, as the sink cannot take
            // samples back.
            EXPECT_TRUE(d.samples.empty());
        }
    }
}

TEST(DecodeM4a, CutFilesAreRefused) {
    // The first file has its index before the audio, the second behind it. A cut therefore leaves
    // an index pointing at missing packets in one and no index at all in the other.
    const Bytes front = fixture("faststart.m4a"), back = fixture("tone.m4a");
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"index first, cut in the audio", Bytes(front.begin(), front.begin() + front.size() / 2)},
        {"index first, last packets cut", Bytes(front.begin(), front.end() - 100)},
        {"index last, cut before it", Bytes(back.begin(), back.begin() + back.size() / 2)},
    };
    for (const auto& c : cases) EXPECT_TRUE(refused(collect(c.bytes))) << c.name;
}

TEST(DecodeGeneral, ReadFailureIsRefusedWherever) {
    for (const Bytes& file : {fixture("tone.m4a"), fixture("loose.mp3"), wav(Kind::s16, 2, 44100, 20000, tone)}) {
        // The offsets fall at the start, among the headers, inside the audio and just before the
        // end, so opening, decoding and the final check each meet a failure.
        for (std::size_t at : {std::size_t{0}, std::size_t{8}, std::size_t{100}, file.size() / 3, file.size() - 10}) {
            auto r = decode(std::make_unique<FailingSource>(file, at),
                            [](std::span<const float>) -> Result<void> { return {}; });
            ASSERT_FALSE(r) << at;
            EXPECT_EQ(r.error(), UNDECODABLE) << at;
        }
    }
}

TEST(DecodeGeneral, SecondsAreExactOrNothing) {
    using Base = std::optional<std::pair<std::int64_t, std::int64_t>>;
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const struct {
        std::optional<std::int64_t> ticks;
        Base base;
        // Ticks times the base, a fraction of a second: 2,000,000 at 1/1,000,000 is 2.0. Nothing
        // is expected when a part is missing, the numerator is zero or the product exceeds 64
        // bits, as max * 3 / 2 does.
        std::optional<double> expected;
    } cases[] = {
        {89224, Base{{1, 44100}}, 89224.0 / 44100},
        {2000000, Base{{1, 1000000}}, 2.0},
        {max, Base{{1, 1000000000}}, 9223372036.854775807},
        {max, Base{{max, 1}}, std::nullopt},  // does not fit
        {max, Base{{3, 2}}, std::nullopt},
        {10, Base{{0, 1}}, std::nullopt},
        {std::nullopt, Base{{1, 1}}, std::nullopt},
        {10, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = seconds(c.ticks, c.base);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.ticks.value_or(-1);
        if (got) {
            // Near 9.2e9 neighbouring doubles lie about 2e-6 apart, so for the largest case this
            // tolerance demands the very same double.
            EXPECT_NEAR(*got, *c.expected, 1e-9);  // nanoseconds
        }
    }
}

TEST(DecodeGeneral, SinkMessageStopsDecodingAtOnce) {
    for (const char* name : {"tagged.mp3", "tone.m4a"}) {
        int calls = 0;
        auto r = decode(memory_source(fixture(name)), [&](std::span<const float>) -> Result<void> {
            ++calls;
            return fail("已取消转录。");
        });
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), "已取消转录。");
        // A single call shows that no further block is flushed after the sink has failed; its
        // message must also come back unchanged.
        EXPECT_EQ(calls, 1) << name;
    }
}

}  // namespace
}  // namespace velto::audio::decode::test
