/*
 * Checks how the voice service prepares its directories, hands out its one job guard and ends a
 * running recording. The tests build a service over a temporary directory and judge it by file
 * modes, error texts and the cancel flag. The guard from enter() is the shared resource: while one
 * is held, a further enter() fails, in this process or another. The session tests add the slot
 * that holds a recording together with its guard, and interrupt(), which empties that slot and
 * sets the flag.
 */
#include "voice/voice.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "support/fake_audio.hpp"
#include "support/temp_dir.hpp"
#include "voice/recording.hpp"

namespace fs = std::filesystem;
using velto::voice::Voice;

namespace {

// The tests compare these texts in full, so a change of wording in the service has to be repeated
// here.
constexpr const char* kBusy = "另一项音频任务正在进行，请完成后再试。";
constexpr const char* kLinked = "应用数据目录不能是符号链接。";

using velto::test::TempDir;

// Uses lstat, so a symbolic link reports its own mode, not its target's. The mask drops the file
// type but keeps the setuid, setgid and sticky bits, so a stray special bit also fails a
// comparison with 0700. If lstat fails, the zeroed struct makes the result 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(0, ::lstat(p.c_str(), &st)) << p;
    return st.st_mode & 07777;
}

// ASSERT macros cannot be used in a function that returns a value, so a failed create is recorded
// with EXPECT and null comes back. Callers must check the pointer before they use it.
std::unique_ptr<Voice> make_voice(const fs::path& data) {
    auto voice = Voice::create(data);
    EXPECT_TRUE(voice.has_value()) << (voice ? "" : voice.error());
    return voice ? std::move(*voice) : nullptr;
}

}  // namespace

TEST(VoiceCreate, MakesOwnerOnlyLayoutAtEveryStart) {
    TempDir tmp;
    auto data = tmp.path() / "a" / "b" / "app";  // missing parents too
    // Data and models exist beforehand and are set to 0755 explicitly, so the umask has no say and
    // create must tighten them itself. Audio is left for create to make.
    fs::create_directories(data / "models");
    ::chmod(data.c_str(), 0755);
    ::chmod((data / "models").c_str(), 0755);

    auto voice = make_voice(data);
    ASSERT_TRUE(voice);
    EXPECT_EQ(data / "audio", voice->audio);
    EXPECT_EQ(data / "models", voice->models);
    EXPECT_FALSE(voice->cancel.load());
    for (const auto& dir : {data, data / "audio", data / "models"}) EXPECT_EQ(0700u, mode_of(dir)) << dir;

    // A second start re-protects what a user loosened meanwhile.
    ::chmod((data / "audio").c_str(), 0777);
    ASSERT_TRUE(make_voice(data));
    EXPECT_EQ(0700u, mode_of(data / "audio"));
}

TEST(VoiceCreate, RefusesSymbolicLinksAndTouchesNothingBelow) {
    // The empty name stands for the data directory itself; the other two place the link one level
    // below it.
    for (const char* linked : {"", "audio", "models"}) {
        SCOPED_TRACE(linked);
        TempDir tmp;
        auto data = tmp.path() / "app";
        auto target = tmp.path() / "elsewhere";
        fs::create_directories(target);
        ::chmod(target.c_str(), 0755);
        // A linked child needs a real parent directory. In the empty case the path must stay free,
        // because the link is created there.
        if (*linked) fs::create_directories(data);
        fs::create_directory_symlink(target, *linked ? data / linked : data);

        auto voice = Voice::create(data);
        ASSERT_FALSE(voice.has_value());
        EXPECT_EQ(kLinked, voice.error());
        // An unchanged mode and an empty target show that neither the chmod nor the directory
        // creation went through the link.
        EXPECT_EQ(0755u, mode_of(target));
        EXPECT_TRUE(fs::is_empty(target));
        // Audio is handled before models, so a refusal there must leave models uncreated.
        if (std::string(linked) == "audio") {
            EXPECT_FALSE(fs::exists(data / "models"));
        }
    }
}

