/*
 * Checks how audio files get into an article's folder and are found there again, using real files
 * in a temporary directory. A recording or import lives in its own folder below the article's,
 * named by an id; a Part holds that id and a file name, and Part::file turns them back into a
 * path. Failed imports are checked by message and by a look at the folder tree, since they must
 * leave nothing behind. The last two tests need kernel features and privileges, and skip
 * themselves where these are missing.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "audio/audio.hpp"
#include "audio/decode.hpp"
#include "store/media.hpp"
#include "support/media_files.hpp"
#include "support/temp_dir.hpp"
#include "text.hpp"

namespace velto::store::media {
namespace {

namespace fs = std::filesystem;

class MediaFiles : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directory(audio); }
    test::TempDir dir;
    // Built from dir, which therefore has to be declared first. The member does not hide the
    // namespace in audio::duration_ms, because a name before :: is looked up among namespaces and
    // types only.
    const fs::path audio = dir / "audio";
    const std::string article = new_id();
};

TEST_F(MediaFiles, SessionFoldersUseCanonicalIdsAndRefuseLinks) {
    const std::string folder = new_id();
    std::string upper = folder;
    // The id is passed in upper case, and the folder must come out in the canonical form. toupper
    // needs the cast, as a negative char is outside its range.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto made = create_session(audio, article, upper);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(audio / article / folder, *made);
    EXPECT_TRUE(fs::is_directory(*made));
    EXPECT_EQ(*made, session(audio, article, folder).value());

    // Again on the existing folder: nothing inside changes.
    test::write_file(*made / "record-1.ogg", "data");
    ASSERT_TRUE(create_session(audio, article, folder));
    EXPECT_EQ(std::vector<std::string>{"record-1.ogg"}, test::tree(*made));

    auto bad = session(audio, article, "../" + folder);
    ASSERT_FALSE(bad);
    EXPECT_EQ("文件标识无效。", bad.error());

    // A link in place of the article folder or of the recording folder: nothing goes through it.
    const fs::path outside = dir / "outside";
    fs::create_directory(outside);
    const std::string linked_article = new_id();
    fs::create_directory_symlink(outside, audio / linked_article);
    fs::create_directory_symlink(outside, audio / article / "placeholder");
    const std::string linked_folder = new_id();
    fs::create_directory_symlink(outside, audio / article / linked_folder);
    const Part through_article{"p", "n", folder, "record-1.ogg", 0, 1};
    const Part through_folder{"p", "n", linked_folder, "record-1.ogg", 0, 1};
    // The list makes six calls, two each of session, create_session and Part::file, before the
    // first check runs. A link is refused at either level, and the empty outside folder shows that
    // nothing was created behind it.
    for (auto answer : {session(audio, linked_article, folder), create_session(audio, linked_article, new_id()),
                        session(audio, article, linked_folder), create_session(audio, article, linked_folder),
                        through_article.file(audio, linked_article), through_folder.file(audio, article)}) {
        ASSERT_FALSE(answer);
        EXPECT_EQ("文件目录不能是符号链接。", answer.error());
    }
    EXPECT_TRUE(test::tree(outside).empty());

    // Something that is not a folder where the folder should go.
    const std::string blocked = new_id();
    test::write_file(audio / article / blocked, "");
    auto refused = create_session(audio, article, blocked);
    ASSERT_FALSE(refused);
    EXPECT_EQ(FOLDER_FAILED, refused.error());
}

TEST_F(MediaFiles, PartFileMustBeAPlainRegularFile) {
    const std::string folder = new_id();
    const fs::path root = create_session(audio, article, folder).value();
    test::write_file(root / "import.wav", "x");
    fs::create_directory(root / "a-folder");
    fs::create_symlink(root / "import.wav", root / "a-link");
    const Part good{"p", "n", folder, "import.wav", 0, 1};
    EXPECT_EQ(root / "import.wav", good.file(audio, article).value());
    // One answer covers names that are not a single plain component, names that do not exist and
    // entries that are not regular files. a-link is refused even though its target is accepted
    // under its own name.
    for (const char* name : {"", ".", "..", "a-folder", "a-link", "gone.wav", "../", "x/import.wav", "a\\b", "c:d"}) {
        Part p = good;
        p.filename = name;
        auto answer = p.file(audio, article);
        ASSERT_FALSE(answer) << name;
        EXPECT_EQ(PART_MISSING, answer.error()) << name;
    }
    Part bad_folder = good;
    bad_folder.folder = "nope";
    EXPECT_EQ("文件标识无效。", bad_folder.file(audio, article).error());

    Part missing = good;
    missing.filename = "gone.wav";
    // Order and repeats are kept. In the list after this one both missing and bad_folder would
    // fail, and the message is that of the first.
    EXPECT_EQ(std::vector<fs::path>({root / "import.wav", root / "import.wav"}),
              part_files({good, good}, audio, article).value());
    EXPECT_EQ(PART_MISSING, part_files({good, missing, bad_folder}, audio, article).error());

    Part second = good;
    second.name = "second";
    Part other = good;
    other.id = "q";
    // good and second share the id p, and the first match in list order is returned. Case matters
    // in ids, so P finds nothing.
    EXPECT_EQ("n", find_part({other, good, second}, "p").value().name);
    EXPECT_EQ(std::nullopt, find_part({other}, "P"));
}

TEST_F(MediaFiles, RecordedPartsAreMeasuredAndNumbered) {
    const std::string folder = new_id();
    const fs::path root = create_session(audio, article, folder).value();
    // At 16 kHz these are 1000 ms, 500 ms and 0.625 ms, the last of which has to come out as 1 and
    // not 0. The starts are running sums: 0, 1000, 1500.
    const std::uint32_t samples[] = {16000, 8000, 10};
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < 3; ++i) {
        files.push_back(root / ("record-" + std::to_string(i + 1) + ".ogg"));
        test::write_file(files.back(), test::wav_bytes(samples[i]));
    }
    // With 2 passed in, the names go on from 3, while the ids use the index within this call and
    // start at 0. The files hold WAV data under .ogg names, so decoding goes by content.
    auto made = recorded_parts(folder, files, 2);
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ(3u, made->size());
    const struct {
        const char* name;
        std::int64_t start, duration;
    } expected[] = {{"录音 3", 0, 1000}, {"录音 4", 1000, 500}, {"录音 5", 1500, 1}};
    for (std::size_t i = 0; i < 3; ++i) {
        const Part& p = (*made)[i];
        EXPECT_EQ(folder + "-" + std::to_string(i), p.id);
        EXPECT_EQ(expected[i].name, p.name);
        EXPECT_EQ(folder, p.folder);
        EXPECT_EQ(files[i].filename().string(), p.filename);
        EXPECT_EQ(expected[i].start, p.start_ms);
        EXPECT_EQ(expected[i].duration, p.duration_ms);
    }

    test::write_file(root / "junk.ogg", "not audio at all");
    EXPECT_EQ(audio::decode::UNDECODABLE, recorded_parts(folder, {files[0], root / "junk.ogg"}, 0).error());
    EXPECT_EQ("无法读取音频文件。", recorded_parts(folder, {root / "missing.ogg"}, 0).error());
    // 0xE9 followed by a dot is not valid UTF-8. The file holds good audio, so the name is the
    // reason for the refusal.
    const fs::path latin1 = root / "record-\xe9.ogg";
    test::write_file(latin1, test::wav_bytes(160));
    EXPECT_EQ(BAD_RECORDED_NAME, recorded_parts(folder, {latin1}, 0).error());
}

TEST_F(MediaFiles, ImportCopiesEachFormatUnderItsFinalName) {
    const fs::path picked = dir / "picked";
    fs::create_directory(picked);
    // The extension is matched without regard to case and stored in lower case after the fixed
    // name import. An empty fixture stands for a generated WAV of 24000 samples, which is 1500 ms.
    const struct {
        std::string fixture, chosen, filename;
    } cases[] = {
        {"tone.m4a", "tone.m4a", "import.m4a"},
        {"tagged.mp3", "Song.MP3", "import.mp3"},
        {"stereo.opus", "note.opus", "import.opus"},
        {"stereo.opus", "note.Ogg", "import.ogg"},
        {"", "Talk.WAV", "import.wav"},
        {"", "名字 \xff.wav", "import.wav"},
    };
    std::int64_t count = 0;
    for (const auto& c : cases) {
        const fs::path source = picked / c.chosen;
        const std::string bytes =
            c.fixture.empty() ? test::wav_bytes(24000) : test::read_bytes(test::audio_fixture(c.fixture));
        test::write_file(source, bytes);
        auto part = import(audio, article, source);
        ASSERT_TRUE(part) << c.chosen << ": " << part.error();
        ++count;
        EXPECT_EQ(c.filename, part->filename);
        EXPECT_EQ(text::repair(c.chosen), part->name);
        EXPECT_NE(part->id, part->folder);
        EXPECT_EQ(36u, part->id.size());
        EXPECT_EQ(0, part->start_ms);
        EXPECT_EQ(audio::duration_ms(source).value(), part->duration_ms) << c.chosen;
        const fs::path copy = session(audio, article, part->folder).value() / c.filename;
        EXPECT_EQ(bytes, test::read_bytes(copy)) << c.chosen;
        EXPECT_EQ(std::vector<std::string>{c.filename}, test::tree(copy.parent_path()));
        EXPECT_EQ(copy, part->file(audio, article).value());
    }
    EXPECT_EQ("名字 \xef\xbf\xbd.wav", import(audio, article, picked / "名字 \xff.wav").value().name);
    EXPECT_EQ(1500, import(audio, article, picked / "Talk.WAV").value().duration_ms);
    // A link to an audio file is followed.
    fs::create_symlink(picked / "Talk.WAV", picked / "link.wav");
    EXPECT_TRUE(import(audio, article, picked / "link.wav"));
    // Three more imports followed the loop, so 6 + 3 = 9 are expected. tree lists a folder and a
    // file for each, 18 entries, hence the division by 2.
    EXPECT_EQ(static_cast<std::size_t>(count + 3), test::tree(audio / article).size() / 2);
}

TEST_F(MediaFiles, RefusedOrUndecodableImportsLeaveNothing) {
    const fs::path picked = dir / "picked";
    fs::create_directories(picked / "folder.wav");
    const std::string wav = test::wav_bytes(1600);
    // These hold valid audio, so the name alone is refused: .wav is a hidden file without an
    // extension, and in voice.wav.txt only the last extension counts.
    for (const char* name : {"voice.aac", "voice", ".wav", "voice.wav.txt", "voice."})
        test::write_file(picked / name, wav);
    test::write_file(picked / "junk.wav", "RIFF but nothing else");
    // Opening a FIFO for reading normally waits for a writer, and /dev/zero has no end, so both
    // have to be refused by file type or the test could hang.
    ASSERT_EQ(0, ::mkfifo((picked / "pipe.wav").c_str(), 0600));
    fs::create_symlink("/dev/zero", picked / "zero.wav");
    test::write_file(picked / "vorbis.ogg", test::read_bytes(test::audio_fixture("vorbis.ogg")));
    const struct {
        std::string chosen;
        std::string_view message;
    } cases[] = {
        {"voice.aac", IMPORT_REFUSED},
        {"voice", IMPORT_REFUSED},
        {".wav", IMPORT_REFUSED},
        {"voice.wav.txt", IMPORT_REFUSED},
        {"voice.", IMPORT_REFUSED},
        {"folder.wav", IMPORT_REFUSED},
        {"absent.wav", IMPORT_REFUSED},
        {"pipe.wav", IMPORT_REFUSED},
        {"zero.wav", IMPORT_REFUSED},
        {"junk.wav", audio::decode::UNDECODABLE},
        {"vorbis.ogg", audio::decode::UNDECODABLE},
    };
    for (const auto& c : cases) {
        auto part = import(audio, article, picked / c.chosen);
        ASSERT_FALSE(part) << c.chosen;
        EXPECT_EQ(c.message, part.error()) << c.chosen;
        // The article folder itself may stay (it is made with the first import), never a subfolder.
        EXPECT_TRUE(test::tree(audio / article).empty()) << c.chosen;
    }
}

// What was checked is what gets copied: a FIFO swapped in at the chosen path while the import syncs the
// audio folder neither stalls it nor is read. The swap is made while the kernel holds that open for us.
TEST_F(MediaFiles, ImportCopiesTheFileItChecked) {
    const fs::path picked = dir / "picked";
    fs::create_directory(picked);
    const std::string wav = test::wav_bytes(1600);
    test::write_file(picked / "real.wav", wav);
    ASSERT_EQ(0, ::mkfifo((picked / "pipe").c_str(), 0600));
    fs::create_symlink(picked / "real.wav", picked / "chosen.wav");
    fs::create_symlink(picked / "pipe", picked / "swap");

    // Permission events hold the opener until an answer is written, and FAN_CLASS_CONTENT makes
    // them available. FAN_ONDIR adds opens of the directory itself. This takes privileges, so the
    // test skips without them.
    platform::fs::Fd fan(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC));
    if (!fan || ::fanotify_mark(fan.get(), FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD, audio.c_str()) != 0)
        GTEST_SKIP() << "no fanotify permission events here: " << std::strerror(errno);
    std::atomic<bool> done{false}, swapped{false};
    // Written by the watcher and read only after join. The overload with an error code also keeps
    // a failed rename from throwing out of the thread, which would end the process.
    std::error_code renamed;
    std::thread watcher([&] {
        while (!done) {
            pollfd p{fan.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            alignas(fanotify_event_metadata) char buffer[4096];
            const ssize_t n = ::read(fan.get(), buffer, sizeof buffer);
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                // The swap is made on the first event only and before FAN_ALLOW is sent, while the
                // import is still held inside its open.
                if (!swapped.exchange(true)) fs::rename(picked / "swap", picked / "chosen.wav", renamed);
                fanotify_response answer{event->fd, FAN_ALLOW};
                (void)!::write(fan.get(), &answer, sizeof answer);
                ::close(event->fd);
            }
        }
    });
    auto importing = std::async(std::launch::async, [&] { return import(audio, article, picked / "chosen.wav"); });
    const bool prompt = importing.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // An import stuck opening the FIFO for reading is released by this open for writing. The
    // descriptor closes at once, so the import then reads the end of the file and get can return.
    if (!prompt) platform::fs::Fd writer(::open((picked / "pipe").c_str(), O_WRONLY | O_NONBLOCK));  // lets it end
    auto part = importing.get();
    // Set only after the import has ended: a watcher that stopped earlier would leave a later open
    // unanswered and the import hanging.
    done = true;
    watcher.join();
    EXPECT_TRUE(swapped);
    EXPECT_FALSE(renamed) << renamed.message();
    EXPECT_TRUE(prompt) << "the import waited on the FIFO";
    ASSERT_TRUE(part) << part.error();
    EXPECT_EQ(wav, test::read_bytes(part->file(audio, article).value()));
}

TEST_F(MediaFiles, ACopyThatDoesNotFitLeavesNoFolder) {
    // A full disk: a small tmpfs, mounted in a mount namespace of one thread of ours only, so
    // nothing outside the test ever sees it and it goes with the thread.
    const fs::path source = dir / "long.wav";
    test::write_file(source, test::wav_bytes(160000));  // 320 KB
    const fs::path small = dir / "small";
    fs::create_directory(small);
    // Results leave the thread through these variables, because a skip or fatal assertion inside
    // it would return from the lambda only and not from the test.
    std::optional<std::string> skipped;
    velto::Result<Part> answer = velto::fail("not run");
    std::vector<std::string> left;
    std::thread([&] {
        // unshare applies to the calling thread, and making the mounts private stops the tmpfs
        // from spreading to other namespaces. The 160000 samples of 2 bytes cannot fit into its 64
        // KB.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
            skipped = std::strerror(errno);
            return;
        }
        fs::create_directory(small / "audio");
        answer = import(small / "audio", article, source);
        // Read inside the thread, since the test's own thread does not see this mount.
        left = test::tree(small / "audio" / article);
        ::umount2(small.c_str(), MNT_DETACH);
    }).join();
    if (skipped) GTEST_SKIP() << "no private tmpfs here: " << *skipped;
    ASSERT_FALSE(answer);
    EXPECT_EQ(IMPORT_COPY_FAILED, answer.error());
    EXPECT_TRUE(left.empty());
}

}  // namespace
}  // namespace velto::store::media
