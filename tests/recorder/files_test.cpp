/*
 * Records generated tones and silence into temporary directories and checks the Ogg Opus parts
 * that reach the disk. The layout tests go through record(), which creates a Recording, feeds it
 * in uneven blocks and finishes it; finish() consumes the object, so it comes last. check_part()
 * then examines pages and packets, and the two decoders check what a player would get. The tests
 * for dropped, killed and full-disk recordings leave out finish() and read the ".part" file
 * instead, the last two with a forked child that reports through a pipe.
 */
#include "recorder/files.hpp"

#include "audio/decode.hpp"

#include <gtest/gtest.h>
#include <opus/opus.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <numbers>

#include "support/ogg_pages.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using velto::recorder::files::Recording;
using namespace velto::test;
using namespace velto::test::ogg;

namespace {

// `from` is the index of the first sample within one endless wave, so consecutive blocks join
// without a jump in phase: the second block of 4800 samples passes 4800.
std::vector<float> sine(std::size_t n, double rate, double hz = 440.0, double amp = 0.5, std::size_t from = 0) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * double(from + i) / rate));
    return out;
}

// Feeds `samples` in uneven blocks, as a device would.
void write_all(Recording& rec, const std::vector<float>& samples) {
    // None of the sizes is a multiple of the 960-sample frame, so leftovers must carry over from
    // one write to the next. An input of 100 samples goes in as 7 and then 93.
    static const std::size_t blocks[] = {7, 1024, 333, 4096, 1};
    std::size_t at = 0;
    for (std::size_t i = 0; at < samples.size(); ++i) {
        std::size_t n = std::min(blocks[i % 5], samples.size() - at);
        auto ok = rec.write(std::span(samples).subspan(at, n));
        ASSERT_TRUE(ok.has_value()) << ok.error();
        at += n;
    }
}

std::vector<fs::path> record(const fs::path& dir, std::uint32_t rate, const std::vector<float>& samples) {
    auto rec = Recording::create(dir, rate);
    EXPECT_TRUE(rec.has_value()) << (rec ? "" : rec.error());
    if (!rec) return {};
    write_all(*rec, samples);
    auto parts = std::move(*rec).finish();
    EXPECT_TRUE(parts.has_value()) << (parts ? "" : parts.error());
    return parts ? *parts : std::vector<fs::path>{};
}

// Little-endian field of the OpusHead packet: bytes 0x38 and 0x01 give 0x38 | 0x100 = 312. Needs a
// first page with at least 12 bytes of body.
std::uint16_t pre_skip_of(const OggFile& f) { return f.pages[0].body[10] | f.pages[0].body[11] << 8; }

