/*
 * Runs the recording commands against a fake microphone and follows each recording from its
 * pending entry to listed parts, recovery or discard. A successful start makes the article's
 * pendingRecording name a folder below its audio directory, and a successful stop attaches what
 * was written there and clears the entry. After a page load or a lost device the entry stays, and
 * recover_recording then previews, keeps or discards the pieces. Tests read the folder name while
 * the entry exists, because a stop that succeeds takes it away. Some of them write files into that
 * folder by hand to imitate a recording that was cut off.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "harness/harness.hpp"
#include "store/media.hpp"
#include "store/store.hpp"
#include "support/fake_audio.hpp"
#include "support/media_files.hpp"
#include "support/ogg_pages.hpp"
#include "support/temp_dir.hpp"
#include "voice/voice.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::error_of;

constexpr std::string_view BUSY = "另一项音频任务正在进行，请完成后再试。";
// This text and the next one arrive in two ways: as the refusal of a command and, encoded as JSON,
// on the recording's failed channel.
constexpr std::string_view NOTHING = "没有可用的录音，请重新录制。";
constexpr std::string_view INTERRUPTED = "麦克风录音中断，请检查设备后恢复已保存的录音。";
constexpr std::string_view DENIED = "请在系统设置的「隐私与安全性 → 麦克风」中允许 Velto 录音。";
constexpr std::string_view NOT_RECORDING = "当前文章没有正在录制的音频。";
// Answers for a folder already kept or discarded, and also for one that was never this article's
// pending recording.
constexpr std::string_view HANDLED = "这段录音已处理，请重新打开文章。";
constexpr std::string_view PENDING = "请先处理上次中断的录音。";

class RecordingCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(h.setup_error) << *h.setup_error;
        article = h.call("create_article")["id"];
    }

    // Starts recording `id`; the channel that gets the recording's failure.
    std::shared_ptr<testing::FakeChannel> start(const std::string& id) {
        auto [channel, failed] = h.host.make_channel();
        EXPECT_EQ(json(nullptr),
                  h.call("start_recording", {{"id", id}, {"failed", json::parse(h.host.channel_arg(channel))}}));
        return failed;
    }
    std::string start_refusal(const std::string& id) {
        // The command needs a channel argument, but the refusal comes back in the reply, so the
        // channel itself is dropped.
        auto [channel, failed] = h.host.make_channel();
        return h.refusal("start_recording", {{"id", id}, {"failed", json::parse(h.host.channel_arg(channel))}});
    }
    // Null when nothing is pending, otherwise the folder name as a string.
    json pending(const std::string& id) { return h.call("open_article", {{"id", id}})["pendingRecording"]; }
    // For actions that should succeed on the fixture's article; refusals are written out with
    // h.refusal.
    json recover(const std::string& folder, std::string_view action) {
        return h.call("recover_recording", {{"id", article}, {"folder", folder}, {"action", action}});
    }
    fs::path article_dir(const std::string& id) const { return h.app.voice->audio / id; }
    // Lists folders as well as files, so an empty result means that not even an empty folder is
    // left.
    std::vector<std::string> folders(const std::string& id) const { return test::tree(article_dir(id)); }

    // Declared before the harness so that the voice service's last session goes first.
    test::FakeAudio audio;
    testing::Harness h;
    std::string article;
};

// An expected entry of list_audio. The id is the folder plus an index that starts at 0 in each
// recording, while the number in the name counts from 1 across the article.
json part(const std::string& id, const std::string& name, std::int64_t start, std::int64_t duration) {
    return {{"id", id}, {"name", name}, {"startMs", start}, {"durationMs", duration}};
}

TEST_F(RecordingCommands, StartPauseResumeStopAttachesThePartsAfterTheExistingOnes) {
    auto failed = start(article);
    const std::string first = pending(article);
    ASSERT_TRUE(audio.push_seconds(1.0));
    EXPECT_EQ(json(nullptr), h.call("set_recording_paused", {{"id", article}, {"paused", true}}));
    // The fake refuses sound while nothing captures, so this second never reaches the file.
    EXPECT_FALSE(audio.push_seconds(1.0)) << "no capture while paused";
    // Pausing twice is no error.
    EXPECT_EQ(json(nullptr), h.call("set_recording_paused", {{"id", article}, {"paused", true}}));
    EXPECT_EQ(json(nullptr), h.call("set_recording_paused", {{"id", article}, {"paused", false}}));
    ASSERT_TRUE(audio.push_seconds(1.0));
    EXPECT_EQ(json(nullptr), h.call("stop_recording", {{"id", article}}));
    EXPECT_EQ(json(nullptr), pending(article));
    // A pause does not split the recording: 1000 ms before it and 1000 ms after it make one part
    // of 2000 ms.
    EXPECT_EQ(json::array({part(first + "-0", "录音 1", 0, 2000)}), h.call("list_audio", {{"id", article}}));

    // A second recording continues the numbering and the time line.
    auto again = start(article);
    const std::string second = pending(article);
    EXPECT_NE(first, second);
    ASSERT_TRUE(audio.push_seconds(1.0));
    EXPECT_EQ(json(nullptr), h.call("stop_recording", {{"id", article}}));
    // The name and the start go on from the first recording, 2 and 2000 ms, but the index in the
    // id begins at 0 again.
    EXPECT_EQ(json::array({part(first + "-0", "录音 1", 0, 2000), part(second + "-0", "录音 2", 2000, 1000)}),
              h.call("list_audio", {{"id", article}}));
    std::vector<std::string> files = {first, first + "/record-1.ogg", second, second + "/record-1.ogg"};
    // Either folder name may sort first, so the expected list is sorted to match the tree.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, folders(article));
    EXPECT_TRUE(failed->messages().empty());
    EXPECT_TRUE(again->messages().empty());
}

TEST_F(RecordingCommands, PauseAndStopOnlyReachTheArticleThatRecords) {
    EXPECT_EQ(NOT_RECORDING, h.refusal("set_recording_paused", {{"id", article}, {"paused", true}}));
    EXPECT_EQ(NOT_RECORDING, h.refusal("stop_recording", {{"id", article}}));
    start(article);
    // A real article, so the refusals below are about who records and not about an unknown id.
    const std::string other = h.call("create_article")["id"];
    EXPECT_EQ(NOT_RECORDING, h.refusal("set_recording_paused", {{"id", other}, {"paused", true}}));
    EXPECT_EQ(NOT_RECORDING, h.refusal("stop_recording", {{"id", other}}));
    EXPECT_TRUE(audio.push_seconds(0.5)) << "the recording goes on";
    EXPECT_EQ(json(nullptr), h.call("stop_recording", {{"id", article}}));
}

TEST_F(RecordingCommands, StopBeforeAnySampleForgetsTheEmptyRecording) {
    auto failed = start(article);
    const std::string folder = pending(article);
    // The stop is refused and still tidies up: the pending entry and the folder are both gone
    // afterwards.
    EXPECT_EQ(NOTHING, h.refusal("stop_recording", {{"id", article}}));
    EXPECT_EQ(json(nullptr), pending(article));
    EXPECT_TRUE(folders(article).empty());
    // Channel messages are JSON text, hence the dump, which puts the quotes around the string.
    EXPECT_EQ(std::vector<std::string>{json(NOTHING).dump()}, failed->messages());
    // The guard went with the job: the next task may start. A page that is gone misses the
    // message and the stop answers all the same.
    auto gone = start(article);
    gone->set_gone();
    EXPECT_EQ(NOTHING, h.refusal("stop_recording", {{"id", article}}));
    EXPECT_TRUE(gone->messages().empty());
    EXPECT_EQ(json(nullptr), pending(article));
}

TEST_F(RecordingCommands, AFailureWhileRecordingReachesFailedOnceAndKeepsTheParts) {
    auto failed = start(article);
    const std::string folder = pending(article);
    ASSERT_TRUE(audio.push_seconds(1.5));
    // A pause is acknowledged only once what came before it is written.
    EXPECT_EQ(json(nullptr), h.call("set_recording_paused", {{"id", article}, {"paused", true}}));
    // Resumed at once, since the pause only served to get the 1.5 s written before the device is
    // lost.
    EXPECT_EQ(json(nullptr), h.call("set_recording_paused", {{"id", article}, {"paused", false}}));
    ASSERT_TRUE(audio.error(platform::audio_device::StreamError::DeviceLost, true));
    // The failure is reported from another thread, so the test polls for it.
    ASSERT_TRUE(testing::eventually([&] { return !failed->messages().empty(); }));
    EXPECT_EQ(std::vector<std::string>{json(INTERRUPTED).dump()}, failed->messages());
    // Until stop collects it, the failed session keeps its guard.
    EXPECT_EQ(BUSY, start_refusal(article));

    // Stop repeats the failure and frees the guard but attaches nothing. Unlike an empty recording
    // this one stays pending, because 1500 ms can still be recovered.
    EXPECT_EQ(INTERRUPTED, h.refusal("stop_recording", {{"id", article}}));
    EXPECT_EQ(json(folder), pending(article));
    EXPECT_EQ(json::array(), h.call("list_audio", {{"id", article}}));
    EXPECT_EQ(json::array({part(folder + "-0", "录音 1", 0, 1500)}), recover(folder, "preview"));
    // The stop did not send the failure a second time.
    EXPECT_EQ(1u, failed->messages().size());
}

TEST_F(RecordingCommands, APageLoadLeavesTheRecordingPendingForRecovery) {
    // One earlier part: the recovered ones are numbered after it, their starts count from 0.
    start(article);
    ASSERT_TRUE(audio.push_seconds(1.0));
    EXPECT_EQ(json(nullptr), h.call("stop_recording", {{"id", article}}));
    const json earlier = h.call("list_audio", {{"id", article}});

    start(article);
    const std::string folder = pending(article);
    ASSERT_TRUE(audio.push_seconds(1.5));
    // Ends the capture without a stop, so what was written is neither attached nor forgotten.
    h.page_load();
    EXPECT_FALSE(audio.capturing());
    EXPECT_EQ(json(folder), pending(article));
    EXPECT_EQ(NOT_RECORDING, h.refusal("stop_recording", {{"id", article}}));
    const auto before = folders(article);
    EXPECT_EQ(PENDING, start_refusal(article));
    EXPECT_EQ(before, folders(article)) << "no folder for the refused start";

    // A second part the crash left unfinished: its first second was complete.
    const fs::path dir = article_dir(article) / folder;
    auto bytes = test::ogg::file_bytes(dir / "record-1.ogg");
    const auto pages = test::ogg::parse_ogg(bytes).pages;
    // Keeps the pages before the first audio page, that page itself, and 100 bytes beyond it,
    // which leaves a torn page at the end as an interrupted write would.
    bytes.resize(pages[2].offset + pages[2].size + 100);
    test::write_file(dir / "record-2.ogg.part", std::string(bytes.begin(), bytes.end()));

    // The salvaged length is one second less the pre-skip, which the Opus header stores as 16
    // bits, low byte first. At 48 samples per millisecond a pre-skip of 312 would give 47688 / 48
    // = 993, rounded down.
    const std::int64_t salvaged = (48000 - (pages[0].body[10] | pages[0].body[11] << 8)) / 48;
    const json listed =
        json::array({part(folder + "-0", "录音 2", 0, 1500), part(folder + "-1", "录音 3", 1500, salvaged)});
    EXPECT_EQ(listed, recover(folder, "preview"));
    EXPECT_EQ(earlier, h.call("list_audio", {{"id", article}})) << "a preview attaches nothing";
    EXPECT_EQ(listed, recover(folder, "preview")) << "the salvaged file is found again";
    // Keep answers with the same list as the preview, starts still counted from 0.
    EXPECT_EQ(listed, recover(folder, "keep"));
    EXPECT_EQ(json(nullptr), pending(article));
    // In the article's own list the starts move behind the earlier 1000 ms: 0 becomes 1000 and
    // 1500 becomes 2500.
    EXPECT_EQ(json::array({earlier[0], part(folder + "-0", "录音 2", 1000, 1500),
                           part(folder + "-1", "录音 3", 2500, salvaged)}),
              h.call("list_audio", {{"id", article}}));
    // With the entry gone, a repeated keep is refused, so the parts cannot be attached twice.
    EXPECT_EQ(HANDLED, h.refusal("recover_recording", {{"id", article}, {"folder", folder}, {"action", "keep"}}));
    // The unfinished original stays next to its salvaged copy, even after the keep.
    EXPECT_TRUE(fs::exists(dir / "record-2.ogg.part"));
}

TEST_F(RecordingCommands, DiscardRemovesTheFolderAndForgetsTheRecording) {
    start(article);
    const std::string folder = pending(article);
    ASSERT_TRUE(audio.push_seconds(1.2));
    h.page_load();

    // An id other than the pending one is refused although the article does have a recording to
    // recover.
    EXPECT_EQ(HANDLED,
              h.refusal("recover_recording", {{"id", article}, {"folder", store::new_id()}, {"action", "discard"}}));
    const fs::path kept = article_dir(article) / folder / "record-1.ogg";
    // This check is left out where the flag cannot be set; the rest of the test runs either way.
    if (test::set_immutable(kept, true)) {
        EXPECT_EQ("无法移除录音文件，请检查目录权限。",
                  h.refusal("recover_recording", {{"id", article}, {"folder", folder}, {"action", "discard"}}));
        test::set_immutable(kept, false);
        // A discard that could not remove the files keeps the entry, which is why the next attempt
        // can succeed.
        EXPECT_EQ(json(folder), pending(article));
    }
    EXPECT_EQ(json::array(), recover(folder, "discard"));
    EXPECT_EQ(json(nullptr), pending(article));
    EXPECT_TRUE(folders(article).empty());
    EXPECT_EQ(HANDLED, h.refusal("recover_recording", {{"id", article}, {"folder", folder}, {"action", "preview"}}));

    // A folder already gone is discarded all the same.
    start(article);
    const std::string gone = pending(article);
    h.page_load();
    fs::remove_all(article_dir(article) / gone);
    EXPECT_EQ(json::array(), recover(gone, "discard"));
    EXPECT_EQ(json(nullptr), pending(article));
    EXPECT_EQ(json::array(), h.call("list_audio", {{"id", article}}));
}

TEST_F(RecordingCommands, RecoveryOfAnEmptyFolderHasNothingToOffer) {
    start(article);
    const std::string folder = pending(article);
    h.page_load();
    // Unlike a stop, a keep that finds nothing leaves the entry in place, and a discard is what
    // clears it.
    EXPECT_EQ(NOTHING, h.refusal("recover_recording", {{"id", article}, {"folder", folder}, {"action", "keep"}}));
    EXPECT_EQ(json(folder), pending(article));
    EXPECT_EQ(json::array(), recover(folder, "discard"));
}

// A part of `seconds` made from one recorded second repeated: pages renumbered and re-timed.
std::vector<std::uint8_t> long_part(const std::vector<std::uint8_t>& one_second, int seconds) {
    // Expects at least three pages, with the whole recorded second in the third.
    const auto pages = test::ogg::parse_ogg(one_second).pages;
    // Everything before that page is header and is copied once.
    std::vector<std::uint8_t> out(one_second.begin(), one_second.begin() + std::ptrdiff_t(pages[2].offset));
    for (int i = 0; i < seconds; ++i) {
        // Kept as an offset because the insert may move the buffer; the pointer is taken only
        // afterwards.
        const std::size_t at = out.size();
        out.insert(out.end(), one_second.begin() + std::ptrdiff_t(pages[2].offset),
                   one_second.begin() + std::ptrdiff_t(pages[2].offset + pages[2].size));
        auto* page = &out[at];
        // The position at the end of the page in 48 kHz samples: 48000 for the first copy, 96000
        // for the second. Pages that all claimed the same position would not add up to `seconds`.
        const std::uint64_t granule = 48000ull * std::uint64_t(i + 1);
        for (int b = 0; b < 8; ++b) page[6 + b] = std::uint8_t(granule >> (8 * b));
        // The two header pages are numbers 0 and 1, so the copies count from 2. Both fields are
        // stored low byte first.
        for (int b = 0; b < 4; ++b) page[18 + b] = std::uint8_t(std::uint32_t(i + 2) >> (8 * b));
        // Comes last because the page checksum covers the fields just changed.
        test::ogg::reseal(page, pages[2].size);
    }
    return out;
}

TEST_F(RecordingCommands, ALongSalvageLeavesTheDatabaseFree) {
    start(article);
    ASSERT_TRUE(audio.push_seconds(1.0));
    EXPECT_EQ(json(nullptr), h.call("stop_recording", {{"id", article}}));
    const auto sample = h.call("list_audio", {{"id", article}})[0]["id"].get<std::string>();
    // A part id is the 36 characters of its folder, then a dash and the index, so the prefix leads
    // to the file.
    const auto one_second = test::ogg::file_bytes(article_dir(article) / sample.substr(0, 36) / "record-1.ogg");

    start(article);
    const std::string folder = pending(article);
    h.page_load();
    // Fifteen minutes of sound, to make the salvage last long enough for the loop below to catch
    // it at work.
    const auto bytes = long_part(one_second, 900);
    test::write_file(article_dir(article) / folder / "record-1.ogg.part", std::string(bytes.begin(), bytes.end()));

    // Started without waiting for the reply, so that other commands can be sent while it runs.
    auto preview =
        h.start("recover_recording", json{{"id", article}, {"folder", folder}, {"action", "preview"}}.dump());
    // The salvage is under way while its temporary file exists.
    const fs::path dir = article_dir(article) / folder;
    auto salvaging = [&] {
        for (const auto& name : test::names_in(dir))
            if (name.starts_with(".tmp")) return true;
        return false;
    };
    int answered_meanwhile = 0;
    while (!preview.ready()) {
        // Before the salvage begins and after it ends there is nothing to measure, so the loop
        // only looks again.
        if (!salvaging()) continue;
        EXPECT_TRUE(h.dispatch("list_audio", json{{"id", article}}.dump()));
        // Counted only if the temporary file is there both before and after the listing. A listing
        // that had to wait for the salvage would return after the file is gone and not count.
        if (salvaging()) ++answered_meanwhile;
    }
    auto listed = preview.get();
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(1u, json::parse(*listed).size());
    EXPECT_GT(answered_meanwhile, 0) << "the store waited for the salvage";
}

TEST_F(RecordingCommands, StartsThatFailLeaveNothingBehind) {
    // Another audio task holds the guard.
    {
        // Held until the end of this scope, so both commands below meet a busy guard.
        auto guard = h.app.voice->enter();
        ASSERT_TRUE(guard);
        EXPECT_EQ(BUSY, start_refusal(article));
        // The folder is a made-up id, so this answer shows that the guard is tried before the
        // folder is looked up.
        EXPECT_EQ(BUSY,
                  h.refusal("recover_recording", {{"id", article}, {"folder", store::new_id()}, {"action", "keep"}}));
    }
    EXPECT_EQ(json(nullptr), pending(article));

    // No such article: the store refuses the pending row; nothing is created.
    const std::string unknown = store::new_id();
    // 787 is SQLite's code for a failed foreign key: the pending row needs an existing article.
    // The row comes before the folder, so nothing is on disk either.
    EXPECT_EQ("无法读写本地数据库，请检查磁盘空间和权限。(787)", start_refusal(unknown));
    EXPECT_FALSE(fs::exists(article_dir(unknown)));

    // The microphone refused: the row and the new folder go again.
    audio.permission = test::FakeAudio::Permission::Denied;
    EXPECT_EQ(DENIED, start_refusal(article));
    EXPECT_EQ(json(nullptr), pending(article));
    // Only the recording's own folder is undone; the article's directory remains.
    EXPECT_TRUE(fs::exists(article_dir(article)));
    EXPECT_TRUE(folders(article).empty());

    // The undo itself fails: its message is the answer and the folder stays.
    {
        auto db = h.app.db->lock();
        ASSERT_TRUE(db);
        // Blocks the removal of the pending row, which is a step of the undo.
        ASSERT_TRUE(store::execute(**db,
                                   "CREATE TEMP TRIGGER refuse BEFORE DELETE ON pending_recordings "
                                   "BEGIN SELECT RAISE(ABORT,'refused'); END"));
    }
    // The trigger's 1811 takes the place of the microphone message.
    EXPECT_EQ("无法读写本地数据库，请检查磁盘空间和权限。(1811)", start_refusal(article));
    EXPECT_EQ(1u, folders(article).size());
    // The row stays along with the folder, so the recording still shows as pending.
    EXPECT_FALSE(pending(article).is_null());
}

TEST_F(RecordingCommands, TheRecoveryActionIsOneOfThree) {
    // Not a pending folder, yet the answer is about the action, so the action is checked first.
    const std::string folder = store::new_id();
    auto refused = h.refusal("recover_recording", {{"id", article}, {"folder", folder}, {"action", "throw"}});
    EXPECT_NE(std::string::npos, refused.find("action")) << refused;
    EXPECT_NE(std::string::npos, refused.find("\"throw\"")) << refused;
    // The refusal lists every accepted word, so a new action has to be added here too.
    for (const char* name : {"\"preview\"", "\"keep\"", "\"discard\""})
        EXPECT_NE(std::string::npos, refused.find(name)) << refused;
    // A value of the wrong type gets a message that names the accepted words as well.
    EXPECT_NE(std::string::npos,
              h.refusal("recover_recording", {{"id", article}, {"folder", folder}, {"action", 1}}).find("\"keep\""));
}

}  // namespace
}  // namespace velto
