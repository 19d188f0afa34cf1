#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/playback.hpp"
#include "commands/playback.hpp"
#include "harness/harness.hpp"
#include "recorder/files.hpp"
#include "store/media.hpp"
#include "support/fake_playback.hpp"
#include "support/speech.hpp"
#include "voice/voice.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::error_of;

constexpr std::string_view BUSY = "另一项音频任务正在进行，请完成后再试。";

class PlaybackCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(h.setup_error) << *h.setup_error;
        article = h.call("create_article")["id"];
    }

    json channel(std::shared_ptr<testing::FakeChannel>& out) {
        auto [id, ch] = h.host.make_channel();
        out = ch;
        return json::parse(h.host.channel_arg(id));
    }
    json play_args(const std::string& part, std::shared_ptr<testing::FakeChannel>& progress) {
        return {{"id", article}, {"partId", part}, {"progress", channel(progress)}};
    }
    // A tone of `ms` milliseconds imported as the article's next part; its id.
    std::string import_tone(int ms) {
        const auto path = h.root / ("tone-" + std::to_string(ms) + ".wav");
        test::speech::write_wav16(path, std::vector<float>(std::size_t(ms) * 16, 0.25f));
        h.host.answer_open(path);
        EXPECT_EQ(h.call("import_audio", {{"id", article}}), true);
        auto parts = h.call("list_audio", {{"id", article}});
        return parts.back()["id"];
    }
    std::vector<std::int64_t> positions(const testing::FakeChannel& c) {
        std::vector<std::int64_t> out;
        for (const auto& m : c.messages()) out.push_back(std::stoll(m));
        return out;
    }
    // The device at the pace of real time.
    void real_time() { fake.period_sleep = std::chrono::microseconds(10000); }

    test::FakeOutput fake;
    testing::Harness h;
    std::string article;
};

TEST_F(PlaybackCommands, PlaysAPartOfTheArticle) {
    import_tone(400);
    const auto part = import_tone(1000);
    std::shared_ptr<testing::FakeChannel> progress;
    EXPECT_TRUE(h.call("play_audio", play_args(part, progress)).is_null());
    auto sent = positions(*progress);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), 1000) << "the part's own length, not the article's";
    EXPECT_EQ(fake.streams_started.load(), 1);
    EXPECT_EQ(fake.streams_destroyed.load(), 1);

    EXPECT_EQ(h.refusal("play_audio", play_args("no-such-part", progress)), playback_commands::NO_RECORDING);
    for (const auto& e : fs::recursive_directory_iterator(h.app.voice->audio / article))
        if (e.path().filename() == "import.wav") fs::remove(e.path());
    EXPECT_EQ(h.refusal("play_audio", play_args(part, progress)), store::media::PART_MISSING);
    EXPECT_EQ(fake.streams_built.load(), 1);
}

// A piece of the pending recording plays before it is kept, under the id the recovery preview gives it; an
// unfinished piece is salvaged on the way and its original stays.
TEST_F(PlaybackCommands, PlaysAPieceOfAnInterruptedRecording) {
    const std::string folder = "6f1c1d52-3b7e-4f0e-9a55-2d7c1f0e8a11";
    {
        auto lock = h.app.db->lock();
        ASSERT_TRUE(lock);
        ASSERT_TRUE(store::media::begin_recording(**lock, article, folder));
    }
    auto dir = store::media::create_session(h.app.voice->audio, article, folder);
    ASSERT_TRUE(dir) << dir.error();
    {
        // Cut off by a crash: 2.5 s written, never finished; the pages up to 2 s were synced.
        auto cut = recorder::files::Recording::create(*dir, 48000);
        ASSERT_TRUE(cut) << cut.error();
        ASSERT_TRUE(cut->write(std::vector<float>(48000 * 5 / 2, 0.25f)));
    }
    ASSERT_TRUE(fs::exists(*dir / "record-1.ogg.part"));
    std::shared_ptr<testing::FakeChannel> progress;
    EXPECT_TRUE(h.call("play_audio", play_args(folder + "-0", progress)).is_null());
    const auto length = positions(*progress).back();
    EXPECT_GT(length, 1900);
    EXPECT_LE(length, 2000);
    EXPECT_TRUE(fs::exists(*dir / "record-1.ogg"));
    EXPECT_TRUE(fs::exists(*dir / "record-1.ogg.part"));
    EXPECT_EQ(h.refusal("play_audio", play_args(folder + "-1", progress)), playback_commands::NO_RECORDING);
    EXPECT_TRUE(h.call("list_audio", {{"id", article}}).empty()) << "playing a piece keeps nothing";
}

TEST_F(PlaybackCommands, OneAudioTaskAtATimeAndCancel) {
    const auto part = import_tone(10000);
    real_time();
    std::shared_ptr<testing::FakeChannel> progress, other;
    auto playing = h.start("play_audio", play_args(part, progress).dump());
    ASSERT_TRUE(testing::eventually([&] { return !progress->messages().empty(); }));

    EXPECT_EQ(h.refusal("play_audio", play_args(part, other)), BUSY);
    EXPECT_EQ(h.refusal("transcribe", {{"id", article}, {"progress", channel(other)}}), BUSY);
    EXPECT_EQ(h.refusal("import_audio", {{"id", article}}), BUSY);
    EXPECT_TRUE(other->messages().empty());
    // The database is not held across the playback: the window's own commands still answer.
    EXPECT_EQ(h.call("list_audio", {{"id", article}}).size(), 1u);
    EXPECT_FALSE(playing.ready());

    // The device stops calling back first: a cancel that were not honoured while waiting would end in
    // the device message after its 3 s without a report, never in null.
    fake.stalled = true;
    h.call("cancel_audio");
    auto answer = playing.get(std::chrono::seconds(60));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "null");
    EXPECT_EQ(fake.streams_destroyed.load(), 1);
    EXPECT_LT(positions(*progress).back(), 10000);

    // The cancellation does not carry over to the next task.
    const auto short_part = import_tone(300);
    fake.stalled = false;
    fake.period_sleep = std::chrono::microseconds(200);
    EXPECT_TRUE(h.call("play_audio", play_args(short_part, other)).is_null());
    EXPECT_EQ(positions(*other).back(), 300);
}

// A reloaded page no longer takes progress: the failed send sets the cancel flag and the playback ends with null.
TEST_F(PlaybackCommands, ProgressChannelGoneAfterAReload) {
    const auto part = import_tone(10000);
    real_time();
    std::shared_ptr<testing::FakeChannel> progress;
    auto playing = h.start("play_audio", play_args(part, progress).dump());
    ASSERT_TRUE(testing::eventually([&] { return !progress->messages().empty(); }));
    h.host.reload();  // only the channels go; nothing else sets the flag
    auto answer = playing.get(std::chrono::seconds(5));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "null");
    EXPECT_TRUE(h.app.voice->cancel.load());
    EXPECT_LT(positions(*progress).back(), 1000);
    EXPECT_EQ(fake.streams_destroyed.load(), 1);
}

}  // namespace
}  // namespace velto
