/*
 * Drives the commands that import, list and clean up audio, and checks each reply against the
 * files below the article's folder and the rows in the clean-up queue. The fixture gives every
 * test a fresh article, and the answer to a file dialog is set on the fake host before the command
 * that opens it. Where two tasks must overlap, a host whose dialog blocks is swapped in, so that
 * one import stays in progress while other commands are tried. That dialog has to be released
 * before the harness ends.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "audio/audio.hpp"
#include "audio/decode.hpp"
#include "harness/harness.hpp"
#include "store/media.hpp"
#include "store/store.hpp"
#include "support/media_files.hpp"
#include "support/temp_dir.hpp"
#include "voice/voice.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::error_of;

constexpr std::string_view BUSY = "另一项音频任务正在进行，请完成后再试。";

// The harness's host, except that an open dialog stays open until the test lets it answer.
class HeldDialogHost : public Host {
public:
    // Not owned. SetUp must set it before this host is put to use, because the calls below go
    // through it unchecked.
    testing::FakeHost* inner = nullptr;

    Result<fs::path> data_dir() override { return inner->data_dir(); }
    Result<fs::path> cache_dir() override { return inner->cache_dir(); }
    std::optional<fs::path> open_file(const std::string& title, const FileFilter& filter) override {
        std::unique_lock lock(mutex_);
        // Set under the mutex and kept, so a wait_open that starts after the dialog opened still
        // sees it.
        open_ = true;
        cv_.notify_all();
        // released_ never returns to false, so once released, later dialogs pass straight through.
        cv_.wait(lock, [&] { return released_; });
        lock.unlock();
        return inner->open_file(title, filter);
    }
    std::optional<fs::path> save_file(const std::string& t, const std::string& s, const FileFilter& f) override {
        return inner->save_file(t, s, f);
    }
    bool confirm(const std::string& m, const std::string& c, const std::string& x) override {
        return inner->confirm(m, c, x);
    }
    std::shared_ptr<Channel> channel(std::int64_t id) override { return inner->channel(id); }

    // Gives up with false after ten seconds, so an import that never reaches its dialog fails the
    // test instead of hanging it.
    bool wait_open() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
    }
    // May be called twice: a test releases the dialog itself and TearDown does so again.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false, released_ = false;
};

class AudioCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(h.setup_error) << *h.setup_error;
        held.inner = &h.host;
        fs::create_directory(picked);
        article = h.call("create_article")["id"];
    }
    // Runs even when an ASSERT ends the test early. Without it an import still in its dialog would
    // keep the harness waiting for ever.
    void TearDown() override { held.release(); }

    json id_arg() const { return {{"id", article}}; }
    fs::path audio() const { return h.app.voice->audio; }
    fs::path pick(const std::string& name, const std::string& bytes) {
        test::write_file(picked / name, bytes);
        return picked / name;
    }
    std::int64_t queued() {
        auto db = h.app.db->lock();
        EXPECT_TRUE(db);
        // A failed query gives -1, which no count can equal.
        return store::one_row(**db, "SELECT count(*) FROM audio_cleanup", {},
                              [](store::Row& r) { return r.integer(0); })
            .value_or(-1);
    }
    void delete_article(const std::string& id) {
        // The preview is made for the article's current revision, and its whole reply is what
        // delete_article takes.
        const json preview =
            h.call("prepare_delete", {{"id", id}, {"revision", h.call("open_article", {{"id", id}})["revision"]}});
        h.call("delete_article", {{"preview", preview}});
    }

    HeldDialogHost held;  // outlives the harness, whose end waits for running jobs
    testing::Harness h;
    // Declared after the harness because its initialiser reads h.root.
    const fs::path picked = h.root / "picked";
    std::string article;
};

TEST_F(AudioCommands, ImportsEachFormatThroughTheDialog) {
    EXPECT_EQ(json::array(), h.call("list_audio", id_arg()));
    // An empty fixture name means a generated WAV. The same Opus file comes in under two
    // extensions, and "Talk.WAV" shows that case is ignored in the check but kept in the name.
    const struct {
        std::string fixture, chosen;
    } cases[] = {{"tone.m4a", "Tone.m4a"},
                 {"tagged.mp3", "song.mp3"},
                 {"stereo.opus", "note.opus"},
                 {"stereo.opus", "note.ogg"},
                 {"", "Talk.WAV"}};
    // Each part has to begin where the one before ended: after parts of 1000 and 2500 ms the next
    // starts at 3500.
    std::int64_t start = 0;
    for (const auto& c : cases) {
        const auto source = pick(
            c.chosen, c.fixture.empty() ? test::wav_bytes(8000) : test::read_bytes(test::audio_fixture(c.fixture)));
        h.host.answer_open(source);
        EXPECT_EQ(json(true), h.call("import_audio", id_arg())) << c.chosen;
        const json list = h.call("list_audio", id_arg());
        const json& last = list.back();
        EXPECT_EQ(c.chosen, last["name"]);
        EXPECT_EQ(start, last["startMs"]) << c.chosen;
        EXPECT_EQ(audio::duration_ms(source).value(), last["durationMs"]) << c.chosen;
        // Compares the raw text, since a parsed object no longer shows the order in which its keys
        // were sent.
        EXPECT_TRUE(h.dispatch("list_audio", id_arg().dump())
                        .value_or("")
                        .ends_with(R"(,"name":)" + last["name"].dump() + R"(,"startMs":)" + std::to_string(start) +
                                   R"(,"durationMs":)" + last["durationMs"].dump() + "}]"));
        start += last["durationMs"].get<std::int64_t>();
    }
    EXPECT_EQ(5u, h.call("list_audio", id_arg()).size());
    EXPECT_EQ(10u, test::tree(audio() / article).size());  // five folders of one file each

    const auto calls = h.host.dialog_calls();
    ASSERT_EQ(5u, calls.size());
    EXPECT_EQ("open", calls[0].kind);
    EXPECT_EQ("导入音频", calls[0].title_or_message);
    EXPECT_EQ("音频", calls[0].filter.name);
    EXPECT_EQ((std::vector<std::string>{"m4a", "mp3", "ogg", "opus", "wav"}), calls[0].filter.extensions);
}

TEST_F(AudioCommands, ImportsThatAddNothingLeaveNothing) {
    // No answer at all is a cancelled dialog and yields false, while an empty path is a choice
    // that gets refused. Both picked files are written while this table is built.
    const struct {
        const char* what;
        std::optional<fs::path> answer;
        std::string message;  // empty: answers false
    } cases[] = {
        {"cancelled", std::nullopt, ""},
        {"not a local file", fs::path(), "请选择本地录音文件。"},
        {"extension not allowed", pick("voice.aac", test::wav_bytes(1600)), std::string(store::media::IMPORT_REFUSED)},
        {"a folder", picked, std::string(store::media::IMPORT_REFUSED)},
        {"does not decode", pick("broken.wav", "RIFF....WAVE and then nothing"),
         std::string(audio::decode::UNDECODABLE)},
    };
    for (const auto& c : cases) {
        h.host.answer_open(c.answer);
        auto reply = h.dispatch("import_audio", id_arg().dump());
        if (c.message.empty())
            EXPECT_EQ("false", reply.value_or("")) << c.what;
        else
            EXPECT_EQ(c.message, error_of(reply)) << c.what;
        // Checked after each case on the same article, so a leftover is reported under the case
        // that made it.
        EXPECT_EQ(json::array(), h.call("list_audio", id_arg())) << c.what;
        EXPECT_TRUE(test::tree(audio() / article).empty()) << c.what;
    }

    // An unknown article: refused before any dialog.
    const auto before = h.host.dialog_calls().size();
    EXPECT_EQ(store::NOT_FOUND, h.refusal("import_audio", {{"id", store::new_id()}}));
    EXPECT_EQ(before, h.host.dialog_calls().size());
}

TEST_F(AudioCommands, AFailedAttachRemovesTheCopy) {
    {
        // The inner scope gives the database back before the import runs.
        auto db = h.app.db->lock();
        ASSERT_TRUE(db);
        ASSERT_TRUE(store::execute(**db,
                                   "CREATE TEMP TRIGGER refuse BEFORE INSERT ON audio_parts "
                                   "BEGIN SELECT RAISE(ABORT,'refused'); END"));
    }
    h.host.answer_open(pick("a.wav", test::wav_bytes(1600)));
    // 1811 is SQLite's code for a constraint raised by a trigger, so it was the refused insert
    // that ended the import.
    EXPECT_EQ("无法读写本地数据库，请检查磁盘空间和权限。(1811)", h.refusal("import_audio", id_arg()));
    EXPECT_TRUE(test::tree(audio() / article).empty());
}

TEST_F(AudioCommands, OneAudioTaskAtATime) {
    // An import waiting in its dialog holds the guard, but not the database.
    h.app.host = &held;
    h.host.answer_open(pick("first.wav", test::wav_bytes(1600)));
    auto first = h.start("import_audio", id_arg().dump());
    // Without this wait the commands below could run before the first import has taken the guard.
    ASSERT_TRUE(held.wait_open());
    EXPECT_EQ(json::array(), h.call("list_audio", id_arg()));

    EXPECT_EQ(BUSY, h.refusal("import_audio", id_arg()));
    // The clean-up answers at once while nothing is queued, and is refused once something is.
    EXPECT_EQ(json(nullptr), h.call("cleanup_audio"));
    // Deleting an article takes the guard too, so the row goes the way the store would let it.
    const std::string doomed = h.call("create_article")["id"];
    {
        auto db = h.app.db->lock();
        ASSERT_TRUE(db);
        // Deleting the row is enough to queue the folder, as the count of 1 below shows.
        ASSERT_TRUE(store::execute(**db, "DELETE FROM articles WHERE id=?", {doomed}));
    }
    fs::create_directories(audio() / doomed / store::new_id());
    EXPECT_EQ(BUSY, h.refusal("cleanup_audio"));
    // Preparing a deletion works while the guard is held; only the deletion itself is refused.
    EXPECT_EQ(BUSY,
              h.refusal("delete_article", {{"preview", h.call("prepare_delete", {{"id", article}, {"revision", 0}})}}));
    EXPECT_EQ(1, queued());
    EXPECT_TRUE(fs::exists(audio() / doomed));

    held.release();
    // On failure the message stands in for "true", so the mismatch shows the reason.
    EXPECT_EQ("true", first.get().value_or(error_of(first.get())));
    EXPECT_EQ(1u, h.host.dialog_calls().size());  // the refused import showed none
    EXPECT_EQ(json(nullptr), h.call("cleanup_audio"));
    EXPECT_EQ(0, queued());
    EXPECT_FALSE(fs::exists(audio() / doomed));
    EXPECT_EQ(1u, h.call("list_audio", id_arg()).size());
}

TEST_F(AudioCommands, AFifoChosenIsRefusedAtOnceAndFreesTheGuard) {
    // The name passes the extension check, but opening a FIFO for reading blocks until a writer
    // comes.
    const fs::path pipe = picked / "talk.wav";
    ASSERT_EQ(0, ::mkfifo(pipe.c_str(), 0600));
    h.host.answer_open(pipe);
    auto reply = h.start("import_audio", id_arg().dump());
    auto answer = reply.get(std::chrono::seconds(5));
    // Opening the write end wakes a blocked reader and closing it gives end of file. O_NONBLOCK
    // keeps the test from blocking when nobody reads.
    if (!reply.ready()) ::close(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK));  // lets a stalled job end
    EXPECT_EQ(store::media::IMPORT_REFUSED, error_of(answer));
    EXPECT_TRUE(test::tree(audio() / article).empty());
    // The guard taken here is a temporary and is given back at once.
    EXPECT_TRUE(h.app.voice->enter());
}

TEST_F(AudioCommands, CleanupRemovesDeletedArticlesFoldersAndNothingOutside) {
    h.host.answer_open(pick("a.wav", test::wav_bytes(1600)));
    ASSERT_EQ(json(true), h.call("import_audio", id_arg()));
    const fs::path outside = h.root / "outside";
    fs::create_directory(outside);
    test::write_file(outside / "keep.wav", "keep");
    const fs::path folder = audio() / article;
    // Made before the second link, while the import's folder is the only entry the iterator can
    // return. Removal then meets a link at two depths, and following either would reach keep.wav.
    fs::create_directory_symlink(outside, fs::directory_iterator(folder)->path() / "link");
    fs::create_symlink(outside / "keep.wav", folder / "file-link");
    // A deleted article that never had audio is dequeued as well.
    const std::string silent = h.call("create_article")["id"];
    delete_article(silent);
    delete_article(article);
    EXPECT_EQ(2, queued());

    EXPECT_EQ(json(nullptr), h.call("cleanup_audio"));
    EXPECT_EQ(0, queued());
    // symlink_status does not follow links, so even a dangling link left in this place would count
    // as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    EXPECT_EQ("keep", test::read_bytes(outside / "keep.wav"));
    EXPECT_EQ(json(nullptr), h.call("cleanup_audio"));

    // A folder that cannot be removed stays queued, and the guard is free again afterwards.
    const std::string stuck = h.call("create_article")["id"];
    // Deleted before its folder is made, so the clean-up is sure to find something on disk.
    delete_article(stuck);
    const fs::path file = audio() / stuck / store::new_id() / "import.wav";
    fs::create_directories(file.parent_path());
    test::write_file(file, "x");
    // The immutable flag stops even root from unlinking the file, but setting it needs privileges
    // and a file system that supports it.
    if (!test::set_immutable(file, true)) GTEST_SKIP() << "chattr refused here";
    EXPECT_EQ(store::media::CLEANUP_FAILED, h.refusal("cleanup_audio"));
    // Cleared before the last checks so that the temporary directory can be removed.
    test::set_immutable(file, false);
    EXPECT_EQ(1, queued());
    EXPECT_TRUE(h.app.voice->enter());
}

}  // namespace
}  // namespace velto
