/*
 * Drives the Recorder with a fake audio device and checks its answers, the parts on disk and the
 * messages sent to the `failed` channel. A typical test sets up the fake, starts the recorder
 * through Rig and pushes samples; they pass through a queue to the recorder thread, which writes
 * the part. stop() consumes the handle and returns the parts or the message that ended the
 * recording. Where the outcome depends on timing, tests hold the stream's teardown or wait on the
 * channel.
 */
#include "recorder/recorder.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <future>

#include "support/fake_audio.hpp"
#include "support/ogg_pages.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using velto::recorder::Recorder;
using namespace velto::test;
using namespace velto::test::ogg;
using Format = velto::platform::audio_device::SampleFormat;

namespace {

constexpr const char* kInterrupted = "麦克风录音中断，请检查设备后恢复已保存的录音。";
constexpr const char* kNoMicrophone = "无法使用麦克风，请检查设备和系统录音权限。";
constexpr const char* kNothing = "没有可用的录音，请重新录制。";

// Adds quotes without escaping, so it fits only messages with no quote, backslash or control
// character.
std::string json_string(const std::string& s) { return "\"" + s + "\""; }

// The final granule of a finished part, minus its pre-skip: the samples it holds at 48 kHz.
std::int64_t samples_in(const fs::path& part) {
    auto file = parse_ogg(file_bytes(part));
    // -1 stands for a part that is not closed, so comparing with an expected length also proves
    // that the end-of-stream page is there. A final granule of 72312 with a pre-skip of 312 gives
    // 72000.
    if (file.pages.size() < 3 || !file.pages.back().eos()) return -1;
    return file.pages.back().granule - (file.pages[0].body[10] | file.pages[0].body[11] << 8);
}

// Tests declare the Recorder after the Rig, so it is destroyed first, while the folder, the fake
// device and the channel still exist.
struct Rig {
    TempDir tmp;
    FakeAudio fake;
    std::shared_ptr<FakeChannel> failed = std::make_shared<FakeChannel>();
    fs::path folder() const { return tmp.path() / "rec"; }
    std::optional<Recorder> start() {
        auto r = Recorder::start(folder(), failed);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
        if (!r) return std::nullopt;
        return std::move(*r);
    }
};

// Pauses on another thread while the stream's teardown is held, so the test can act while the
// recorder thread is busy; returns the pause's answer once released.
template <class During>
velto::Result<void> pause_with_held_teardown(Rig& run, Recorder& rec, During during) {
    // The hold has to be in place before the pause is requested, or the teardown could slip
    // through.
    run.fake.hold_teardown();
    auto pausing = std::async(std::launch::async, [&] { return rec.set_paused(true); });
    EXPECT_TRUE(run.fake.wait_for_teardown());
    // By now the recorder thread sits in the teardown and takes nothing from the queue. The
    // release must come before get(), which would otherwise wait forever.
    during();
    run.fake.release_teardown();
    return pausing.get();
}

}  // namespace

TEST(RecorderDownmix, ConvertsEveryFormatAndAveragesFrames) {
    auto mix = [](Format f, std::uint16_t ch, const auto& v) {
        return velto::recorder::downmix(f, ch, v.data(), v.size());
    };
    using V = std::vector<float>;
    // Signed integers are divided by half their range and each frame is averaged: (16384 - 16384)
    // / 2 = 0 for the first.
    EXPECT_EQ((V{0.0f, 32767.0f / 32768.0f}),
              mix(Format::I16, 2, std::vector<std::int16_t>{16384, -16384, 32767, 32767}));
    // The size passed in counts samples, not frames; the fifth sample is half a stereo frame and
    // is dropped.
    EXPECT_EQ(2u, mix(Format::I16, 2, std::vector<std::int16_t>{1, 2, 3, 4, 5}).size());
    EXPECT_EQ((V{-1.0f, 127.0f / 128.0f}), mix(Format::I8, 1, std::vector<std::int8_t>{-128, 127}));
    // Unsigned formats are centred before scaling: (255 - 128) / 128 = 127/128.
    EXPECT_EQ((V{-1.0f, 0.0f, 127.0f / 128.0f}), mix(Format::U8, 1, std::vector<std::uint8_t>{0, 128, 255}));
    EXPECT_EQ((V{-1.0f, 0.0f, 32767.0f / 32768.0f}), mix(Format::U16, 1, std::vector<std::uint16_t>{0, 32768, 65535}));
    EXPECT_EQ((V{-1.0f, 8388607.0f / 8388608.0f}), mix(Format::I24, 1, std::vector<std::int32_t>{-8388608, 8388607}));
    // INT_MAX / 2^31 is just below 1 and rounds to 1.0f, because a float has only 24 significant
    // bits.
    EXPECT_EQ((V{-1.0f, 1.0f}), mix(Format::I32, 1, std::vector<std::int32_t>{INT_MIN, INT_MAX}));
    EXPECT_EQ((V{0.125f}), mix(Format::F32, 2, std::vector<float>{0.5f, -0.25f}));
    EXPECT_EQ((V{static_cast<float>(0.1)}), mix(Format::F64, 1, std::vector<double>{0.1}));
    EXPECT_TRUE(mix(Format::F32, 3, std::vector<float>{1, 2}).empty());

    for (Format f : {Format::I64, Format::U24, Format::U32, Format::U64}) EXPECT_FALSE(velto::recorder::supported(f));
    for (Format f :
         {Format::I8, Format::I16, Format::I24, Format::I32, Format::U8, Format::U16, Format::F32, Format::F64})
        EXPECT_TRUE(velto::recorder::supported(f));
}

