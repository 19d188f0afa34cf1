// encode-opus: ten minutes of 48 kHz float through the recording part writer (resampling off,
// Ogg pages, buffered writes, a sync each second, the durable finish) against the same frames
// encoded by libopus alone with the same settings, in wall time. encode-opus-cpu: the same runs
// in processor time, which leaves out the waits for the disk in the 600 syncs.
#include <opus/opus.h>
#include <stdlib.h>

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

constexpr std::size_t kSamples = 48000 * 600;
constexpr std::size_t kBlock = 480;  // a device buffer of 10 ms

std::vector<float> speech_like() {
    std::vector<float> out(kSamples);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (std::size_t i = 0; i < kSamples; ++i) {
        double t = double(i) / 48000.0;
        double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3.0 * t);
        double voice = 0.3 * std::sin(2 * std::numbers::pi * 180.0 * t) + 0.15 * std::sin(2 * std::numbers::pi * 720.0 * t);
        out[i] = static_cast<float>(envelope * voice) + noise(rng);
    }
    return out;
}

struct Times {
    double wall = -1, cpu = -1;
};

double cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

class Clock {
public:
    Times elapsed() const {
        return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count(), cpu_now() - cpu_};
    }

private:
    std::chrono::steady_clock::time_point wall_ = std::chrono::steady_clock::now();
    double cpu_ = cpu_now();
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

Times ours(const std::vector<float>& input, const std::filesystem::path& dir) {
    std::filesystem::remove_all(dir);
    Clock clock;
    auto rec = velto::recorder::files::Recording::create(dir, 48000);
    if (!rec) return {};
    for (std::size_t at = 0; at < input.size(); at += kBlock) {
        if (!rec->write(std::span(input).subspan(at, std::min(kBlock, input.size() - at)))) return {};
    }
    if (!std::move(*rec).finish()) return {};
    return clock.elapsed();
}

Times reference(const std::vector<float>& input) {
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
        bytes += std::size_t(n);
    }
    opus_encoder_destroy(enc);
    if (bytes == 0) return {};
    return clock.elapsed();
}

}  // namespace

int main() {
    auto input = speech_like();
    char tmpl[] = "/tmp/velto-bench-encode-XXXXXX";
    std::filesystem::path root = ::mkdtemp(tmpl);
    std::vector<double> ours_wall, ours_cpu, ref_wall, ref_cpu;
    bool failed = false;
    for (int run = 0; run < 3; ++run) {
        Times a = ours(input, root / "rec");
        Times b = reference(input);
        failed = failed || a.wall < 0 || b.wall < 0;
        ours_wall.push_back(a.wall);
        ours_cpu.push_back(a.cpu);
        ref_wall.push_back(b.wall);
        ref_cpu.push_back(b.cpu);
    }
    std::filesystem::remove_all(root);
    if (failed) {
        std::fprintf(stderr, "encode-opus: encoding failed\n");
        return 1;
    }
    double ow = median(ours_wall), rw = median(ref_wall), oc = median(ours_cpu), rc = median(ref_cpu);
    std::printf("encode-opus: %.0f ms vs %.0f ms (libopus alone) = %.2fx\n", ow * 1000, rw * 1000, ow / rw);
    std::printf("encode-opus-cpu: %.0f ms vs %.0f ms (libopus alone) = %.2fx\n", oc * 1000, rc * 1000, oc / rc);
    return 0;
}
