// encode-opus: ten minutes of 48 kHz float through the recording part writer (resampling off,
// Ogg pages, buffered writes, a sync each second, the durable finish) against a plain writer on
// libopus and libogg that does the same work: the same encoder settings, one page a second, an
// fsync after each page, the same head pages and finish (rename, folder sync). Wall time, medians
// of alternating runs. encode-opus-floor: the same frames through libopus alone, no file at all.
#include <fcntl.h>
#include <ogg/ogg.h>
#include <opus/opus.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <random>
#include <vector>

#include "recorder/files.hpp"

namespace {

// Ten minutes is 28,800,000 samples, a whole multiple of both chunk sizes used below: 60,000
// blocks of 480 and 30,000 Opus frames of 960. So all sides get the same audio; the two loops that
// take only whole frames would drop a remainder.
constexpr std::size_t kSamples = 48000 * 600;
constexpr std::size_t kBlock = 480;  // a device buffer of 10 ms

std::vector<float> speech_like() {
    std::vector<float> out(kSamples);
    // The fixed seed gives the same noise on each run of the program, so the encoders' load does
    // not vary between runs.
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (std::size_t i = 0; i < kSamples; ++i) {
        double t = double(i) / 48000.0;
        // Swings between 0 and 1 three times a second, so loud and quiet stretches alternate. The
        // tones peak below 0.45, which leaves room for the noise inside the float range of -1 to
        // 1.
        double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3.0 * t);
        double voice =
            0.3 * std::sin(2 * std::numbers::pi * 180.0 * t) + 0.15 * std::sin(2 * std::numbers::pi * 720.0 * t);
        out[i] = static_cast<float>(envelope * voice) + noise(rng);
    }
    return out;
}

// Negative values mean failure: the writers return `{}` on an error and main tests `wall < 0`.
struct Times {
    double wall = -1, cpu = -1;
};

// Processor time of the whole process, all threads included, so work done on a helper thread
// counts as well.
double cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Starts timing when constructed, so where it is declared decides what is measured.
class Clock {
public:
    Times elapsed() const {
        return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count(), cpu_now() - cpu_};
    }

private:
    std::chrono::steady_clock::time_point wall_ = std::chrono::steady_clock::now();
    double cpu_ = cpu_now();
};

// Takes a copy because it sorts. The list must not be empty; with five samples it picks index 2,
// with an even count the upper of the middle two.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

Times ours(const std::vector<float>& input, const std::filesystem::path& dir) {
    // Clearing the previous round's output comes before the clock starts, so deletion is not
    // timed.
    std::filesystem::remove_all(dir);
    Clock clock;
    auto rec = velto::recorder::files::Recording::create(dir, 48000);
    if (!rec) return {};
    for (std::size_t at = 0; at < input.size(); at += kBlock) {
        if (!rec->write(std::span(input).subspan(at, std::min(kBlock, input.size() - at)))) return {};
    }
    // finish consumes the recording and runs before the clock is read, so its cost is part of the
    // result.
    if (!std::move(*rec).finish()) return {};
    return clock.elapsed();
}

// libopus alone: the floor any writer pays.
Times floor_only(const std::vector<float>& input) {
    Clock clock;
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &err);
    if (!enc) return {};
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
    unsigned char packet[1275];
    std::size_t bytes = 0;
    for (std::size_t at = 0; at + 960 <= input.size(); at += 960) {
        opus_int32 n = opus_encode_float(enc, input.data() + at, 960, packet, sizeof packet);
        if (n < 0) return {};
        // The total gives the encoder's output a use; a sum of zero is reported as failure.
        bytes += std::size_t(n);
    }
    opus_encoder_destroy(enc);
    if (bytes == 0) return {};
    return clock.elapsed();
}

// write may accept fewer bytes than asked, so the loop advances until nothing is left. A length of
// zero succeeds without a call.
bool write_all(int fd, const unsigned char* p, long n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, std::size_t(n));
        if (w < 0) return false;
        p += w;
        n -= w;
    }
    return true;
}

