/*
 * Exercises the database rows for an article's audio and the removal of audio folders queued for
 * deletion. attach appends parts to an article's timeline and can clear a pending recording mark;
 * begin_recording sets that mark and forget_recording removes it. cleanup_audio works through the
 * audio_cleanup table, deleting folders and their rows. MediaRows supplies the database helpers,
 * and MediaCleanup builds on it with a real audio directory, so the cleanup tests check disk and
 * table together.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "store/articles.hpp"
#include "store/media.hpp"
#include "support/media_files.hpp"
#include "support/store_fixture.hpp"

namespace velto::store::media {
namespace {

class MediaRows : public test::StoreFixture {
protected:
    std::string article() {
        auto made = articles::create(db(), {});
        EXPECT_TRUE(made) << made.error();
        return made ? made->id : std::string();
    }
    // The filename fills two fields of the part, so it is copied for both, while the folder is
    // used once and can be moved.
    static Part part(std::string folder, std::string filename, std::int64_t duration, std::int64_t start = 0) {
        return Part{new_id(), filename, std::move(folder), filename, start, duration};
    }
    std::vector<std::int64_t> starts(const std::string& id) {
        std::vector<std::int64_t> out;
        const auto listed = parts(db(), id).value();
        for (const Part& p : listed) out.push_back(p.start_ms);
        return out;
    }
    // A timestamp of 1 lets a test tell a touched article from an untouched one without waiting
    // for the clock: afterwards updated() is either still 1 or far above it.
    void stamp_old(const std::string& id) { sql("UPDATE articles SET updated_at=1 WHERE id=?", {id}); }
    std::int64_t updated(const std::string& id) { return count("SELECT updated_at FROM articles WHERE id=?", {id}); }
};

TEST_F(MediaRows, AttachAppendsAtTheEndIgnoringGivenStarts) {
    const std::string id = article();
    const std::string folder = new_id();
    ASSERT_TRUE(attach(db(), id, {part(folder, "a", 3000, 99), part(folder, "b", 2000, 99)}));
    stamp_old(id);
    // The first call ends at 3000 + 2000 = 5000, so c starts there and, lasting 1000, puts d at
    // 6000. The given starts 42 and -5 have no effect.
    ASSERT_TRUE(attach(db(), id, {part(folder, "c", 1000, 42), part(new_id(), "d", 2000, -5)}));
    EXPECT_EQ((std::vector<std::int64_t>{0, 3000, 5000, 6000}), starts(id));
    EXPECT_GT(updated(id), 1);
    EXPECT_EQ(0, count("SELECT revision FROM articles WHERE id=?", {id}));

    const auto listed = parts(db(), id).value();
    EXPECT_EQ("c", listed[2].filename);
    EXPECT_EQ(folder, listed[2].folder);
    // The exact string pins the key order and shows that the folder stays out of the JSON.
    EXPECT_EQ(R"({"id":")" + listed[3].id + R"(","name":"d","startMs":6000,"durationMs":2000})",
              to_json(listed[3]).dump());
    EXPECT_TRUE(parts(db(), new_id()).value().empty());
}

TEST_F(MediaRows, AttachOfNothingOnlyTouchesTheArticle) {
    const std::string id = article();
    const std::string pending = new_id();
    ASSERT_TRUE(begin_recording(db(), id, pending));
    stamp_old(id);
    // An empty list holds no part of the pending folder, so the mark must survive while updated_at
    // still moves.
    ASSERT_TRUE(attach(db(), id, {}));
    EXPECT_GT(updated(id), 1);
    EXPECT_EQ(pending, pending_folder(db(), id).value());
}

TEST_F(MediaRows, AttachIsAllOrNothing) {
    const std::string id = article();
    const std::string folder = new_id();
    ASSERT_TRUE(attach(db(), id, {part(folder, "kept", 500)}));
    // In the first two cases the first part is valid on its own, so a leftover row would show in
    // the count. The number in a message is SQLite's extended result code: 2067 for a unique
    // constraint, 275 for a check, 1555 for a primary key.
    const struct {
        const char* what;
        std::vector<Part> parts;
        const char* message;
    } cases[] = {
        {"same folder and file twice",
         {part(folder, "x", 100), part(folder, "x", 100)},
         "无法读写本地数据库，请检查磁盘空间和权限。(2067)"},
        {"a duration of 0",
         {part(folder, "y", 100), part(folder, "z", 0)},
         "无法读写本地数据库，请检查磁盘空间和权限。(275)"},
        {"the same part id twice", {}, "无法读写本地数据库，请检查磁盘空间和权限。(1555)"},
    };
    for (auto c : cases) {
        // The empty list marks the case whose two parts must share an id made at run time; c is a
        // copy, so it can be filled here.
        if (c.parts.empty()) {
            Part one = part(folder, "p", 100), two = part(folder, "q", 100);
            two.id = one.id;
            c.parts = {one, two};
        }
        stamp_old(id);
        auto done = attach(db(), id, c.parts);
        ASSERT_FALSE(done) << c.what;
        EXPECT_EQ(c.message, done.error()) << c.what;
        EXPECT_EQ(1, count("SELECT count(*) FROM audio_parts")) << c.what;
        // The timestamp must stay as stamped too, so a failed call leaves neither rows nor a
        // touched article.
        EXPECT_EQ(1, updated(id)) << c.what;
    }
}

TEST_F(MediaRows, PendingRecordingLifecycle) {
    const std::string id = article();
    const std::string folder = new_id();
    EXPECT_EQ(std::nullopt, pending_folder(db(), id).value());
    stamp_old(id);
    ASSERT_TRUE(begin_recording(db(), id, folder));
    EXPECT_GT(updated(id), 1);
    EXPECT_EQ(folder, pending_folder(db(), id).value());

    // Starting again is refused even for the folder that is already pending, and the first mark
    // stays.
    for (const std::string& again : {folder, new_id()}) {
        auto second = begin_recording(db(), id, again);
        ASSERT_FALSE(second);
        EXPECT_EQ(RECORDING_PENDING, second.error());
    }
    EXPECT_EQ(folder, pending_folder(db(), id).value());

    // An unknown article is caught by the database itself: 787 is SQLite's foreign key code.
    auto unknown = begin_recording(db(), new_id(), new_id());
    ASSERT_FALSE(unknown);
    EXPECT_EQ("无法读写本地数据库，请检查磁盘空间和权限。(787)", unknown.error());

    // Parts of another folder leave the mark; forgetting another folder changes nothing.
    ASSERT_TRUE(attach(db(), id, {part(new_id(), "import.wav", 100)}));
    ASSERT_TRUE(forget_recording(db(), id, new_id()));
    EXPECT_EQ(folder, pending_folder(db(), id).value());
    // Parts of the pending folder clear it.
    ASSERT_TRUE(attach(db(), id, {part(folder, "record-1.ogg", 100)}));
    EXPECT_EQ(std::nullopt, pending_folder(db(), id).value());

    const std::string other = new_id();
    ASSERT_TRUE(begin_recording(db(), id, other));
    stamp_old(id);
    ASSERT_TRUE(forget_recording(db(), id, other));
    EXPECT_EQ(std::nullopt, pending_folder(db(), id).value());
    // Unlike begin_recording, forgetting does not touch the article.
    EXPECT_EQ(1, updated(id));
}

class MediaCleanup : public MediaRows {
protected:
    void SetUp() override {
        MediaRows::SetUp();
        std::filesystem::create_directory(audio);
    }
    // Writes the row directly, so an id can be queued with no article behind it.
    void queue(const std::string& id) { sql("INSERT INTO audio_cleanup(article) VALUES(?)", {id}); }
    std::vector<std::string> queued() {
        auto ids = store::list(db(), "SELECT article FROM audio_cleanup ORDER BY article", {},
                               [](Row& r) { return r.text(0); });
        return ids.value();
    }
    // Ids in ascending order, so the queue's key order and insertion order agree.
    static std::vector<std::string> ids(std::size_t n) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(new_id());
        std::sort(out.begin(), out.end());
        return out;
    }
    // dir belongs to the base fixture and is built before this member, so the path is ready when
    // SetUp creates the folder.
    const std::filesystem::path audio = dir / "audio";
};

TEST_F(MediaCleanup, RemovesQueuedFoldersWithoutFollowingLinks) {
    EXPECT_FALSE(cleanup_pending(db()).value());
    const auto id = ids(2);
    // id[0] has no folder (an article without audio); id[1] nested files and links to the outside.
    const auto folder = audio / id[1] / new_id();
    std::filesystem::create_directories(folder / "deeper");
    test::write_file(folder / "record-1.ogg", "x");
    test::write_file(folder / "deeper" / "f", "y");
    const auto outside = dir / "outside";
    std::filesystem::create_directory(outside);
    test::write_file(outside / "keep.txt", "keep");
    // A removal that followed one of these links would delete keep.txt, which is checked at the
    // end.
    std::filesystem::create_directory_symlink(outside, folder / "to-dir");
    std::filesystem::create_symlink(outside / "keep.txt", folder / "to-file");
    std::filesystem::create_directory_symlink(outside, audio / id[1] / "at-top");
    // The trigger queues a deleted article's id.
    const std::string deleted = article();
    sql("DELETE FROM articles WHERE id=?", {deleted});
    std::filesystem::create_directories(audio / deleted / new_id());
    for (const auto& i : id) queue(i);
    EXPECT_TRUE(cleanup_pending(db()).value());

    auto done = cleanup_audio(db(), audio);
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(queued().empty());
    EXPECT_FALSE(cleanup_pending(db()).value());
    EXPECT_TRUE(test::tree(audio).empty());
    EXPECT_EQ("keep", test::read_bytes(outside / "keep.txt"));
}

TEST_F(MediaCleanup, AFolderThatCannotGoStaysQueued) {
    const auto id = ids(3);
    const auto stuck = audio / id[1] / new_id() / "record-1.ogg";
    std::filesystem::create_directories(stuck.parent_path());
    test::write_file(stuck, "x");
    std::filesystem::create_directories(audio / id[2]);
    if (!test::set_immutable(stuck, true)) GTEST_SKIP() << "chattr refused here";
    for (const auto& i : id) queue(i);
    auto done = cleanup_audio(db(), audio);
    // The flag is cleared before the assertions, since a failing ASSERT returns at once and the
    // temporary folder could then not be removed.
    test::set_immutable(stuck, false);
    ASSERT_FALSE(done);
    EXPECT_EQ(CLEANUP_FAILED, done.error());
    // The first one is done; the failing one and the later one wait for the next call.
    EXPECT_EQ((std::vector<std::string>{id[1], id[2]}), queued());
    EXPECT_TRUE(cleanup_pending(db()).value());
    ASSERT_TRUE(cleanup_audio(db(), audio));
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(test::tree(audio).empty());
}

TEST_F(MediaCleanup, BadQueueEntriesAnswerTheIdChecksMessages) {
    const auto outside = dir / "outside";
    std::filesystem::create_directory(outside);
    test::write_file(outside / "keep.txt", "keep");
    const std::string linked = new_id();
    std::filesystem::create_directory_symlink(outside, audio / linked);
    // Seen from the audio folder, the first entry names the existing outside folder; the second is
    // a well-formed id whose folder is a link to it.
    const struct {
        std::string id;
        const char* message;
    } cases[] = {{"../outside", "文件标识无效。"}, {linked, "文件目录不能是符号链接。"}};
    for (const auto& c : cases) {
        // A refused entry stays queued, so without this the first case's entry could stop the
        // second case as well.
        sql("DELETE FROM audio_cleanup");
        queue(c.id);
        auto done = cleanup_audio(db(), audio);
        ASSERT_FALSE(done) << c.id;
        EXPECT_EQ(c.message, done.error()) << c.id;
        EXPECT_EQ(std::vector<std::string>{c.id}, queued());
    }
    EXPECT_EQ("keep", test::read_bytes(outside / "keep.txt"));
}

}  // namespace
}  // namespace velto::store::media