// What every part shares: the two header pages, serial 1 throughout, sequence numbers without
// gaps, valid checksums, pages ending once a second and the end of stream at pre-skip + `samples`.
void check_part(const fs::path& part, std::uint64_t samples) {
    SCOPED_TRACE(part.string());
    auto file = parse_ogg(file_bytes(part));
    ASSERT_EQ(0u, file.tail);
    ASSERT_GE(file.pages.size(), 3u);
    const auto& pages = file.pages;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        EXPECT_EQ(1u, pages[i].serial);
        EXPECT_EQ(i, pages[i].sequence);
        EXPECT_TRUE(pages[i].crc_ok);
        EXPECT_EQ(i == 0, pages[i].bos());
        EXPECT_EQ(i + 1 == pages.size(), pages[i].eos());
        EXPECT_FALSE(pages[i].flags & 1) << "no packet may cross a page";
    }
    auto packets = ogg_packets(pages);
    ASSERT_EQ(packets.page[0], 0u);
    ASSERT_EQ(packets.page[1], 1u);
    ASSERT_EQ(packets.data[0].size(), 19u);
    const auto& head = packets.data[0];
    EXPECT_EQ(0, std::memcmp(head.data(), "OpusHead", 8));
    EXPECT_EQ(1, head[8]);
    EXPECT_EQ(1, head[9]);
    const std::uint16_t pre = pre_skip_of(file);
    EXPECT_GT(pre, 0);
    EXPECT_EQ(48000u, le32(&head[12]));
    EXPECT_EQ(0, head[16] | head[17]);
    EXPECT_EQ(0, head[18]);
    // The vendor string with its little-endian length, then a comment count of zero: 8 + 4 + 5 + 4
    // = 21 bytes, compared whole, so any added tag fails.
    const std::vector<std::uint8_t> tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 5, 0, 0,
                                            0,   'V', 'e', 'l', 't', 'o', 0,   0,   0, 0};
    EXPECT_EQ(tags, packets.data[1]);
    EXPECT_EQ(0, pages[0].granule);
    EXPECT_EQ(0, pages[1].granule);

    // Rounds up to whole 20 ms frames, counting the encoder's delay as well as the input. With a
    // pre-skip of 312, 648 samples make 960 and fit one frame, while 649 need two.
    const std::uint64_t frames = (samples + pre + 959) / 960;
    ASSERT_EQ(frames + 2, packets.data.size());
    for (std::size_t i = 2; i < packets.data.size(); ++i) {
        const auto& p = packets.data[i];
        ASSERT_LE(p.size(), 1275u);
        EXPECT_EQ(960, opus_packet_get_samples_per_frame(p.data(), 48000));
        EXPECT_EQ(1, opus_packet_get_nb_channels(p.data()));
    }
    // Granules count decoder output from the start of the stream, pre-skip included, so the first
    // audio page (i = 2) ends at 48000 and the next at 96000. The last page ends wherever the
    // input does.
    for (std::size_t i = 2; i + 1 < pages.size(); ++i) EXPECT_EQ(std::int64_t(48000 * (i - 1)), pages[i].granule);
    // The final granule may lie short of the last frame's end, which tells a player to cut the
    // padding: with a pre-skip of 312, 649 samples end at 961 although two frames decode to 1920.
    EXPECT_EQ(std::int64_t(pre + samples), pages.back().granule);
    // Rounds up without opening an extra page for an exact second: 50 frames give 47999 / 48000 +
    // 1 = 1, and 51 frames give 48959 / 48000 + 1 = 2.
    EXPECT_EQ((frames * 960 - 1) / 48000 + 1, pages.size() - 2) << "one page a second, plus the last";
}

// Decodes a part at 48 kHz with libopus, honouring pre-skip and the final granule.
std::vector<float> decode(const fs::path& part) {
    auto file = parse_ogg(file_bytes(part));
    auto packets = ogg_packets(file.pages);
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
    std::vector<float> out;
    std::vector<float> frame(5760);
    for (std::size_t i = 2; i < packets.data.size(); ++i) {
        int n = opus_decode_float(dec, packets.data[i].data(), int(packets.data[i].size()), frame.data(), 5760, 0);
        EXPECT_GT(n, 0);
        out.insert(out.end(), frame.begin(), frame.begin() + std::max(n, 0));
    }
    opus_decoder_destroy(dec);
    const std::size_t pre = pre_skip_of(file);
    const auto end = std::size_t(file.pages.back().granule);
    // The end is cut before the start because the granule counts the pre-skip too. Erasing first
    // would leave up to `pre` samples of padding at the end.
    out.resize(std::min(out.size(), end));
    out.erase(out.begin(), out.begin() + std::min(pre, out.size()));
    return out;
}

// The product's own decoder at 16 kHz: the number of samples, or its message.
velto::Result<std::uint64_t> decode_16k(std::vector<std::uint8_t> bytes) {
    return velto::audio::decode::decode(velto::audio::decode::memory_source(std::move(bytes)),
                                        [](std::span<const float>) -> velto::Result<void> { return {}; });
}

}  // namespace

