// Decoding 10 minutes of MP3, M4A and Ogg Opus to 16 kHz mono float: our decoder against FFmpeg's own pipeline
// in this process (libavformat demuxing, libavcodec decoding, libswresample down to 16 kHz mono float), both
// from the opened file to a sink that touches every sample, on the same files in the same run; medians of
// five alternating rounds after one warm-up round. The inputs are generated into a temporary folder first
// (the ffmpeg command line with libmp3lame, aac and libopus), removed at the end.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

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

// FFmpeg's pipeline as its own examples build it; every call is checked, the output goes to the same kind of sink.
double reference(const fs::path& file, std::uint64_t& samples) {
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
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (swr_alloc_set_opts2(&done.swr, &mono, AV_SAMPLE_FMT_FLT, 16000, &done.codec->ch_layout,
                            done.codec->sample_fmt, done.codec->sample_rate, 0, nullptr) < 0 ||
        swr_init(done.swr) < 0)
        return -1;
    std::vector<float> out;
    double sum = 0;
    std::uint64_t count = 0;
    auto convert = [&](const AVFrame* in) {
        const int room = swr_get_out_samples(done.swr, in ? in->nb_samples : 0);
        if (room <= 0) return room == 0;
        out.resize(std::size_t(room));
        auto* target = reinterpret_cast<std::uint8_t*>(out.data());
        const int n = swr_convert(done.swr, &target, room, in ? const_cast<const std::uint8_t**>(in->extended_data) : nullptr,
                                  in ? in->nb_samples : 0);
        if (n < 0) return false;
        for (int i = 0; i < n; ++i) sum += out[std::size_t(i)];
        count += std::uint64_t(n);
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
        std::vector<double> ours_times, reference_times;
        std::uint64_t samples = 0, reference_samples = 0;
        bool ok = true;
        for (int round = 0; round < 6 && ok; ++round) {
            double a, b;
            if (round % 2 == 0) {
                a = ours(file, samples);
                b = reference(file, reference_samples);
            } else {
                b = reference(file, reference_samples);
                a = ours(file, samples);
            }
            ok = a >= 0 && b >= 0;
            if (round == 0) continue;
            ours_times.push_back(a);
            reference_times.push_back(b);
        }
        if (!ok) {
            std::fprintf(stderr, "bench_decode: %s failed\n", in.file);
            status = 1;
            continue;
        }
        const double o = median(ours_times), r = median(reference_times);
        std::printf("%s: %.3f s vs %.3f s (FFmpeg in process: libavformat, libavcodec, libswresample; %llu vs %llu "
                    "samples at 16 kHz) = %.2fx\n",
                    in.name, o, r, static_cast<unsigned long long>(samples),
                    static_cast<unsigned long long>(reference_samples), o / r);
    }
    return status;
}
