// Decoding 10 minutes of MP3, M4A and Ogg Opus to 16 kHz mono float: our decoder against FFmpeg in this process
// (libavformat demuxing, libavcodec decoding, libswresample mixing down to mono float at the source's rate) with the
// rate converted by the same linear resampler of the speech toolkit at the same settings, so the lines compare the
// decoding itself. An information line per file keeps FFmpeg's own resampler (libswresample down to 16 kHz) as the
// reference. All from the opened file to a sink that touches every sample, on the same files in the same run;
// medians of six rounds after one warm-up round, the order of the three rotating. The inputs are generated into a
// temporary folder first (the ffmpeg command line with libmp3lame, aac and libopus), removed at the end.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "audio/decode.hpp"
#include "platform/sherpa.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int run(const std::string& command) { return std::system(command.c_str()); }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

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

// Who converts the rate in the reference: the speech toolkit's resampler, as our decoder does, or libswresample.
enum class Rate { toolkit, swresample };
constexpr int RATE = 16000;

// FFmpeg's pipeline as its own examples build it; every call is checked, the output goes to the same kind of sink.
// With Rate::toolkit libswresample only mixes down at the source's rate and the toolkit's resampler, at the settings
// our decoder uses (platform::sherpa::Resampler), converts to 16 kHz when the rate differs.
double reference(const fs::path& file, Rate by, std::uint64_t& samples) {
    const auto start = Clock::now();
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, file.c_str(), nullptr, nullptr) < 0) return -1;
    struct Done {
        AVFormatContext** format;
        AVCodecContext* codec = nullptr;
        SwrContext* swr = nullptr;
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        ~Done() {
            av_frame_free(&frame);
            av_packet_free(&packet);
            swr_free(&swr);
            avcodec_free_context(&codec);
            avformat_close_input(format);
        }
    } done{&format};
    if (avformat_find_stream_info(format, nullptr) < 0) return -1;
    const AVCodec* decoder = nullptr;
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (stream < 0 || !decoder || !done.packet || !done.frame) return -1;
    done.codec = avcodec_alloc_context3(decoder);
    if (!done.codec || avcodec_parameters_to_context(done.codec, format->streams[stream]->codecpar) < 0 ||
        avcodec_open2(done.codec, decoder, nullptr) < 0)
        return -1;
    const int source_rate = done.codec->sample_rate;
    const int mixed_rate = by == Rate::toolkit ? source_rate : RATE;
    std::optional<velto::platform::sherpa::Resampler> resampler;
    if (by == Rate::toolkit && source_rate != RATE) {
        resampler.emplace(source_rate, RATE);
        if (!resampler->valid()) return -1;
    }
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (swr_alloc_set_opts2(&done.swr, &mono, AV_SAMPLE_FMT_FLT, mixed_rate, &done.codec->ch_layout,
                            done.codec->sample_fmt, source_rate, 0, nullptr) < 0 ||
        swr_init(done.swr) < 0)
        return -1;
    std::vector<float> out;
    double sum = 0;
    std::uint64_t count = 0;
    auto hand = [&](std::span<const float> block) {
        for (float x : block) sum += x;
        count += block.size();
    };
    auto convert = [&](const AVFrame* in) {
        const int room = swr_get_out_samples(done.swr, in ? in->nb_samples : 0);
        if (room < 0) return false;
        int n = 0;
        if (room > 0) {
            out.resize(std::size_t(room));
            auto* target = reinterpret_cast<std::uint8_t*>(out.data());
            n = swr_convert(done.swr, &target, room, in ? const_cast<const std::uint8_t**>(in->extended_data) : nullptr,
                            in ? in->nb_samples : 0);
            if (n < 0) return false;
        }
        const std::span<const float> mixed(out.data(), std::size_t(n));
        if (!resampler)
            hand(mixed);
        else if (in || n > 0)
            hand(resampler->resample(mixed, false));
        if (!in && resampler) hand(resampler->resample({}, true));
        return true;
    };
    auto drain = [&]() {
        for (;;) {
            const int r = avcodec_receive_frame(done.codec, done.frame);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
            if (r < 0 || !convert(done.frame)) return false;
            av_frame_unref(done.frame);
        }
    };
    while (av_read_frame(format, done.packet) >= 0) {
        const bool ours_stream = done.packet->stream_index == stream;
        const bool ok = !ours_stream || (avcodec_send_packet(done.codec, done.packet) >= 0 && drain());
        av_packet_unref(done.packet);
        if (!ok) return -1;
    }
    if (avcodec_send_packet(done.codec, nullptr) < 0 || !drain() || !convert(nullptr)) return -1;
    const double took = seconds_since(start);
    samples = count + (sum == 12345.678 ? 1 : 0);
    return took;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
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
    if (run(ff +
            "-f lavfi -i sine=f=220:r=44100:d=60 -f lavfi -i sine=f=330:r=44100:d=60 "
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
        // Rounds rotate the order of ours, the same-resampler reference and the libswresample one.
        std::vector<double> times[3];
        std::uint64_t samples[3] = {};
        bool ok = true;
        for (int round = 0; round < 7 && ok; ++round) {
            double took[3];
            for (int k = 0; k < 3 && ok; ++k) {
                const int which = (round + k) % 3;
                took[which] = which == 0   ? ours(file, samples[0])
                              : which == 1 ? reference(file, Rate::toolkit, samples[1])
                                           : reference(file, Rate::swresample, samples[2]);
                ok = took[which] >= 0;
            }
            if (!ok || round == 0) continue;
            for (int k = 0; k < 3; ++k) times[k].push_back(took[k]);
        }
        if (!ok) {
            std::fprintf(stderr, "bench_decode: %s failed\n", in.file);
            status = 1;
            continue;
        }
        const double o = median(times[0]), same = median(times[1]), swr = median(times[2]);
        auto count = [&](int k) { return static_cast<unsigned long long>(samples[k]); };
        std::printf(
            "%s: %.3f s vs %.3f s (FFmpeg in process, the rate converted by the speech toolkit's resampler "
            "as ours is; %llu vs %llu samples at 16 kHz) = %.2fx\n",
            in.name, o, same, count(0), count(1), o / same);
        std::printf(
            "%s-swresample: %.3f s vs %.3f s (information: FFmpeg in process with its own resampler, "
            "libswresample; %llu vs %llu samples at 16 kHz) = %.2fx\n",
            in.name, o, swr, count(0), count(2), o / swr);
    }
    return status;
}
