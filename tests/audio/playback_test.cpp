/*
 * Plays short WAV files through playback::play into a fake output device and checks the samples
 * written, the positions reported and the way a playback ends. play is not handed the fake, so a
 * test constructs and configures it before the call, then reads its counters and written samples
 * afterwards. The cancel flag and the progress receiver are shared with the playback while it
 * runs. Tests that must act in mid-playback run play on another thread and hold the fake's pump
 * still with stalled until they have set up their case.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include "audio/audio.hpp"
#include "audio/decode.hpp"
#include "audio/playback.hpp"
#include "harness/eventually.hpp"
#include "support/fake_playback.hpp"
#include "support/speech.hpp"
#include "support/temp_dir.hpp"

namespace velto::playback_test {
namespace {

namespace playback = velto::audio::playback;
namespace device = velto::platform::audio_device;
using device::SampleFormat;
using test::FakeOutput;
using test::Positions;
using testing::eventually;
using Clock = std::chrono::steady_clock;

// A 16 kHz mono WAV of `samples` samples at a constant level, so that no resampled sample is exactly 0.
std::filesystem::path tone(const std::filesystem::path& dir, std::size_t samples, float level = 0.25f) {
    // The sample count in the name keeps tones of different lengths apart in one directory; the
    // same count overwrites the earlier file, whatever its level.
    auto path = dir / ("tone-" + std::to_string(samples) + ".wav");
    velto::test::speech::write_wav16(path, std::vector<float>(samples, level));
    return path;
}

// Positions are milliseconds. A failed ASSERT leaves only this helper, and the calling test goes
// on.
void expect_progress_rule(const std::vector<std::int64_t>& sent, std::int64_t length) {
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), length);
    // Steps of at least 100 ms; only the full length at the end may come sooner.
    std::int64_t last = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // The last entry needs just 1 ms of progress. For a length of 200, {100, 200} and {200}
        // pass, while {100, 150, 200} fails at 150.
        EXPECT_GE(sent[i] - last, i + 1 < sent.size() ? playback::PROGRESS_STEP_MS : 1) << "after " << last;
        last = sent[i];
    }
}

TEST(PlaybackConversion, EachFormat) {
    // Values beyond full scale must clamp and NaN must come out as silence. For the integer
    // formats 1.0 clamps as well: in I8 it would be 128, one more than fits. Unsigned formats are
    // shifted by half their range, so 0.5 in U8 is 128 + 64 = 192.
    const float xs[] = {-1.5f, -1.0f, -0.5f, 0.0f, 0.5f, 1.0f, 1.5f, std::numeric_limits<float>::quiet_NaN()};
    const struct {
        SampleFormat format;
        std::vector<double> want;  // for each x above
        double silence;
    } cases[] = {
        {SampleFormat::F32, {-1, -1, -0.5, 0, 0.5, 1, 1, 0}, 0},
        {SampleFormat::F64, {-1, -1, -0.5, 0, 0.5, 1, 1, 0}, 0},
        {SampleFormat::I8, {-128, -128, -64, 0, 64, 127, 127, 0}, 0},
        {SampleFormat::I16, {-32768, -32768, -16384, 0, 16384, 32767, 32767, 0}, 0},
        {SampleFormat::I24, {-8388608, -8388608, -4194304, 0, 4194304, 8388607, 8388607, 0}, 0},
        {SampleFormat::I32, {-2147483648.0, -2147483648.0, -1073741824, 0, 1073741824, 2147483647, 2147483647, 0}, 0},
        {SampleFormat::U8, {0, 0, 64, 128, 192, 255, 255, 128}, 128},
        {SampleFormat::U16, {0, 0, 16384, 32768, 49152, 65535, 65535, 32768}, 32768},
    };
    // A double holds each of these sample types exactly, so one table and one EXPECT_EQ serve them
    // all. memcpy avoids reading the byte buffer through a pointer of another type.
    auto read = [](SampleFormat f, const unsigned char* b, std::size_t i) -> double {
        switch (f) {
            case SampleFormat::F32: {
                float v;
                std::memcpy(&v, b + 4 * i, 4);
                return v;
            }
            case SampleFormat::F64: {
                double v;
                std::memcpy(&v, b + 8 * i, 8);
                return v;
            }
            case SampleFormat::I8: return static_cast<std::int8_t>(b[i]);
            case SampleFormat::U8: return b[i];
            case SampleFormat::I16: {
                std::int16_t v;
                std::memcpy(&v, b + 2 * i, 2);
                return v;
            }
            case SampleFormat::U16: {
                std::uint16_t v;
                std::memcpy(&v, b + 2 * i, 2);
                return v;
            }
            // I24 and I32 both land here: a 24-bit sample sits in a four-byte slot, and its sign
            // has to be extended through the top byte for the negative cases to match.
            default: {
                std::int32_t v;
                std::memcpy(&v, b + 4 * i, 4);
                return v;
            }
        }
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(playback::supported(c.format));
        // There are 16 slots, prefilled with 0xAA: samples go to 0 to 7, silence to 8 to 11, and
        // slot 12 must keep its fill, which shows that the second bound of write_silence is
        // exclusive.
        std::vector<unsigned char> buffer(16 * device::sample_bytes(c.format), 0xAA);
        for (std::size_t i = 0; i < std::size(xs); ++i) playback::write_sample(c.format, buffer.data(), i, xs[i]);
        playback::write_silence(c.format, buffer.data(), std::size(xs), 12);
        for (std::size_t i = 0; i < std::size(xs); ++i)
            EXPECT_EQ(read(c.format, buffer.data(), i), c.want[i]) << int(c.format) << " x=" << xs[i];
        for (std::size_t i = std::size(xs); i < 12; ++i) EXPECT_EQ(read(c.format, buffer.data(), i), c.silence);
        EXPECT_NE(read(c.format, buffer.data(), 12), c.silence) << "silence beyond its range";
    }
}

TEST(PlaybackDevice, RefusedBeforeDecoding) {
    test::TempDir dir;
    const auto file = tone(dir.path(), 8000);
    const std::string device_failed(playback::DEVICE_FAILED), unsupported(playback::UNSUPPORTED_FORMAT);
    // The rates 7999 and 192001 lie just outside the range whose ends, 8000 and 192000, are played
    // in PositionsFollowWhatWasHeard. built is true only where the failure comes after the stream
    // exists.
    const struct {
        const char* what;
        std::function<void(FakeOutput&)> set;
        std::string message;
        bool built;
    } cases[] = {
        {"no output device", [](FakeOutput& f) { f.has_output = false; }, device_failed, false},
        {"configuration unreadable", [](FakeOutput& f) { f.config_fails = true; }, device_failed, false},
        {"no channels", [](FakeOutput& f) { f.config.channels = 0; }, device_failed, false},
        {"rate 7999", [](FakeOutput& f) { f.config.sample_rate = 7999; }, device_failed, false},
        {"rate 192001", [](FakeOutput& f) { f.config.sample_rate = 192001; }, device_failed, false},
        {"signed 64 bit", [](FakeOutput& f) { f.config.format = SampleFormat::I64; }, unsupported, false},
        {"unsigned 24 bit", [](FakeOutput& f) { f.config.format = SampleFormat::U24; }, unsupported, false},
        {"unsigned 32 bit", [](FakeOutput& f) { f.config.format = SampleFormat::U32; }, unsupported, false},
        {"unsigned 64 bit", [](FakeOutput& f) { f.config.format = SampleFormat::U64; }, unsupported, false},
        {"build fails", [](FakeOutput& f) { f.build_fails = true; }, device_failed, false},
        {"start fails", [](FakeOutput& f) { f.start_fails = true; }, device_failed, true},
    };
    for (const auto& c : cases) {
        // A new fake for each case starts its counters at zero and drops the previous case's
        // fault.
        FakeOutput fake;
        c.set(fake);
        std::atomic<bool> cancel{false};
        Positions progress;
        auto r = playback::play(file, cancel, progress);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.message) << c.what;
        EXPECT_EQ(fake.streams_built.load(), c.built ? 1 : 0) << c.what;
        // A stream that was built but failed to start must still be destroyed.
        EXPECT_EQ(fake.streams_destroyed.load(), fake.streams_built.load()) << c.what;
        EXPECT_TRUE(progress.sent().empty()) << c.what;
    }
}

// The three calls share one fake, so its counters add up from one call to the next.
TEST(PlaybackDevice, FilesThatCannotPlay) {
    test::TempDir dir;
    FakeOutput fake;
    std::atomic<bool> cancel{false};
    Positions progress;

    auto missing = playback::play(dir.path() / "gone.wav", cancel, progress);
    EXPECT_EQ(missing.error(), audio::OPEN_FAILED);
    // The file is opened before the output device, so a missing file never touches the device.
    EXPECT_EQ(fake.outputs_opened.load(), 0);

    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // play opens the file.
    std::ofstream(dir.path() / "junk.wav", std::ios::binary) << std::string(4096, 'j');
    auto junk = playback::play(dir.path() / "junk.wav", cancel, progress);
    EXPECT_EQ(junk.error(), audio::decode::UNDECODABLE);
    // The device has been opened by now, but no stream may start for data that does not decode.
    EXPECT_EQ(fake.streams_started.load(), 0);
    EXPECT_TRUE(progress.sent().empty());

    // A flag already set opens nothing at all, not even the file.
    cancel = true;
    // The path that gave OPEN_FAILED above now ends in success. The count of 1 is left over from
    // the junk file.
    EXPECT_TRUE(playback::play(dir.path() / "gone.wav", cancel, progress));
    EXPECT_EQ(fake.outputs_opened.load(), 1);
}

TEST(PlaybackPlay, PositionsFollowWhatWasHeard) {
    test::TempDir dir;
    const struct {
        std::uint32_t rate;
        std::uint16_t channels;
        std::size_t samples;  // at 16 kHz
        // In milliseconds, which is samples / 16: 3200 samples last 200 ms.
        std::int64_t length;
    } cases[] = {
        {48000, 2, 16000, 1000}, {44100, 2, 16000, 1000},
        {48000, 1, 3200, 200},  // shorter than the quarter second that starts the stream
        {8000, 1, 1600, 100},    {192000, 2, 1600, 100},
    };
    for (const auto& c : cases) {
        FakeOutput fake;
        fake.config = {c.rate, c.channels, SampleFormat::F32};
        std::atomic<bool> cancel{false};
        Positions progress;
        auto r = playback::play(tone(dir.path(), c.samples), cancel, progress);
        ASSERT_TRUE(r) << c.rate << ": " << r.error();
        expect_progress_rule(progress.sent(), c.length);
        EXPECT_EQ(fake.streams_started.load(), 1);
        EXPECT_EQ(fake.streams_destroyed.load(), 1);

        // Every mono sample on every channel, and all of them played.
        const auto out = fake.written();
        std::size_t sounding = 0;
        for (std::size_t i = 0; i + c.channels <= out.size(); i += c.channels) {
            for (std::size_t ch = 1; ch < c.channels; ++ch) ASSERT_EQ(out[i + ch], out[i]) << c.rate;
            // The tone is never 0, so a zero frame is silence the callback added, and each frame
            // counts once however many channels it has.
            if (out[i] != 0.0f) ++sounding;
        }
        // 1600 samples at 8000 Hz should give 800 frames. The tolerance is 1 ms of the device
        // rate, here 8 frames, for what the resampler adds or loses at the edges.
        const double expected = std::ceil(double(c.samples) * c.rate / 16000);
        EXPECT_NEAR(double(sounding), expected, 0.001 * c.rate) << c.rate;
    }
}

TEST(PlaybackPlay, WithoutConversionSamplesPassUnchanged) {
    test::TempDir dir;
    FakeOutput fake;
    // The device matches the file's rate and channel count, so neither resampling nor channel
    // spreading applies.
    fake.config = {16000, 1, SampleFormat::F32};
    std::vector<float> ramp;
    // Each value is a whole number of 1/32768 steps between -1999 and 2000, so it survives the
    // 16-bit file exactly.
    for (int i = 0; i < 6000; ++i) ramp.push_back(float((i % 2000) + 1 - 1000 * (i % 3)) / 32768.0f);
    // The sum is zero at some points, for example i = 4999, where it is 1000 - 1000. Such samples
    // would be dropped with the silence filtered out below, so they are moved one step up.
    for (auto& x : ramp)
        if (x == 0.0f) x = 1.0f / 32768.0f;
    const auto path = dir.path() / "ramp.wav";
    velto::test::speech::write_wav16(path, ramp);
    std::atomic<bool> cancel{false};
    Positions progress;
    ASSERT_TRUE(playback::play(path, cancel, progress));
    std::vector<float> heard;
    for (float x : fake.written())
        if (x != 0.0f) heard.push_back(x);  // the callback's silence between and after chunks
    // Exact equality also rules out lost, repeated or reordered chunks.
    EXPECT_EQ(heard, ramp);
}

TEST(PlaybackPlay, EachDeviceFormatPlays) {
    test::TempDir dir;
    const auto file = tone(dir.path(), 1600);
    for (auto format : {SampleFormat::I8, SampleFormat::I16, SampleFormat::I24, SampleFormat::I32, SampleFormat::U8,
                        SampleFormat::U16, SampleFormat::F64}) {
        FakeOutput fake;
        fake.config = {48000, 2, format};
        std::atomic<bool> cancel{false};
        Positions progress;
        auto r = playback::play(file, cancel, progress);
        ASSERT_TRUE(r) << int(format) << ": " << r.error();
        EXPECT_EQ(progress.sent().back(), 100) << int(format);
    }
}

// The stream starts once a quarter second is queued, and decoding waits while that much is: the device's first
// buffer, far larger than the file, finds only that much (plus the block that crossed the line).
TEST(PlaybackPlay, DecodingRunsAQuarterSecondAhead) {
    test::TempDir dir;
    FakeOutput fake;
    fake.config = {48000, 1, SampleFormat::F32};
    // 960000 frames are 20 s, twice the length of the file, so a decoder that did not wait could
    // have the whole tone in the first buffer.
    fake.period_frames = 48000 * 20;
    fake.period_sleep = std::chrono::microseconds(20000);
    fake.stalled = true;
    std::atomic<bool> cancel{false};
    Positions progress;
    // The file is written while the lambda is being created, on this thread, so that work is done
    // before the playback begins.
    auto done = std::async(std::launch::async,
                           [&, file = tone(dir.path(), 16000 * 10)] { return playback::play(file, cancel, progress); });
    ASSERT_TRUE(eventually([&] { return fake.streams_started.load() == 1; }));
    // Gives the decoder time to run on past the limit, if it were going to, before the pump takes
    // its first buffer.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fake.stalled = false;
    auto r = done.get();
    ASSERT_TRUE(r) << r.error();
    const auto out = fake.written();
    ASSERT_GE(out.size(), fake.period_frames);
    // Only the first period is counted; nonzero samples in it were queued before the device began
    // to read.
    const auto first = std::count_if(out.begin(), out.begin() + fake.period_frames, [](float x) { return x != 0.0f; });
    // The bounds are 12000 frames and 12000 + 12288 = 24288 frames, against 480000 for the whole
    // file.
    EXPECT_GE(first, 48000 / 4);
    EXPECT_LE(first, 48000 / 4 + 3 * 4096) << "decoding ran ahead of the device";
    EXPECT_EQ(progress.sent().back(), 10000);
}

// Starts a playback of a 10 s file on a pump held still, and waits until its stream has started.
struct Running {
    test::TempDir dir;
    FakeOutput fake;
    std::atomic<bool> cancel{false};
    Positions progress;
    // Declared last, so it is destroyed first, while the members the playback thread uses still
    // exist.
    std::future<Result<void>> done;

    Running() {
        // Must come before the playback starts, or the pump could consume audio before the test
        // has set up its case.
        fake.stalled = true;
        const auto file = tone(dir.path(), 160000);
        // file is captured by copy because it is a local of this constructor, which can return
        // while the thread still runs.
        done = std::async(std::launch::async, [this, file] { return playback::play(file, cancel, progress); });
        EXPECT_TRUE(eventually([&] { return fake.streams_started.load() == 1; }));
    }
    // The cancel goes first so that an unfinished playback stops instead of playing out its 10 s
    // once the pump moves. valid() is false after a test has called get().
    ~Running() {
        cancel = true;
        fake.stalled = false;
        if (done.valid()) done.wait();
    }
};

// The pump is held still: without the cancel the playback would end in the device message once
// 3 s passed without a report, so success shows the cancel was seen while waiting.
TEST(PlaybackStop, CancelWhileWaiting) {
    Running run;
    run.cancel = true;
    // The 60 s are only an upper bound; the result checked next tells a cancel from the 3 s
    // timeout.
    ASSERT_EQ(run.done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto r = run.done.get();
    EXPECT_TRUE(r) << r.error();
    EXPECT_EQ(run.fake.streams_destroyed.load(), 1);
    EXPECT_TRUE(run.progress.sent().empty()) << "a cancelled playback sends no final length";
}

TEST(PlaybackStop, PageGoneStopsWithSuccess) {
    Running run;
    // Set while the pump is still, so no position has been sent yet: two sends are accepted and
    // the third is refused.
    run.progress.accept_count = 2;
    run.fake.stalled = false;
    ASSERT_EQ(run.done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(run.done.get());
    // The test itself never sets the flag, so the playback raised it when the send was refused.
    EXPECT_TRUE(run.cancel.load());
    EXPECT_EQ(run.progress.sent().size(), 2u);
    EXPECT_EQ(run.progress.refused(), 1) << "stopped at the check after the failed send";
    EXPECT_LT(run.fake.written().size(), 2u * 48000 * 10);
}

// Losing the device ends the playback with the device message, while a refused realtime priority
// lets it run to the end. Both are raised with other_thread set and unset, and the outcome must be
// the same.
TEST(PlaybackStop, StreamErrors) {
    const struct {
        device::StreamError kind;
        bool other_thread;
        bool fails;
    } cases[] = {
        {device::StreamError::DeviceLost, false, true},
        {device::StreamError::DeviceLost, true, true},
        {device::StreamError::RealtimeRefused, false, false},
        {device::StreamError::RealtimeRefused, true, false},
    };
    for (const auto& c : cases) {
        Running run;
        ASSERT_TRUE(run.fake.error(c.kind, c.other_thread));
        // The pump is still held, so the playback has time to meet the error while it waits and
        // before audio moves.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        run.fake.stalled = false;
        ASSERT_EQ(run.done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        auto r = run.done.get();
        if (c.fails) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), playback::DEVICE_FAILED);
        } else {
            ASSERT_TRUE(r) << r.error();
            // The full 10 s were reported, so the error neither stopped nor shortened the
            // playback.
            EXPECT_EQ(run.progress.sent().back(), 10000);
        }
    }
}

TEST(PlaybackStop, DeviceThatStopsCallingBack) {
    Running run;
    // The clock starts a little after the stream did, which is why the check below accepts 2900 ms
    // for a 3 s timeout.
    const auto since = Clock::now();
    ASSERT_EQ(run.done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = run.done.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), playback::DEVICE_FAILED);
    EXPECT_GE(Clock::now() - since, std::chrono::milliseconds(2900));
    // A device failure leaves the cancel flag down, unlike a refused progress send.
    EXPECT_FALSE(run.cancel.load());
}

}  // namespace
}  // namespace velto::playback_test