TEST(VoiceCreate, PassesTheSystemErrorOn) {
    TempDir tmp;
    std::FILE* f = std::fopen((tmp.path() / "file").c_str(), "w");
    std::fclose(f);
    // A regular file sits where a parent directory is needed, so making the path below it fails
    // with ENOTDIR.
    auto voice = Voice::create(tmp.path() / "file" / "app");
    ASSERT_FALSE(voice.has_value());
    EXPECT_EQ(std::error_code(ENOTDIR, std::generic_category()).message(), voice.error());
}

TEST(VoiceGuard, ExcludesASecondTakerInTheSameProcessUntilDropped) {
    TempDir tmp;
    auto voice = make_voice(tmp.path());
    ASSERT_TRUE(voice);
    {
        auto first = voice->enter();
        ASSERT_TRUE(first.has_value()) << first.error();
        auto second = voice->enter();
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(kBusy, second.error());

        // Moving the guard keeps the lock; only the last owner releases it.
        velto::voice::Guard moved = std::move(*first);
        EXPECT_FALSE(voice->enter().has_value());
    }
    // Both the moved guard and the emptied one it came from are destroyed by now, so the lock is
    // free again.
    EXPECT_TRUE(voice->enter().has_value());
    EXPECT_TRUE(fs::is_regular_file(voice->audio / ".lock"));
}

TEST(VoiceGuard, CancelFlagIsClearedOnlyByASuccessfulEnter) {
    TempDir tmp;
    auto voice = make_voice(tmp.path());
    ASSERT_TRUE(voice);
    auto held = voice->enter();
    ASSERT_TRUE(held.has_value());
    voice->cancel = true;
    EXPECT_FALSE(voice->enter().has_value());
    EXPECT_TRUE(voice->cancel.load());
    // Assigning an error to the result destroys the guard stored in it, which releases the lock
    // without leaving the scope.
    held = velto::fail("released");
    ASSERT_TRUE(voice->enter().has_value());
    EXPECT_FALSE(voice->cancel.load());
}

TEST(VoiceGuard, UnreachableLockFile) {
    // Only a regular file is the lock; a FIFO planted at its name must neither block nor be taken.
    const struct {
        const char* name;
        void (*plant)(const fs::path& audio);
    } cases[] = {
        {"directory", [](const fs::path& audio) { fs::create_directory(audio / ".lock"); }},
        {"fifo", [](const fs::path& audio) { ASSERT_EQ(0, ::mkfifo((audio / ".lock").c_str(), 0600)); }},
        {"missing folder", [](const fs::path& audio) { fs::remove_all(audio); }},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        auto voice = make_voice(tmp.path());
        ASSERT_TRUE(voice);
        c.plant(voice->audio);
        // Opening a FIFO in blocking mode waits for the other end, so a wrong open would hang the
        // test here instead of failing it.
        auto refused = voice->enter();
        ASSERT_FALSE(refused.has_value()) << c.name;
        EXPECT_EQ("无法访问录音目录。", refused.error()) << c.name;
    }
}

// The lock belongs to the process's open file: another process is excluded while it lives, and its
// death (a crash leaves `.lock` behind) frees it.
TEST(VoiceGuard, ExcludesAnotherProcessAndDiesWithIt) {
    TempDir tmp;
    auto voice = make_voice(tmp.path());
    ASSERT_TRUE(voice);
    // The child writes one byte after its attempt to enter. The parent's read blocks until then,
    // so no sleep is needed to order the two processes.
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto guard = voice->enter();
        char c = guard ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        // The child never leaves this loop, so its guard's destructor never runs. Only SIGKILL
        // ends it, and the lock has to go with the process.
        for (;;) ::pause();
    }
    char c = 0;
    ASSERT_EQ(1, ::read(ready[0], &c, 1));
    EXPECT_EQ('y', c);
    auto busy = voice->enter();
    EXPECT_FALSE(busy.has_value());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // The child has been reaped, so its descriptors are closed. The file remains, yet enter()
    // succeeds: the presence of `.lock` alone does not mean busy.
    EXPECT_TRUE(fs::exists(voice->audio / ".lock"));
    EXPECT_TRUE(voice->enter().has_value());
}

