/*
 * Checks how interrupted recordings are recovered, by writing exact bytes into a temporary folder
 * and calling files::recover or files::salvage on it. One 5.5 second part, encoded by the
 * product's writer, is shared by the salvage tests, and parse_ogg supplies its page offsets so
 * that an edit lands on a known field of a known page. salvage_alone is the common step: it writes
 * the bytes, recovers, checks the folder and hands back the copy or the message. The Recover tests
 * look at whole folders, and the last one kills a live writer.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <numbers>

#include "audio/audio.hpp"
#include "audio/decode.hpp"
#include "recorder/files.hpp"
#include "support/ogg_pages.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace files = velto::recorder::files;
using namespace velto::test;
using namespace velto::test::ogg;

namespace {

constexpr const char* kUnreadable = "无法读取中断的录音，原文件已保留。";
// The answer when no audio page is complete or the folder holds no part, while the text above
// refuses input that is present but cannot be followed. Both are matched exactly, so a change of
// wording has to be made here too.
constexpr const char* kNothing = "没有可用的录音，请重新录制。";

using Bytes = std::vector<std::uint8_t>;

void write_bytes(const fs::path& p, const Bytes& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A finished part of `seconds` of a tone, made by the product's writer.
Bytes recorded_part(double seconds) {
    TempDir tmp;
    auto rec = files::Recording::create(tmp.path(), 48000);
    EXPECT_TRUE(rec.has_value());
    // 5.5 seconds give 5.5 * 48000 = 264000 samples.
    std::vector<float> tone(std::size_t(seconds * 48000));
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = float(0.4 * std::sin(2 * std::numbers::pi * 330 * i / 48000));
    EXPECT_TRUE(rec->write(tone).has_value());
    auto parts = std::move(*rec).finish();
    EXPECT_TRUE(parts.has_value());
    return file_bytes(tmp.path() / "record-1.ogg");
}

// Encodes on the first call and hands out the same buffer afterwards, so offsets and expected
// bytes agree. A case that edits bytes has to take its own copy first.
const Bytes& five_and_a_half_seconds() {
    static const Bytes part = recorded_part(5.5);
    return part;
}

// Decodes the file and returns the number of 16 kHz samples; the sink drops the audio. A decoding
// error fails the test and gives 0.
std::uint64_t samples_16k(const fs::path& p) {
    auto n = velto::audio::decode::decode(velto::audio::decode::memory_source(file_bytes(p)),
                                          [](std::span<const float>) -> velto::Result<void> { return {}; });
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error());
    return n.value_or(0);
}

// lstat reports on the entry itself, so a link would show its own mode and not its target's. The
// mask drops the file type; a failed call leaves the zeroed struct and gives 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Salvages `part_bytes` as the folder's only record-1.ogg.part and checks what every outcome
// shares: the ".part" untouched and no temporary file left. The copy's bytes, or the message.
velto::Result<Bytes> salvage_alone(const Bytes& part_bytes) {
    TempDir tmp;
    write_bytes(tmp.path() / "record-1.ogg.part", part_bytes);
    auto listed = files::recover(tmp.path());
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. This runs
    // before the outcome is looked at, so it covers refusals too.
    EXPECT_EQ(part_bytes, file_bytes(tmp.path() / "record-1.ogg.part"));
    auto names = names_in(tmp.path());
    if (!listed) {
        EXPECT_EQ(std::set<std::string>{"record-1.ogg.part"}, names);
        return std::unexpected(listed.error());
    }
    EXPECT_EQ((std::set<std::string>{"record-1.ogg", "record-1.ogg.part"}), names);
    EXPECT_EQ(std::vector<fs::path>{tmp.path() / "record-1.ogg"}, *listed);
    EXPECT_EQ(0600u, mode_of(tmp.path() / "record-1.ogg"));
    return file_bytes(tmp.path() / "record-1.ogg");
}

}  // namespace

// A crash can cut a part anywhere: the copy is always the complete pages before the cut, ending
// the stream there, as long as one audio page was complete.
TEST(Salvage, EveryCutGivesTheAudioUpToTheLastCompletePage) {
    const Bytes& whole = five_and_a_half_seconds();
    const auto pages = parse_ogg(whole).pages;
    ASSERT_EQ(8u, pages.size());  // two headers, five seconds, the last half second
    // The pre-skip of the Opus header, stored low byte first: 0x38 0x01 reads as 0x0138 = 312.
    // These samples count in the granule position but are not played.
    const std::uint16_t pre = pages[0].body[10] | pages[0].body[11] << 8;

    // Cuts within 30 bytes of a page end give a page a few bytes short, one exactly complete, and
    // a next page with only part of its 27-byte fixed header. Offsets outside the file are
    // dropped.
    std::set<std::size_t> cuts;
    for (const auto& page : pages)
        for (int d = -30; d <= 30; ++d)
            if (auto at = std::int64_t(page.offset + page.size) + d; at >= 0 && std::size_t(at) <= whole.size())
                cuts.insert(std::size_t(at));
    for (std::size_t at = 0; at < whole.size(); at += 997) cuts.insert(at);

    for (std::size_t cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        Bytes prefix(whole.begin(), whole.begin() + std::ptrdiff_t(cut));
        auto complete = parse_ogg(prefix).pages.size();
        auto copy = salvage_alone(prefix);
        // Pages 0 and 1 are headers, so the third complete page is the first with audio.
        if (complete < 3) {
            ASSERT_FALSE(copy.has_value());
            EXPECT_EQ(kNothing, copy.error());
            continue;
        }
        ASSERT_TRUE(copy.has_value()) << copy.error();
        ASSERT_EQ(closed_at_last_page(prefix), *copy);
        TempDir out;
        write_bytes(out.path() / "copy.ogg", *copy);
        // Granule positions count 48 kHz samples including the pre-skip, and the decoder delivers
        // 16 kHz. With a pre-skip of 312, a last granule of 48312 gives (48312 - 312) / 3 = 16000
        // samples, one second.
        EXPECT_EQ(std::uint64_t(pages[complete - 1].granule - pre) / 3, samples_16k(out.path() / "copy.ogg"));
    }
}

TEST(Salvage, DamageAfterTheHeadersEndsTheStreamThere) {
    const Bytes& whole = five_and_a_half_seconds();
    const auto pages = parse_ogg(whole).pages;
    // The first n pages, ending where page n starts. It reads pages[n], so n must be below the
    // page count.
    auto upto = [&](std::size_t n) { return Bytes(whole.begin(), whole.begin() + std::ptrdiff_t(pages[n].offset)); };
    struct Case {
        const char* what;
        std::function<Bytes()> make;
        std::size_t pages_kept;  // 0: nothing usable
    };
    // Apart from 0, pages_kept is the index of the first page that is bad or absent: damage in
    // pages[4] leaves pages 0 to 3, which are two headers and two seconds of audio.
    const std::vector<Case> cases = {
        {"a flipped byte in the fifth page",
         [&] {
             auto b = whole;
             // One changed bit no longer matches the page checksum, so this page is dropped
             // together with the good ones after it.
             b[pages[4].offset + 60] ^= 1;
             return b;
         },
         4},
        {"a flipped byte in the first audio page",
         [&] {
             auto b = whole;
             b[pages[2].offset + 40] ^= 0x80;
             return b;
         },
         0},
        {"a zero-filled tail after the fifth page",
         [&] {
             auto b = upto(5);
             b.resize(b.size() + 4096, 0);
             return b;
         },
         5},
        {"a torn write of foreign bytes after the fourth page",
         [&] {
             auto b = upto(4);
             for (int i = 0; i < 500; ++i) b.push_back(std::uint8_t(i * 37));
             return b;
         },
         4},
        {"a page of another stream version",
         [&] {
             auto b = whole;
             b[pages[6].offset + 4] = 1;
             return b;
         },
         6},
        // The decoder's rule: pages numbered 0, 1, 2, ... A page missing or moved ends the recording there.
        {"the fifth page numbered as the ninth",
         [&] {
             auto b = whole;
             // Bytes 18 to 21 hold the page number, low byte first. Counting from 0, the fifth
             // page is number 4 and the ninth is 8.
             b[pages[4].offset + 18] = 8;
             // The checksum is made to fit again, so the wrong number is what ends the stream
             // here.
             reseal(b, pages[4]);
             return b;
         },
         4},
        {"the sixth page left out",
         [&] {
             auto b = upto(5);
             // Page 4 is now followed by page 6. Both are intact, and only the jump in numbering
             // shows the loss.
             b.insert(b.end(), whole.begin() + std::ptrdiff_t(pages[6].offset), whole.end());
             return b;
         },
         5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto copy = salvage_alone(c.make());
        if (c.pages_kept == 0) {
            ASSERT_FALSE(copy.has_value());
            EXPECT_EQ(kNothing, copy.error());
            continue;
        }
        ASSERT_TRUE(copy.has_value()) << copy.error();
        EXPECT_EQ(closed_at_last_page(upto(c.pages_kept)), *copy);
    }
}

TEST(Salvage, APartThatIsNotOurStreamIsRefusedAndKept) {
    const Bytes& whole = five_and_a_half_seconds();
    const auto pages = parse_ogg(whole).pages;
    // These parts lack the expected headers or hold a well-formed page that does not fit a single
    // stream. The whole file is refused then, and no copy is made of the pages before the odd one.
    const std::vector<std::pair<const char*, std::function<Bytes()>>> cases = {
        {"zeros where the header pages belong",
         [&] {
             Bytes b(whole.begin(), whole.begin() + std::ptrdiff_t(pages[2].offset));
             std::fill(b.begin() + std::ptrdiff_t(pages[1].offset), b.end(), 0);
             return b;
         }},
        {"not an Ogg file", [] { return Bytes(4000, 'x'); }},
        {"a page of a second stream",
         [&] {
             auto b = whole;
             // Byte 14 is the lowest byte of the serial number that ties a page to its stream.
             b[pages[3].offset + 14] = 2;
             reseal(b, pages[3]);
             return b;
         }},
        {"a continued packet with nothing to continue",
         [&] {
             auto b = whole;
             // Bit 0 of byte 5 marks a page that starts in the middle of a packet.
             b[pages[3].offset + 5] |= 1;
             reseal(b, pages[3]);
             return b;
         }},
    };
    for (const auto& [what, make] : cases) {
        SCOPED_TRACE(what);
        auto copy = salvage_alone(make());
        ASSERT_FALSE(copy.has_value());
        EXPECT_EQ(kUnreadable, copy.error());
    }
}

TEST(Salvage, TooShortOrHeadersOnlyIsNothingUsable) {
    const Bytes& whole = five_and_a_half_seconds();
    const auto pages = parse_ogg(whole).pages;
    // 20 bytes are less than the fixed header of one page, the second part is empty, and the third
    // ends right after the two header pages.
    for (const Bytes& part : {Bytes(whole.begin(), whole.begin() + 20), Bytes{},
                              Bytes(whole.begin(), whole.begin() + std::ptrdiff_t(pages[2].offset))}) {
        auto copy = salvage_alone(part);
        ASSERT_FALSE(copy.has_value());
        EXPECT_EQ(kNothing, copy.error());
    }
}

TEST(Salvage, AFinishedPartNeverRenamedIsCopiedByteForByte) {
    auto copy = salvage_alone(five_and_a_half_seconds());
    ASSERT_TRUE(copy.has_value()) << copy.error();
    EXPECT_EQ(five_and_a_half_seconds(), *copy);
}

TEST(Salvage, ACopyThatDoesNotDecodeGivesTheDecodersMessage) {
    auto bytes = five_and_a_half_seconds();
    const auto pages = parse_ogg(bytes).pages;
    // 28 is the 27-byte page header plus a segment table of one entry, and 7 is the last letter of
    // the eight-letter magic.
    bytes[pages[0].offset + 28 + 7] = 'X';  // "OpusHeaX"
    reseal(bytes, pages[0]);
    TempDir tmp;
    write_bytes(tmp.path() / "whole.ogg", bytes);
    // The expected text comes from decoding the same bytes directly, so the test does not depend
    // on the decoder's wording.
    auto expected = velto::audio::duration_ms(tmp.path() / "whole.ogg");
    ASSERT_FALSE(expected.has_value());

    auto copy = salvage_alone(bytes);
    ASSERT_FALSE(copy.has_value());
    EXPECT_EQ(expected.error(), copy.error());
}

TEST(Salvage, NeverReplacesAnExistingFile) {
    TempDir tmp;
    write_bytes(tmp.path() / "x.part", five_and_a_half_seconds());
    write_bytes(tmp.path() / "x.ogg", Bytes{1, 2, 3});
    // Called directly, with both names given, so that a file can be put in the way. The folder
    // check at the end shows that no temporary file is left either.
    auto done = files::salvage(tmp.path(), tmp.path() / "x.part", tmp.path() / "x.ogg");
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(files::io_message(EEXIST), done.error());
    EXPECT_EQ((Bytes{1, 2, 3}), file_bytes(tmp.path() / "x.ogg"));
    EXPECT_EQ((std::set<std::string>{"x.ogg", "x.part"}), names_in(tmp.path()));
}

TEST(Recover, FinishedPartsThenTheSalvagedOneAndASecondCallWritesNothing) {
    TempDir tmp;
    const Bytes& whole = five_and_a_half_seconds();
    const auto pages = parse_ogg(whole).pages;
    write_bytes(tmp.path() / "record-1.ogg", whole);
    // Five whole seconds and half of the sixth page.
    Bytes cut(whole.begin(), whole.begin() + std::ptrdiff_t(pages[7].offset + pages[7].size / 2));
    write_bytes(tmp.path() / "record-2.ogg.part", cut);

    const std::vector<fs::path> both = {tmp.path() / "record-1.ogg", tmp.path() / "record-2.ogg"};
    auto first = files::recover(tmp.path());
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(both, *first);
    auto copy = parse_ogg(file_bytes(tmp.path() / "record-2.ogg"));
    // The cut falls inside page 7, so pages 0 to 6 survive, and the last of them is now marked as
    // the end of the stream.
    ASSERT_EQ(7u, copy.pages.size());
    EXPECT_TRUE(copy.pages.back().eos());
    EXPECT_EQ(pages[6].granule, copy.pages.back().granule);

    // A rewrite by way of a new file would change the inode, and one in place the modification
    // time. The .part is still there on the second call, but the finished copy beside it keeps it
    // from being salvaged again.
    struct stat before {};
    ::stat((tmp.path() / "record-2.ogg").c_str(), &before);
    auto again = files::recover(tmp.path());
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(both, *again);
    struct stat after {};
    ::stat((tmp.path() / "record-2.ogg").c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ((std::set<std::string>{"record-1.ogg", "record-2.ogg", "record-2.ogg.part"}), names_in(tmp.path()));
}

TEST(Recover, WhatTheFolderHolds) {
    const Bytes& whole = five_and_a_half_seconds();
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::vector<std::string> listed;  // empty: the message below
        const char* message;
    };
    const std::vector<Case> cases = {
        {"parts after a gap are not looked at",
         [&](const fs::path& d) {
             write_bytes(d / "record-1.ogg", whole);
             write_bytes(d / "record-3.ogg", whole);
         },
         {"record-1.ogg"},
         nullptr},
        {"a finished part that is a link",
         [&](const fs::path& d) {
             write_bytes(d / "real.ogg", whole);
             // The target is a good recording, so the link itself is the reason for the refusal.
             fs::create_symlink(d / "real.ogg", d / "record-1.ogg");
         },
         {},
         kUnreadable},
        {"a finished part that is a folder",
         [&](const fs::path& d) { fs::create_directory(d / "record-1.ogg"); },
         {},
         kUnreadable},
        {"an unfinished part that is a link",
         [&](const fs::path& d) {
             write_bytes(d / "real", whole);
             fs::create_symlink(d / "real", d / "record-1.ogg.part");
         },
         {},
         kUnreadable},
        {"a dangling link",
         [&](const fs::path& d) { fs::create_symlink(d / "gone", d / "record-1.ogg"); },
         {},
         kUnreadable},
        {"an empty folder", [](const fs::path&) {}, {}, kNothing},
        {"a folder that is gone", [](const fs::path& d) { fs::remove(d); }, {}, kNothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const auto dir = tmp.path() / "rec";
        fs::create_directory(dir);
        c.make(dir);
        auto listed = files::recover(dir);
        if (c.listed.empty()) {
            ASSERT_FALSE(listed.has_value());
            EXPECT_EQ(c.message, listed.error());
            continue;
        }
        ASSERT_TRUE(listed.has_value()) << listed.error();
        std::vector<fs::path> want;
        for (const auto& n : c.listed) want.push_back(dir / n);
        EXPECT_EQ(want, *listed);
    }
}

// The real writer killed at random moments: what it leaves always recovers into a part that
// decodes, or into nothing usable when no second was complete yet.
TEST(Recover, AWriterKilledAtAnyMomentLeavesARecoverablePart) {
    int salvaged = 0;
    // The waits are 0, 187, 374, 450, 637 and 824 ms: for run 4, 150 * 4 + 37 * (4 % 3) = 637.
    for (int run = 0; run < 6; ++run) {
        SCOPED_TRACE(run);
        TempDir tmp;
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child ends through _exit or the signal, so it runs no destructors and cannot
            // remove the folder that the parent is about to read.
            auto rec = files::Recording::create(tmp.path(), 44100);
            if (!rec) ::_exit(1);
            // 441 samples are 10 ms at 44100 Hz. They are written without a pause, so audio piles
            // up faster than real time and a wait below one second can still leave whole seconds.
            std::vector<float> block(441, 0.3f);
            for (;;)
                if (!rec->write(block)) ::_exit(2);
        }
        ::usleep(useconds_t(150'000 * run + 37'000 * (run % 3)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));

        auto listed = files::recover(tmp.path());
        if (!listed) {
            EXPECT_EQ(kNothing, listed.error());
            continue;
        }
        ASSERT_EQ(1u, listed->size());
        auto ms = velto::audio::duration_ms(listed->front());
        ASSERT_TRUE(ms.has_value()) << ms.error();
        EXPECT_GE(*ms, 900);
        ++salvaged;
    }
    // Early kills may leave nothing usable, so this makes sure that at least half of the runs
    // reached the decoding check.
    EXPECT_GE(salvaged, 3);
}