TEST(RecorderPermission, AnswersOfThePermissionLayer) {
    const struct {
        FakeAudio::Permission permission;
        const char* message;
    } cases[] = {
        {FakeAudio::Permission::Granted, nullptr},
        {FakeAudio::Permission::Denied, "请在系统设置的「隐私与安全性 → 麦克风」中允许 Velto 录音。"},
        {FakeAudio::Permission::Lost, "未能确认麦克风权限，请在系统授权后重试。"},
        {FakeAudio::Permission::Never, "未能确认麦克风权限，请在系统授权后重试。"},
        {FakeAudio::Permission::Unsupported, kNoMicrophone},
    };
    for (const auto& c : cases) {
        FakeAudio fake;
        fake.permission = c.permission;
        auto ok = velto::recorder::microphone_access(std::chrono::milliseconds(50));
        EXPECT_EQ(c.message == nullptr, ok.has_value());
        if (c.message && !ok) {
            EXPECT_EQ(c.message, ok.error());
        }
    }
}

TEST(RecorderStart, RefusalsOpenNoStreamOrNoneThatStays) {
    const struct {
        const char* name;
        std::function<void(FakeAudio&)> setup;
        const char* message;
        int streams;
    } cases[] = {
        {"denied", [](FakeAudio& f) { f.permission = FakeAudio::Permission::Denied; },
         "请在系统设置的「隐私与安全性 → 麦克风」中允许 Velto 录音。", 0},
        {"no device", [](FakeAudio& f) { f.has_input = false; }, kNoMicrophone, 0},
        {"config", [](FakeAudio& f) { f.config_fails = true; }, kNoMicrophone, 0},
        {"0 channels", [](FakeAudio& f) { f.config.channels = 0; }, kNoMicrophone, 0},
        {"u32", [](FakeAudio& f) { f.config.format = Format::U32; }, "麦克风的采样格式暂不支持。", 0},
        {"rate", [](FakeAudio& f) { f.config.sample_rate = 4000; }, "无法编码录音，请检查麦克风设置。", 0},
        {"build", [](FakeAudio& f) { f.build_fails = true; }, kNoMicrophone, 0},
        {"start", [](FakeAudio& f) { f.start_fails = true; }, kNoMicrophone, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig run;
        c.setup(run.fake);
        // Calls Recorder::start directly, since Rig::start would record a test failure for a
        // refusal.
        auto rec = Recorder::start(run.folder(), run.failed);
        ASSERT_FALSE(rec.has_value());
        EXPECT_EQ(c.message, rec.error());
        // Only the "start" case gets as far as building a stream, which must no longer be
        // capturing afterwards. The message goes to the caller alone; the channel and the folder
        // stay empty.
        EXPECT_EQ(c.streams, run.fake.streams_built.load());
        EXPECT_FALSE(run.fake.capturing());
        EXPECT_TRUE(names_in(run.folder()).empty());
        EXPECT_TRUE(run.failed->messages().empty());
    }
}

TEST(RecorderThread, StopCollectsTheFinishedParts) {
    Rig run;
    // Must be set before start, which builds the stream from it. 15 pushes of 0.1 s at 44100 come
    // out as 1.5 * 48000 = 72000 samples.
    run.fake.config = {44100, 2, Format::F32};
    auto rec = run.start();
    ASSERT_TRUE(rec);
    EXPECT_TRUE(run.fake.capturing());
    for (int i = 0; i < 15; ++i) ASSERT_TRUE(run.fake.push_seconds(0.1));
    auto parts = std::move(*rec).stop();
    ASSERT_TRUE(parts.has_value()) << parts.error();
    ASSERT_EQ(std::vector<fs::path>{run.folder() / "record-1.ogg"}, *parts);
    EXPECT_EQ(72000, samples_in((*parts)[0]));
    EXPECT_FALSE(run.fake.capturing());
    EXPECT_TRUE(run.failed->messages().empty());
}

TEST(RecorderThread, StopBeforeAnySampleIsNoRecording) {
    Rig run;
    auto rec = run.start();
    ASSERT_TRUE(rec);
    auto parts = std::move(*rec).stop();
    ASSERT_FALSE(parts.has_value());
    EXPECT_EQ(kNothing, parts.error());
    // The same message is both returned by stop() and sent to the channel.
    EXPECT_EQ(std::vector<std::string>{json_string(kNothing)}, run.failed->messages());
}

// Pause drops the stream and resume rebuilds it from the configuration found at start. Samples
// queued before the pause are written; those captured while the stream was ending are not.
TEST(RecorderThread, PauseAndResume) {
    Rig run;
    auto rec = run.start();
    ASSERT_TRUE(rec);
    ASSERT_TRUE(run.fake.push_seconds(1));
    // The push succeeds, yet this half second must not reach the file: the total below is 96000,
    // not 120000.
    auto paused = pause_with_held_teardown(run, *rec, [&] { EXPECT_TRUE(run.fake.push_seconds(0.5)); });
    ASSERT_TRUE(paused.has_value()) << paused.error();
    EXPECT_FALSE(run.fake.capturing());
    ASSERT_TRUE(rec->set_paused(true).has_value());  // already paused: acknowledged, no change

    const auto found = run.fake.config;
    // A different configuration at this point would show up below if resume asked the device
    // again.
    run.fake.config = {16000, 2, Format::I16};
    ASSERT_TRUE(rec->set_paused(false).has_value());
    EXPECT_TRUE(run.fake.capturing());
    ASSERT_TRUE(rec->set_paused(false).has_value());  // already running
    // One stream from start and one from the resume; the repeated requests built none.
    EXPECT_EQ(2, run.fake.streams_built.load());
    EXPECT_EQ(found.sample_rate, run.fake.built_configs.back().sample_rate);
    EXPECT_EQ(found.channels, run.fake.built_configs.back().channels);
    EXPECT_EQ(found.format, run.fake.built_configs.back().format);

    ASSERT_TRUE(run.fake.push(std::vector<float>(48000, 0.25f)));
    auto parts = std::move(*rec).stop();
    ASSERT_TRUE(parts.has_value()) << parts.error();
    EXPECT_EQ(96000, samples_in((*parts)[0]));
}

// The queue holds 32 messages; one more while the recorder thread is busy is an interruption,
// which still finishes the parts written so far and is reported once.
TEST(RecorderThread, AFullQueueInterruptsTheRecording) {
    for (int queued : {32, 33}) {
        SCOPED_TRACE(queued);
        Rig run;
        auto rec = run.start();
        ASSERT_TRUE(rec);
        ASSERT_TRUE(run.fake.push_seconds(1));
        // 32 pushes of 10 ms just fill the queue and the 33rd overflows it. They arrive during the
        // teardown, so both cases keep only the first second, 48000 samples.
        auto paused = pause_with_held_teardown(run, *rec, [&] {
            for (int i = 0; i < queued; ++i) run.fake.push(std::vector<float>(480, 0.1f));
        });
        // The pause itself still succeeds after an overflow; the interruption shows up in stop().
        EXPECT_TRUE(paused.has_value());
        auto parts = std::move(*rec).stop();
        EXPECT_TRUE(fs::exists(run.folder() / "record-1.ogg"));
        EXPECT_EQ(48000, samples_in(run.folder() / "record-1.ogg"));
        if (queued == 32) {
            EXPECT_TRUE(parts.has_value());
            EXPECT_TRUE(run.failed->messages().empty());
        } else {
            ASSERT_FALSE(parts.has_value());
            EXPECT_EQ(kInterrupted, parts.error());
            EXPECT_EQ(std::vector<std::string>{json_string(kInterrupted)}, run.failed->messages());
        }
    }
}

TEST(RecorderThread, StreamErrorsByKindAndThread) {
    using velto::platform::audio_device::StreamError;
    for (bool other_thread : {false, true}) {
        for (auto kind : {StreamError::RealtimeRefused, StreamError::DeviceLost}) {
            const bool lost = kind == StreamError::DeviceLost;
            SCOPED_TRACE(std::to_string(other_thread) + (lost ? " lost" : " refused"));
            Rig run;
            auto rec = run.start();
            ASSERT_TRUE(rec);
            ASSERT_TRUE(run.fake.push_seconds(1));
            ASSERT_TRUE(run.fake.error(kind, other_thread));
            // A lost device ends the recording, while a refused realtime request lets it go on to
            // a second second. The loop polls the channel for up to 5 s (500 * 10 ms), so the
            // pause below meets a recording that has already failed.
            if (lost) {
                // The thread ends by itself; the handle's calls answer at once after that.
                for (int i = 0; i < 500 && run.failed->messages().empty(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                auto pause = rec->set_paused(true);
                ASSERT_FALSE(pause.has_value());
                EXPECT_EQ(kInterrupted, pause.error());
            } else {
                ASSERT_TRUE(run.fake.push_seconds(1));
            }
            auto parts = std::move(*rec).stop();
            EXPECT_EQ(!lost, parts.has_value());
            if (lost && !parts) {
                EXPECT_EQ(kInterrupted, parts.error());
            }
            // Even a lost device leaves a closed part with what was pushed before the error;
            // otherwise samples_in would give -1.
            EXPECT_EQ(lost ? 48000 : 96000, samples_in(run.folder() / "record-1.ogg"));
            EXPECT_EQ(lost ? 1u : 0u, run.failed->messages().size());
        }
    }
}

TEST(RecorderThread, FailedResumeEndsWithTheDeviceMessage) {
    Rig run;
    auto rec = run.start();
    ASSERT_TRUE(rec);
    ASSERT_TRUE(run.fake.push_seconds(1.2));
    ASSERT_TRUE(rec->set_paused(true).has_value());
    // Set after the pause, so the first stream was built normally and only the rebuild fails.
    run.fake.build_fails = true;
    auto resumed = rec->set_paused(false);
    ASSERT_FALSE(resumed.has_value());
    // The resume request gets the general interruption message, while stop() and the channel give
    // the device message.
    EXPECT_EQ(kInterrupted, resumed.error());
    auto parts = std::move(*rec).stop();
    ASSERT_FALSE(parts.has_value());
    EXPECT_EQ(kNoMicrophone, parts.error());
    EXPECT_EQ(std::vector<std::string>{json_string(kNoMicrophone)}, run.failed->messages());
    // Capture had stopped at the pause, so the part is finished, with its last unended page.
    EXPECT_EQ(std::set<std::string>{"record-1.ogg"}, names_in(run.folder()));
    EXPECT_EQ(57600, samples_in(run.folder() / "record-1.ogg"));
}

TEST(RecorderThread, DroppingTheHandleStopsTheRecording) {
    Rig run;
    {
        auto rec = run.start();
        ASSERT_TRUE(rec);
        ASSERT_TRUE(run.fake.push_seconds(0.5));
    }
    EXPECT_FALSE(run.fake.capturing());
    // samples_in returns a length only for a closed part, so dropping the handle must have
    // finished the file, and done so before the scope was left.
    EXPECT_EQ(24000, samples_in(run.folder() / "record-1.ogg"));
}

// The real PortAudio layer on a machine without a microphone (CI): the device message.
TEST(RecorderStart, RealAudioLayerWithoutAMicrophone) {
    if (velto::platform::audio_device::system().default_input()) GTEST_SKIP() << "this machine has a microphone";
    TempDir tmp;
    // No channel is given here; the refusal comes back as the return value.
    auto rec = Recorder::start(tmp.path() / "rec", nullptr);
    ASSERT_FALSE(rec.has_value());
    EXPECT_EQ(kNoMicrophone, rec.error());
    EXPECT_TRUE(names_in(tmp.path()).empty());
}

// Capture on its own thread while the handle pauses and resumes: every request is answered, the
// recording ends, and a message, if the loaded machine caused one, is reported exactly once.
TEST(RecorderThread, PausesAndResumesWhileCaptureRuns) {
    Rig run;
    auto rec = run.start();
    ASSERT_TRUE(rec);
    std::atomic<bool> done{false};
    // Pushes 10 ms of audio about every 2 ms, faster than real time, so the queue can overflow;
    // the push result is ignored for that reason and because pushes also fall into pauses.
    std::thread capture([&] {
        while (!done) {
            run.fake.push(std::vector<float>(480, 0.1f));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // Keep ASSERT out of the code from here to join(): an early return would destroy a joinable
    // std::thread, which terminates the process.
    int answered = 0;
    for (int i = 0; i < 40; ++i) {
        // Even i pauses and odd i resumes, so 40 answered requests leave the recording running
        // when stop() is called.
        auto ok = rec->set_paused(i % 2 == 0);
        if (!ok) break;
        ++answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    auto parts = std::move(*rec).stop();
    // Set only after stop() returns, so capture is still pushing while the recording shuts down.
    done = true;
    capture.join();
    auto failed = run.failed->messages();
    if (parts) {
        EXPECT_EQ(40, answered);
        EXPECT_TRUE(failed.empty());
    } else {
        EXPECT_EQ(std::vector<std::string>{json_string(parts.error())}, failed);
    }
}