// fsync on a file does not cover its name; syncing the directory makes a created or renamed entry
// durable.
bool sync_folder(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// The plain writer: libopus frames of 20 ms into libogg, every page written straight to the file.
Times plain_writer(const std::vector<float>& input, const std::filesystem::path& dir) {
    std::filesystem::remove_all(dir);
    Clock clock;
    std::filesystem::create_directories(dir);
    const auto part = dir / "record-1.ogg.part";
    int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return {};
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &err);
    if (!enc) return {};
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
    opus_int32 lookahead = 0;
    opus_encoder_ctl(enc, OPUS_GET_LOOKAHEAD(&lookahead));
    ogg_stream_state os;
    ogg_stream_init(&os, 1);
    bool ok = true;
    ogg_int64_t packetno = 0;
    // Queues one packet, and on page_end forces out what has gathered. libogg copies the data, so
    // callers may reuse their buffer at once.
    auto put = [&](unsigned char* data, long bytes, ogg_int64_t granule, bool eos, bool page_end) {
        ogg_packet op{};
        op.packet = data;
        op.bytes = bytes;
        // Has to be read before packetno is incremented below: just the very first packet opens
        // the stream.
        op.b_o_s = packetno == 0;
        op.e_o_s = eos;
        op.granulepos = granule;
        op.packetno = packetno++;
        ogg_stream_packetin(&os, &op);
        if (!page_end) return;
        ogg_page og;
        // INT_MAX lifts the fill target at which libogg would otherwise split the page. After a
        // failed write the loop still empties the stream but writes nothing more.
        while (ogg_stream_flush_fill(&os, &og, INT_MAX) != 0)
            ok = ok && write_all(fd, og.header, og.header_len) && write_all(fd, og.body, og.body_len);
    };
    unsigned char head[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1};
    // The lookahead goes in as the pre-skip, low byte first: 312 would be stored as 56, 1. It
    // tells a player how many leading samples to discard.
    head[10] = static_cast<unsigned char>(lookahead & 0xff);
    head[11] = static_cast<unsigned char>(lookahead >> 8);
    const std::uint32_t rate = 48000;
    std::memcpy(head + 12, &rate, 4);
    // Eight bytes of magic, the length 5 in little-endian, the five letters, then four zero bytes
    // left by the initialiser: no user comments.
    unsigned char tags[21] = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 5, 0, 0, 0, 'V', 'e', 'l', 't', 'o'};
    // Each header packet ends its own page, as Ogg Opus demands, so audio starts on a fresh one.
    put(head, sizeof head, 0, false, true);
    put(tags, sizeof tags, 0, false, true);
    ok = ok && sync_folder(dir);
    unsigned char packet[1275];
    const std::size_t frames = input.size() / 960;
    for (std::size_t i = 0; i < frames && ok; ++i) {
        opus_int32 n = opus_encode_float(enc, input.data() + i * 960, 960, packet, sizeof packet);
        if (n < 0) return {};
        const ogg_int64_t granule = ogg_int64_t(i + 1) * 960;
        // The position counts samples up to the frame's end. At i = 49 it is 50 * 960 = 48000, so
        // every 50th frame closes a page and the 49 before it only queue.
        const bool last = i + 1 == frames, second = granule % 48000 == 0;
        put(packet, n, last ? granule + lookahead : granule, last, last || second);
        if (last || second) ok = ok && ::fsync(fd) == 0;
    }
    ogg_stream_clear(&os);
    opus_encoder_destroy(enc);
    // close stands first so that it runs even when an earlier step failed.
    ok = ::close(fd) == 0 && ok;
    // The rename follows the last fsync, so the final name never points at unsynced audio; the
    // folder sync then makes the new name durable.
    ok = ok && ::rename(part.c_str(), (dir / "record-1.ogg").c_str()) == 0 && sync_folder(dir);
    if (!ok) return {};
    return clock.elapsed();
}

}  // namespace

int main() {
    // Built once, outside every timed section, and shared by all sides.
    auto input = speech_like();
    char tmpl[] = "/tmp/velto-bench-encode-XXXXXX";
    std::filesystem::path root = ::mkdtemp(tmpl);
    std::vector<double> ours_wall, plain_wall, floor_wall;
    bool failed = false;
    // One round to warm the caches, then five; the order of the sides alternates.
    for (int run = 0; run < 6 && !failed; ++run) {
        Times a, b;
        if (run % 2 == 0) {
            a = ours(input, root / "ours");
            b = plain_writer(input, root / "plain");
        } else {
            b = plain_writer(input, root / "plain");
            a = ours(input, root / "ours");
        }
        Times c = floor_only(input);
        // Checked in the warm-up round too, so a failure there also ends the loop.
        failed = a.wall < 0 || b.wall < 0 || c.wall < 0;
        if (run == 0) continue;
        ours_wall.push_back(a.wall);
        plain_wall.push_back(b.wall);
        floor_wall.push_back(c.wall);
    }
    // Comes before the failure check so that the temporary folder goes on both paths.
    std::filesystem::remove_all(root);
    if (failed) {
        std::fprintf(stderr, "encode-opus: encoding failed\n");
        return 1;
    }
    double o = median(ours_wall), p = median(plain_wall), f = median(floor_wall);
    std::printf("encode-opus: %.0f ms vs %.0f ms (libopus + libogg writer, a page and an fsync a second) = %.2fx\n",
                o * 1000, p * 1000, o / p);
    std::printf("encode-opus-floor: %.0f ms vs %.0f ms (libopus alone, no file) = %.2fx\n", o * 1000, f * 1000, o / f);
    return 0;
}
