// Decoding 10 minutes of MP3, M4A and Ogg Opus to 16 kHz mono: our decoder against the ffmpeg command line
// (`ffmpeg -i F -ar 16000 -ac 1 -f f32le -`, its output thrown away) on the same files in the same run.
// The inputs are generated into a temporary folder first (ffmpeg with libmp3lame, aac and libopus), removed at
// the end.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "audio/decode.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int run(const std::string& command) { return std::system(command.c_str()); }

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Our decoder over the opened file; the sink touches every sample so nothing is optimised away.
double ours(const fs::path& file, std::uint64_t& samples) {
    const auto start = Clock::now();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    double sum = 0;
    auto r = velto::audio::decode::decode(velto::audio::decode::file_source(velto::platform::fs::Fd(fd)),
                                          [&](std::span<const float> block) -> velto::Result<void> {
                                              for (float x : block) sum += x;
                                              return {};
                                          });
    const double took = seconds_since(start);
    if (!r) {
        std::fprintf(stderr, "bench_decode: %s: %s\n", file.c_str(), r.error().c_str());
        return -1;
    }
    samples = *r + (sum == 12345.678 ? 1 : 0);
    return took;
}

double reference(const fs::path& file) {
    const auto start = Clock::now();
    if (run("ffmpeg -nostdin -hide_banner -loglevel error -i '" + file.string() +
            "' -ar 16000 -ac 1 -f f32le - > /dev/null") != 0)
        return -1;
    return seconds_since(start);
}

}  // namespace

int main() {
    char pattern[] = "/tmp/velto-bench-decode-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path dir = pattern;
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{dir};

    // One minute of two tones over pink noise, stereo 44.1 kHz, played ten times into each encoder (a stream copy
    // of a looped Ogg file would leave gaps in its positions that our reader rightly refuses). The recording-like
    // Opus file is mono 48 kHz.
    const std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
    const fs::path wav = dir / "minute.wav";
    if (run(ff + "-f lavfi -i sine=f=220:r=44100:d=60 -f lavfi -i sine=f=330:r=44100:d=60 "
                 "-f lavfi -i anoisesrc=r=44100:a=0.03:d=60:c=pink -filter_complex "
                 "\"[2]asplit[n1][n2];[0][n1]amix=inputs=2[l];[1][n2]amix=inputs=2[r];[l][r]amerge=inputs=2\" '" +
             wav.string() + "'") != 0) {
        std::fprintf(stderr, "bench_decode: could not generate the source\n");
        return 1;
    }
    const struct {
        const char* name;
        const char* file;
        std::string args;
    } inputs[] = {
        {"decode-mp3", "talk.mp3", "-c:a libmp3lame -b:a 128k"},
        {"decode-m4a", "talk.m4a", "-c:a aac -b:a 128k"},
        {"decode-opus", "talk.opus", "-ac 1 -ar 48000 -c:a libopus -b:a 64k"},
    };
    int status = 0;
    for (const auto& in : inputs) {
        const fs::path file = dir / in.file;
        if (run(ff + "-stream_loop 9 -i '" + wav.string() + "' " + in.args + " '" + file.string() + "'") != 0) {
            std::fprintf(stderr, "bench_decode: could not generate %s\n", in.file);
            status = 1;
            continue;
        }
        double best_ours = 1e9, best_reference = 1e9;
        std::uint64_t samples = 0;
        bool ok = true;
        for (int round = 0; round < 3 && ok; ++round) {
            const double a = ours(file, samples), b = reference(file);
            ok = a >= 0 && b >= 0;
            best_ours = std::min(best_ours, a);
            best_reference = std::min(best_reference, b);
        }
        if (!ok) {
            status = 1;
            continue;
        }
        std::printf("%s: %.3f s vs %.3f s (ffmpeg CLI, %llu samples at 16 kHz) = %.2fx\n", in.name, best_ours,
                    best_reference, static_cast<unsigned long long>(samples), best_ours / best_reference);
    }
    return status;
}