TEST(RecordingParts, OneAndAHalfSecondsDecodeToTheInput) {
    TempDir tmp;
    auto input = sine(72000, 48000);
    auto parts = record(tmp.path() / "rec", 48000, input);
    ASSERT_EQ(std::vector<fs::path>{tmp.path() / "rec" / "record-1.ogg"}, parts);
    EXPECT_EQ(std::set<std::string>{"record-1.ogg"}, names_in(tmp.path() / "rec"));
    check_part(parts[0], 72000);
    EXPECT_EQ(4u, parse_ogg(file_bytes(parts[0])).pages.size());

    auto decoded = decode(parts[0]);
    ASSERT_EQ(72000u, decoded.size());
    double err = 0, sig = 0;
    // The comparison starts after the first 20 ms. The limit is tight enough to catch a shift: at
    // 440 Hz, two samples of offset alone give an error ratio of about 0.013.
    for (std::size_t i = 960; i < decoded.size(); ++i) {
        err += (decoded[i] - input[i]) * (decoded[i] - input[i]);
        sig += input[i] * input[i];
    }
    EXPECT_LT(err / sig, 0.01) << "the pre-skip must align the decoded audio with the input";

    auto at_16k = decode_16k(file_bytes(parts[0]));
    ASSERT_TRUE(at_16k.has_value()) << at_16k.error();
    EXPECT_EQ(24000u, *at_16k);
}

TEST(RecordingParts, PageLayoutForShortAndLongInputs) {
    // These lie around frame and page borders for a pre-skip of 312. 648 fills one frame exactly
    // and 649 spills into a second; 47688 ends right at the first page's 48000, while 48000 input
    // samples reach 48312 and need another page.
    const std::size_t lengths[] = {1, 100, 960 - 312, 960 - 312 + 1, 48000 - 312, 48000, 264000};
    for (std::size_t n : lengths) {
        SCOPED_TRACE(n);
        TempDir tmp;
        auto parts = record(tmp.path(), 48000, sine(n, 48000));
        ASSERT_EQ(1u, parts.size());
        check_part(parts[0], n);
    }
}

TEST(RecordingParts, OtherDeviceRatesAreConvertedTo48k) {
    for (std::uint32_t rate : {44100u, 16000u, 96000u}) {
        SCOPED_TRACE(rate);
        TempDir tmp;
        auto parts = record(tmp.path(), rate, sine(rate, rate));
        ASSERT_EQ(1u, parts.size());
        check_part(parts[0], 48000);  // one second in, one second at 48 kHz out, header says 48000
    }
}

TEST(RecordingParts, RefusedRatesAndExistingParts) {
    TempDir tmp;
    // Rates from 8000 to 192000 are accepted, both ends included. A finished part and a leftover
    // ".part" each block a new recording in the same directory.
    const struct {
        std::uint32_t rate;
        const char* existing;
        const char* message;
    } cases[] = {
        {7999, nullptr, "无法编码录音，请检查麦克风设置。"},
        {192001, nullptr, "无法编码录音，请检查麦克风设置。"},
        {8000, nullptr, nullptr},
        {192000, nullptr, nullptr},
        {48000, "record-1.ogg", "录音文件已存在，请先恢复。"},
        {48000, "record-1.ogg.part", "录音文件已存在，请先恢复。"},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        auto dir = tmp.path() / std::to_string(i++);
        fs::create_directories(dir);
        if (c.existing) std::ofstream(dir / c.existing) << "x";
        auto before = names_in(dir);
        auto rec = Recording::create(dir, c.rate);
        if (!c.message) {
            EXPECT_TRUE(rec.has_value());
            continue;
        }
        ASSERT_FALSE(rec.has_value());
        EXPECT_EQ(c.message, rec.error());
        // A refusal must change nothing: the same names as before, and the existing file still one
        // byte long, so it was neither truncated nor extended.
        EXPECT_EQ(before, names_in(dir));
        if (c.existing) {
            EXPECT_EQ(1u, fs::file_size(dir / c.existing));
        }
    }
}