// A program started while a job holds the guard must not inherit the lock.
TEST(VoiceGuard, IsNotInheritedBySpawnedPrograms) {
    TempDir tmp;
    auto voice = make_voice(tmp.path());
    ASSERT_TRUE(voice);
    pid_t pid = 0;
    {
        auto guard = voice->enter();
        ASSERT_TRUE(guard.has_value());
        char sleep_arg[] = "sleep", five[] = "5";
        char* argv[] = {sleep_arg, five, nullptr};
        // Null file actions close nothing in the new program. Without close-on-exec, the lock's
        // descriptor would pass to sleep and could keep the lock for 5 seconds after the guard is
        // gone.
        ASSERT_EQ(0, ::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ));
    }
    auto again = voice->enter();
    EXPECT_TRUE(again.has_value());
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST(VoiceSession, InterruptWithoutRecordingOnlySetsCancel) {
    TempDir tmp;
    auto voice = make_voice(tmp.path());
    ASSERT_TRUE(voice);
    voice->interrupt();
    EXPECT_TRUE(voice->cancel.load());
    {
        auto slot = voice->session();
        ASSERT_TRUE(slot.has_value());
        // The outer result tells whether the session could be taken; the inner optional tells
        // whether a recording is in it.
        EXPECT_FALSE((*slot)->has_value());
    }
    ASSERT_TRUE(voice->enter().has_value());
    EXPECT_FALSE(voice->cancel.load());
}

TEST(VoiceSession, AHolderLeavingByExceptionBreaksTheSlotForGood) {
    TempDir tmp;
    auto voice = make_voice(tmp.path());
    ASSERT_TRUE(voice);
    try {
        auto slot = voice->session();
        ASSERT_TRUE(slot.has_value());
        throw std::runtime_error("job failed");
    } catch (const std::runtime_error&) {
    }
    // Asks twice, since a failed attempt must not repair the slot.
    for (int i = 0; i < 2; ++i) {
        auto slot = voice->session();
        ASSERT_FALSE(slot.has_value());
        EXPECT_EQ("录音进程中断，请重启应用恢复。", slot.error());
    }
    voice->interrupt();  // still works on a broken slot
    EXPECT_TRUE(voice->cancel.load());
}

// Interrupt empties the slot at once, but the guard is free only after the recorder thread has
// ended and its files are closed; the session mutex is not held meanwhile.
TEST(VoiceSession, InterruptEndsTheRecordingBeforeReleasingTheGuard) {
    TempDir tmp;
    auto voice = make_voice(tmp.path());
    ASSERT_TRUE(voice);
    velto::test::FakeAudio fake;
    auto failed = std::make_shared<velto::test::FakeChannel>();
    {
        auto guard = voice->enter();
        ASSERT_TRUE(guard.has_value());
        auto rec = velto::recorder::Recorder::start(voice->audio / "a" / "f", failed);
        ASSERT_TRUE(rec.has_value()) << rec.error();
        // The recording and the guard both move into the slot, so the lock outlives this block and
        // belongs to the slot from here on.
        auto slot = voice->session();
        ASSERT_TRUE(slot.has_value());
        (*slot)->emplace("a", "f", std::move(*rec), std::move(*guard));
    }
    ASSERT_TRUE(fake.push(std::vector<float>(24000, 0.2f)));

    // Holding the teardown stretches the moment between emptying the slot and ending the recorder,
    // so the checks below can look at it. interrupt() waits meanwhile and therefore runs on its
    // own thread.
    fake.hold_teardown();
    std::thread interrupting([&] { voice->interrupt(); });
    ASSERT_TRUE(fake.wait_for_teardown());
    {
        auto slot = voice->session();
        ASSERT_TRUE(slot.has_value());
        EXPECT_FALSE((*slot)->has_value());
    }
    // The slot is already empty, but the lock is still held, so a new job cannot start while the
    // old files are open.
    EXPECT_FALSE(voice->enter().has_value());
    fake.release_teardown();
    interrupting.join();

    EXPECT_TRUE(voice->enter().has_value());
    EXPECT_TRUE(fs::exists(voice->audio / "a" / "f" / "record-1.ogg"));
    EXPECT_TRUE(failed->messages().empty());
}