// An empty write succeeds but does not count as audio, so finish() returns an error and no file
// stays behind. The 44100 case repeats this with rate conversion in the path.
TEST(RecordingParts, NothingWrittenIsNoRecording) {
    TempDir tmp;
    for (std::uint32_t rate : {48000u, 44100u}) {
        auto rec = Recording::create(tmp.path() / std::to_string(rate), rate);
        ASSERT_TRUE(rec.has_value());
        ASSERT_TRUE(rec->write({}).has_value());
        auto parts = std::move(*rec).finish();
        ASSERT_FALSE(parts.has_value());
        EXPECT_EQ("没有可用的录音，请重新录制。", parts.error());
        EXPECT_TRUE(names_in(tmp.path() / std::to_string(rate)).empty());
    }
}

// Dropping a Recording keeps what was synced: the ".part" holds every whole second written.
TEST(RecordingParts, DroppedRecordingLeavesItsSyncedPages) {
    TempDir tmp;
    {
        auto rec = Recording::create(tmp.path(), 48000);
        ASSERT_TRUE(rec.has_value());
        // 106000 samples: two pages end at 48000 and 96000, and the last 10000 samples complete no
        // further page. With the two headers that makes four pages.
        write_all(*rec, sine(48000 * 2 + 10000, 48000));
    }
    EXPECT_EQ(std::set<std::string>{"record-1.ogg.part"}, names_in(tmp.path()));
    auto file = parse_ogg(file_bytes(tmp.path() / "record-1.ogg.part"));
    EXPECT_EQ(0u, file.tail);
    ASSERT_EQ(4u, file.pages.size());
    EXPECT_EQ(96000, file.pages.back().granule);
    EXPECT_FALSE(file.pages.back().eos());
}

// 30 minutes and one second of input: the first part ends at exactly 30 minutes, the second has
// its own headers and encoder.
TEST(RecordingParts, RollsOverToANewPartEveryThirtyMinutes) {
    TempDir tmp;
    auto rec = Recording::create(tmp.path(), 48000);
    ASSERT_TRUE(rec.has_value());
    std::vector<float> second(48000, 0.0f);
    for (int s = 0; s < 1801; ++s) {
        // After 1800 writes the first part already has its final name, and no file for the second
        // exists until more samples come.
        if (s == 1800) {
            EXPECT_EQ((std::set<std::string>{"record-1.ogg"}), names_in(tmp.path()));
        }
        auto ok = rec->write(second);
        ASSERT_TRUE(ok.has_value()) << ok.error();
    }
    auto parts = std::move(*rec).finish();
    ASSERT_TRUE(parts.has_value()) << parts.error();
    ASSERT_EQ((std::vector<fs::path>{tmp.path() / "record-1.ogg", tmp.path() / "record-2.ogg"}), *parts);
    EXPECT_EQ((std::set<std::string>{"record-1.ogg", "record-2.ogg"}), names_in(tmp.path()));
    check_part((*parts)[0], 86'400'000);
    check_part((*parts)[1], 48000);
}

// A recorder killed mid-recording leaves a ".part" whose pages are whole and valid up to the last
// second that was synced.
TEST(RecordingParts, KilledWriterLeavesIntactPagesUpToTheLastSecond) {
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        TempDir tmp;
        int progress[2];
        ASSERT_EQ(0, ::pipe(progress));
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto rec = Recording::create(tmp.path(), 48000);
            if (!rec) ::_exit(1);
            // The child leaves this endless loop only through _exit or the kill. _exit runs no
            // destructors, so the child's copy of `tmp` is not torn down while the parent still
            // needs the directory.
            for (std::size_t s = 0;; ++s) {
                auto block = sine(4800, 48000, 440, 0.5, s * 4800);
                if (!rec->write(block)) ::_exit(2);
                // Ten blocks of 4800 samples make one second, and write() has returned by then, so
                // each byte promises the parent one more complete page.
                if (s % 10 == 9) (void)!::write(progress[1], "s", 1);  // a second was synced
            }
        }
        ::close(progress[1]);
        char c;
        const int seconds = 2 + run;
        // The parent has closed its own write end, so if the child exits early, read returns 0 and
        // the assertion fails instead of blocking forever.
        for (int i = 0; i < seconds; ++i) ASSERT_EQ(1, ::read(progress[0], &c, 1));
        ::usleep(1000 * (run * 7 % 20));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ::close(progress[0]);

        ASSERT_EQ(std::set<std::string>{"record-1.ogg.part"}, names_in(tmp.path()));
        auto file = parse_ogg(file_bytes(tmp.path() / "record-1.ogg.part"));
        EXPECT_FALSE(file.garbage);
        ASSERT_GE(file.pages.size(), std::size_t(2 + seconds));
        for (std::size_t i = 0; i < file.pages.size(); ++i) {
            EXPECT_TRUE(file.pages[i].crc_ok);
            EXPECT_EQ(i, file.pages[i].sequence);
            if (i >= 2) {
                EXPECT_EQ(std::int64_t(48000 * (i - 1)), file.pages[i].granule);
            }
        }
        auto packets = ogg_packets(file.pages);
        EXPECT_EQ(2 + 50 * (file.pages.size() - 2), packets.data.size());

        // Every whole second decodes: closed at its last complete page, the part plays to there.
        auto bytes = file_bytes(tmp.path() / "record-1.ogg.part");
        auto decoded = decode_16k(closed_at_last_page(bytes));
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        // If the last page ends at 96000 and the pre-skip is 312, that leaves 95688 samples at 48
        // kHz, or 31896 at 16 kHz.
        EXPECT_EQ(std::uint64_t(file.pages.back().granule - pre_skip_of(file)) / 3, *decoded);
    }
}

// A full disk stops the part with its own message; what was synced before stays readable.
TEST(RecordingParts, FullDiskStopsWithItsMessageAndKeepsSyncedPages) {
    TempDir tmp;
    int result[2];
    ASSERT_EQ(0, ::pipe(result));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The mount is visible only inside the child, so the child also reads the part back and sends
    // its verdict as text. "S" means the volume could not be set up, and the parent skips the
    // test.
    if (child == 0) {
        // A private mount namespace keeps the small volume out of everyone else's sight.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", tmp.path().c_str(), "tmpfs", 0, "size=64k") != 0) {
            (void)!::write(result[1], "S", 1);
            ::_exit(0);
        }
        std::string message = "none";
        {
            // The inner scope drops the Recording before the file is read. If none of the 600
            // writes fails, the message stays "none" and the parent's comparison fails.
            auto rec = Recording::create(tmp.path(), 48000);
            if (!rec) ::_exit(1);
            for (std::size_t s = 0; s < 600; ++s) {
                auto ok = rec->write(sine(48000, 48000, 440, 0.5, s * 48000));
                if (!ok) {
                    message = ok.error();
                    break;
                }
            }
        }
        auto file = parse_ogg(file_bytes(tmp.path() / "record-1.ogg.part"));
        bool good = file.pages.size() >= 4;
        for (const auto& p : file.pages) good = good && p.crc_ok;
        message += good ? "|ok" : "|bad";
        (void)!::write(result[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(result[1]);
    std::string got;
    char buf[256];
    // Reads until end of file, which can come only because the parent closed its copy of the write
    // end first.
    for (ssize_t n; (n = ::read(result[0], buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
    ::close(result[0]);
    ::waitpid(child, nullptr, 0);
    if (got == "S") GTEST_SKIP() << "no private tmpfs here";
    EXPECT_EQ("磁盘空间不足，已停止录音。请腾出空间后恢复。|ok", got);
}
