// The general road: FFmpeg over our own bytes, for WAV, MP3 and M4A/AAC.
#include "audio/decode.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <type_traits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/log.h>
}

#include "audio/decode_internal.hpp"
#include "platform/sherpa.hpp"

namespace velto::audio::decode {

namespace {

constexpr int AVIO_BUFFER = 65536;
constexpr int MIN_RATE = 8000, MAX_RATE = 192000;

struct Io {
    Source* source;
    std::uint64_t pos = 0;
    std::optional<std::uint64_t> size;
    bool failed = false;  // a read or seek of the source failed: whatever FFmpeg makes of it, refuse
};

// FFmpeg's callbacks: nothing may unwind through its frames, so a throwing source is a failed read.
int io_read(void* opaque, std::uint8_t* buf, int size) noexcept {
    auto* io = static_cast<Io*>(opaque);
    Result<std::size_t> r = fail("");
    try {
        r = io->source->read({buf, static_cast<std::size_t>(size)});
    } catch (...) {
        r = fail("");
    }
    if (!r) {
        io->failed = true;
        return AVERROR(EIO);
    }
    if (*r == 0) return AVERROR_EOF;
    io->pos += *r;
    return static_cast<int>(*r);
}

std::int64_t io_seek(void* opaque, std::int64_t offset, int whence) noexcept {
    auto* io = static_cast<Io*>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return io->size ? static_cast<std::int64_t>(*io->size) : AVERROR(ENOSYS);
    std::int64_t base = 0;
    if (whence == SEEK_SET)
        base = 0;
    else if (whence == SEEK_CUR)
        base = static_cast<std::int64_t>(io->pos);
    else if (whence == SEEK_END && io->size)
        base = static_cast<std::int64_t>(*io->size);
    else
        return AVERROR(EINVAL);
    std::int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target < 0) return AVERROR(EINVAL);
    bool moved = false;
    try {
        moved = static_cast<bool>(io->source->seek(static_cast<std::uint64_t>(target)));
    } catch (...) {
    }
    if (!moved) {
        io->failed = true;
        return AVERROR(EIO);
    }
    io->pos = static_cast<std::uint64_t>(target);
    return target;
}

struct AvioDeleter {
    void operator()(AVIOContext* c) const {
        av_freep(&c->buffer);
        avio_context_free(&c);
    }
};
struct FormatDeleter {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Format = std::unique_ptr<AVFormatContext, FormatDeleter>;

void quiet_ffmpeg() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// FLAC or Ogg named .wav must not reach their demuxers: only the three containers of the formats we read.
Result<Format> open_demuxer(AVIOContext* avio, AVDictionary** options) {
    AVFormatContext* fc = avformat_alloc_context();
    if (!fc) return refuse();
    fc->pb = avio;
    fc->flags |= AVFMT_FLAG_CUSTOM_IO;
    fc->format_whitelist = av_strdup("wav,mp3,mov");
    if (!fc->format_whitelist) {
        avformat_free_context(fc);
        return refuse();
    }
    if (avformat_open_input(&fc, "", nullptr, options) < 0) return refuse();  // frees fc
    return Format(fc);
}

// The size of a RIFF WAV's data chunk as declared, read by hand: FFmpeg's wav demuxer clamps it to the file, so a
// WAV cut short would otherwise pass. Nothing when unknown (0 or 0xFFFFFFFF: a stream written without a length).
std::optional<std::uint64_t> wav_data_size(Source& source) {
    auto read_exact = [&](std::uint8_t* out, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            auto r = source.read({out + got, n - got});
            if (!r || *r == 0) return false;
            got += *r;
        }
        return true;
    };
    std::uint8_t riff[12];
    if (!source.seek(0) || !read_exact(riff, 12) || std::memcmp(riff + 8, "WAVE", 4) != 0) return std::nullopt;
    const bool big_endian = std::memcmp(riff, "RIFX", 4) == 0;
    const bool sixty_four = std::memcmp(riff, "RF64", 4) == 0 || std::memcmp(riff, "BW64", 4) == 0;
    if (!big_endian && !sixty_four && std::memcmp(riff, "RIFF", 4) != 0) return std::nullopt;
    std::optional<std::uint64_t> ds64_data;
    std::uint64_t pos = 12;
    for (int chunks = 0; chunks < 4096; ++chunks) {
        std::uint8_t chunk[8];
        if (!source.seek(pos) || !read_exact(chunk, 8)) return std::nullopt;
        const std::uint32_t size = big_endian ? be32(chunk + 4) : le32(chunk + 4);
        if (std::memcmp(chunk, "ds64", 4) == 0 && size >= 16) {
            std::uint8_t body[16];
            if (!read_exact(body, 16)) return std::nullopt;
            ds64_data = le64(body + 8);
        }
        if (std::memcmp(chunk, "data", 4) == 0) {
            if (sixty_four && size == 0xFFFFFFFFu) return ds64_data;
            if (size == 0 || size == 0xFFFFFFFFu) return std::nullopt;
            return size;
        }
        pos += 8 + std::uint64_t{size} + (size & 1);
    }
    return std::nullopt;
}

// Adds n samples (every stride-th from p) into out, converted to float; the first channel assigns. False when a
// converted sample is not finite. The cheap cost model of -O2 leaves these loops scalar, and they are a tenth of
// the decoding time.
template <class T, class Convert>
[[gnu::optimize("vect-cost-model=dynamic")]] bool add_channel(const T* __restrict p, int stride, int n, bool assign,
                                                              Convert convert, float* __restrict out) {
    // A float is not finite when its exponent bits are all ones. An integer OR of comparisons, so the loop still
    // vectorises, and with the base instruction set (an unsigned minimum would need SSE4.1).
    constexpr std::uint32_t EXPONENT = 0x7F800000u;
    std::uint32_t not_finite = 0;
    // Plain loops: a lambda here would be compiled without this function's options.
    if (stride == 1 && assign) {
        for (int i = 0; i < n; ++i) {
            const float x = convert(p[i]);
            if constexpr (std::is_floating_point_v<T>)
                not_finite |= (std::bit_cast<std::uint32_t>(x) & EXPONENT) == EXPONENT;
            out[i] = x;
        }
    } else if (stride == 1) {
        for (int i = 0; i < n; ++i) {
            const float x = convert(p[i]);
            if constexpr (std::is_floating_point_v<T>)
                not_finite |= (std::bit_cast<std::uint32_t>(x) & EXPONENT) == EXPONENT;
            out[i] += x;
        }
    } else {
        for (int i = 0; i < n; ++i) {
            const float x = convert(p[static_cast<std::ptrdiff_t>(i) * stride]);
            if constexpr (std::is_floating_point_v<T>)
                not_finite |= (std::bit_cast<std::uint32_t>(x) & EXPONENT) == EXPONENT;
            out[i] = assign ? x : out[i] + x;
        }
    }
    return not_finite == 0;
}

template <class T, class Convert>
bool add_channel(const AVFrame* frame, int c, int channels, int begin, int end, bool planar, Convert convert,
                 float* out) {
    const T* data = reinterpret_cast<const T*>(frame->extended_data[planar ? c : 0]);
    const T* p = data + (planar ? begin : begin * channels + c);
    return add_channel(p, planar ? 1 : channels, end - begin, c == 0, convert, out);
}

[[gnu::optimize("vect-cost-model=dynamic")]] void divide(float* __restrict out, int n, float by) {
    for (int i = 0; i < n; ++i) out[i] /= by;
}

// Frames [begin, end) of a decoded block as mono float: the channels' samples added in channel order, divided by
// the channel count. False on a sample format we do not know or a sample that is not finite.
bool mix_down(const AVFrame* frame, int channels, int begin, int end, float* out) {
    const auto fmt = static_cast<AVSampleFormat>(frame->format);
    const bool planar = av_sample_fmt_is_planar(fmt);
    for (int c = 0; c < channels; ++c) {
        bool ok = false;
        switch (av_get_packed_sample_fmt(fmt)) {
            case AV_SAMPLE_FMT_U8:
                ok = add_channel<std::uint8_t>(
                    frame, c, channels, begin, end, planar,
                    [](std::uint8_t x) { return (static_cast<float>(x) - 128.0f) / 128.0f; }, out);
                break;
            case AV_SAMPLE_FMT_S16:
                ok = add_channel<std::int16_t>(
                    frame, c, channels, begin, end, planar,
                    [](std::int16_t x) { return static_cast<float>(x) / 32768.0f; }, out);
                break;
            case AV_SAMPLE_FMT_S32:
                ok = add_channel<std::int32_t>(
                    frame, c, channels, begin, end, planar,
                    [](std::int32_t x) { return static_cast<float>(static_cast<double>(x) / 2147483648.0); }, out);
                break;
            case AV_SAMPLE_FMT_S64:
                ok = add_channel<std::int64_t>(
                    frame, c, channels, begin, end, planar,
                    [](std::int64_t x) { return static_cast<float>(static_cast<double>(x) / 9223372036854775808.0); },
                    out);
                break;
            case AV_SAMPLE_FMT_FLT:
                ok = add_channel<float>(
                    frame, c, channels, begin, end, planar, [](float x) { return x; }, out);
                break;
            case AV_SAMPLE_FMT_DBL:
                ok = add_channel<double>(
                    frame, c, channels, begin, end, planar, [](double x) { return static_cast<float>(x); }, out);
                break;
            default: return false;
        }
        if (!ok) return false;
    }
    if (channels > 1) divide(out, end - begin, static_cast<float>(channels));
    return true;
}

bool known_format(int format) {
    switch (av_get_packed_sample_fmt(static_cast<AVSampleFormat>(format))) {
        case AV_SAMPLE_FMT_U8:
        case AV_SAMPLE_FMT_S16:
        case AV_SAMPLE_FMT_S32:
        case AV_SAMPLE_FMT_S64:
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_DBL: return true;
        default: return false;
    }
}

bool is_pcm(AVCodecID id) {
    const AVCodecDescriptor* d = avcodec_descriptor_get(id);
    return d && std::string_view(d->name).starts_with("pcm_");
}

// Hands blocks on, through the resampler when the rate is not 16 kHz.
class Output {
public:
    Output(const Sink& sink, std::optional<platform::sherpa::Resampler> resampler)
        : sink_(sink), resampler_(std::move(resampler)) {}
    Result<void> put(std::span<const float> block, bool flush) {
        if (!resampler_) return hand(block);
        const std::vector<float> out = resampler_->resample(block, flush);
        return hand(out);
    }
    std::uint64_t count() const { return count_; }

private:
    Result<void> hand(std::span<const float> block) {
        if (block.empty()) return {};
        if (auto r = sink_(block); !r) return r;
        count_ += block.size();
        return {};
    }
    const Sink& sink_;
    std::optional<platform::sherpa::Resampler> resampler_;
    std::uint64_t count_ = 0;
};

}  // namespace

std::optional<double> seconds(std::optional<std::int64_t> ticks,
                              std::optional<std::pair<std::int64_t, std::int64_t>> base) {
    if (!ticks || !base) return std::nullopt;
    const auto [num, den] = *base;
    if (num <= 0 || den <= 0 || *ticks < 0) return std::nullopt;
    const __int128 product = static_cast<__int128>(*ticks) * num;
    const __int128 whole = product / den;
    if (whole > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
    const __int128 nanos = (product % den) * 1000000000 / den;
    return static_cast<double>(static_cast<std::int64_t>(whole)) + static_cast<double>(nanos) / 1e9;
}

namespace {

// An unedited M4A's track runs past its presentation by the encoder's priming (2,112 samples, the usual AAC
// delay) and up to one frame of padding at its end (1,024); 2 ms more for the two durations' rounding in their
// own time bases (a movie's is often milliseconds). A wider gap is an edit list, which we do not apply.
constexpr int AAC_PRIMING = 2112, AAC_FRAME = 1024;
constexpr double DURATION_ROUNDING = 0.002;

// The demuxer over our source on the one audio stream, and its decoder. Stays where it is built: FFmpeg holds
// the address of `io`.
struct Input {
    explicit Input(Source& source) : io{&source, 0, source.size(), false} {}
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    Io io;
    std::unique_ptr<AVIOContext, AvioDeleter> avio;
    Format fc;
    int index = -1;
    AVStream* stream = nullptr;
    const AVCodecParameters* par = nullptr;
    std::unique_ptr<AVCodecContext, CodecDeleter> ctx;
    int rate = 0;
    std::string_view container;
};

Result<void> open_input(Input& in) {
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(AVIO_BUFFER));
    if (!buffer) return refuse();
    in.avio.reset(avio_alloc_context(buffer, AVIO_BUFFER, 0, &in.io, io_read, nullptr, io_seek));
    if (!in.avio) {
        av_free(buffer);
        return refuse();
    }

    // Edit lists are not applied: the presentation and the track are compared instead.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "ignore_editlist", "1", 0);
    auto opened = open_demuxer(in.avio.get(), &options);
    av_dict_free(&options);
    in.fc = VELTO_TRY(std::move(opened));
    if (avformat_find_stream_info(in.fc.get(), nullptr) < 0 || in.io.failed) return refuse();

    in.index = av_find_best_stream(in.fc.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (in.index < 0) return refuse();
    in.stream = in.fc->streams[in.index];
    in.par = in.stream->codecpar;
    if (in.par->codec_type != AVMEDIA_TYPE_AUDIO || in.par->codec_id == AV_CODEC_ID_NONE) return refuse();
    for (unsigned i = 0; i < in.fc->nb_streams; ++i)
        if (static_cast<int>(i) != in.index) in.fc->streams[i]->discard = AVDISCARD_ALL;
    in.container = in.fc->iformat->name;

    const AVCodec* codec = avcodec_find_decoder(in.par->codec_id);
    if (!codec) return refuse();
    in.ctx.reset(avcodec_alloc_context3(codec));
    if (!in.ctx || avcodec_parameters_to_context(in.ctx.get(), in.par) < 0) return refuse();
    // Trimming by hand: the frames' untrimmed lengths are what the container's total counts.
    in.ctx->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
    in.ctx->pkt_timebase = in.stream->time_base;
    if (avcodec_open2(in.ctx.get(), codec, nullptr) < 0) return refuse();

    in.rate = in.ctx->sample_rate;
    if (in.rate < MIN_RATE || in.rate > MAX_RATE) return refuse();
    return {};
}

// An M4A's presentation must last as long as its track, within the priming and padding of an unedited one.
Result<void> check_presentation(const Input& in) {
    const AVFormatContext* fc = in.fc.get();
    const AVStream* stream = in.stream;
    const auto presentation =
        seconds(fc->duration == AV_NOPTS_VALUE ? std::nullopt : std::optional<std::int64_t>(fc->duration),
                std::pair<std::int64_t, std::int64_t>{1, AV_TIME_BASE});
    const auto media =
        seconds(stream->duration == AV_NOPTS_VALUE ? std::nullopt : std::optional<std::int64_t>(stream->duration),
                std::pair<std::int64_t, std::int64_t>{stream->time_base.num, stream->time_base.den});
    if (!presentation || !media) return refuse();
    const double tolerance = static_cast<double>(AAC_PRIMING + AAC_FRAME) / in.rate + DURATION_ROUNDING;
    if (std::fabs(*presentation - *media) > tolerance) return fail(std::string(M4A_EDITED));
    return {};
}

// The total number of frames the track declares, when it does: a PCM WAV by its data chunk as written (see
// wav_data_size), anything else by the stream's duration unless that is only guessed from the bit rate.
std::optional<std::int64_t> declared_frames(const Input& in, std::optional<std::uint64_t> wav_data) {
    if (in.container == "wav" && is_pcm(in.par->codec_id)) {
        if (wav_data && in.par->block_align > 0) return static_cast<std::int64_t>(*wav_data / in.par->block_align);
        return std::nullopt;
    }
    const AVStream* stream = in.stream;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration >= 0 &&
        in.fc->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE)
        return av_rescale_q(stream->duration, stream->time_base, AVRational{1, in.rate});
    return std::nullopt;
}

// What the decode loop saw of the track.
struct Decoded {
    std::int64_t bytes = 0;      // B: packet bytes read
    std::int64_t frames = 0;     // F, before trimming
    bool padding_known = false;  // some packet carries the encoder's delay and padding
};

// Every packet of the stream through the decoder, each frame trimmed, mixed down and handed to the output; then
// the decoder drained.
class DecodeLoop {
public:
    DecodeLoop(Input& in, Output& output) : in_(in), output_(output) {}

    Result<Decoded> run() {
        std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
        frame_.reset(av_frame_alloc());
        if (!packet || !frame_) return refuse();
        AVCodecContext* ctx = in_.ctx.get();
        for (;;) {
            const int rc = av_read_frame(in_.fc.get(), packet.get());
            if (rc == AVERROR_EOF) break;
            if (rc < 0 || in_.io.failed) return refuse();
            if (packet->stream_index != in_.index) {
                av_packet_unref(packet.get());
                continue;
            }
            if (av_packet_get_side_data(packet.get(), AV_PKT_DATA_SKIP_SAMPLES, nullptr)) seen_.padding_known = true;
            seen_.bytes += packet->size;
            int sent = avcodec_send_packet(ctx, packet.get());
            if (sent == AVERROR(EAGAIN)) {
                auto more = take_frames();
                if (!more) {
                    av_packet_unref(packet.get());
                    return std::unexpected(std::move(more.error()));
                }
                sent = avcodec_send_packet(ctx, packet.get());
            }
            av_packet_unref(packet.get());
            if (sent < 0) return refuse();
            VELTO_TRY(take_frames());
        }
        if (in_.io.failed) return refuse();
        if (avcodec_send_packet(ctx, nullptr) < 0) return refuse();
        for (;;) {
            auto more = VELTO_TRY(take_frames());
            if (!more) break;
        }
        return seen_;
    }

private:
    // The frames the decoder has ready; false once it is drained.
    Result<bool> take_frames() {
        AVFrame* frame = frame_.get();
        for (;;) {
            const int rc = avcodec_receive_frame(in_.ctx.get(), frame);
            if (rc == AVERROR(EAGAIN)) return true;
            if (rc == AVERROR_EOF) return false;
            if (rc < 0) return refuse();
            const int channels = frame->ch_layout.nb_channels;
            const int n = frame->nb_samples;
            if (channels < 1 || frame->sample_rate != in_.rate || n < 0 || !known_format(frame->format)) {
                av_frame_unref(frame);
                return refuse();
            }
            seen_.frames += n;
            int begin = 0, end = n;
            if (const AVFrameSideData* side = av_frame_get_side_data(frame, AV_FRAME_DATA_SKIP_SAMPLES);
                side && side->size >= 10) {
                skip_pending_ += AV_RL32(side->data);
                const std::int64_t discard = AV_RL32(side->data + 4);
                begin = static_cast<int>(std::min<std::int64_t>(skip_pending_, n));
                skip_pending_ -= begin;
                end = n - static_cast<int>(std::min<std::int64_t>(discard, n - begin));
            } else if (skip_pending_ > 0) {
                begin = static_cast<int>(std::min<std::int64_t>(skip_pending_, n));
                skip_pending_ -= begin;
            }
            if (frame->flags & AV_FRAME_FLAG_DISCARD) end = begin;
            mono_.resize(static_cast<std::size_t>(end - begin));
            if (!mix_down(frame, channels, begin, end, mono_.data())) {
                av_frame_unref(frame);
                return refuse();
            }
            av_frame_unref(frame);
            VELTO_TRY_VOID(output_.put(mono_, false));
        }
    }

    Input& in_;
    Output& output_;
    std::unique_ptr<AVFrame, FrameDeleter> frame_;
    Decoded seen_;
    std::int64_t skip_pending_ = 0;
    std::vector<float> mono_;
};

// An MP3 without a delay and padding record has no declared length: the demuxer may have stopped at a damaged
// frame instead of the end. A frame sync right behind the last frame delivered means it gave up early.
Result<void> probe_behind_last_frame(Input& in, std::int64_t bytes) {
    if (avio_seek(in.avio.get(), 0, SEEK_SET) < 0) return refuse();
    auto probe = VELTO_TRY(open_demuxer(in.avio.get(), nullptr));
    AVIOContext* pb = probe->pb;
    if (avio_seek(pb, bytes, SEEK_CUR) < 0) return refuse();
    std::uint8_t tail[2];
    const int got = avio_read(pb, tail, 2);
    if (in.io.failed || (got < 0 && got != AVERROR_EOF)) return refuse();
    if (got >= 1 && tail[0] == 0xFF && (got == 1 || tail[1] >= 0xE0)) return refuse();
    return {};
}

}  // namespace

Result<std::uint64_t> decode_general(Source& source, const Sink& sink) {
    quiet_ffmpeg();
    const std::optional<std::uint64_t> wav_data = wav_data_size(source);
    if (!source.seek(0)) return refuse();

    Input in(source);
    VELTO_TRY_VOID(open_input(in));
    if (in.container.starts_with("mov")) {
        VELTO_TRY_VOID(check_presentation(in));
    }
    const std::optional<std::int64_t> declared = declared_frames(in, wav_data);

    std::optional<platform::sherpa::Resampler> resampler;
    if (in.rate != OPUS_RATE) {
        resampler.emplace(in.rate, OPUS_RATE);
        if (!resampler->valid()) return refuse();
    }
    Output output(sink, std::move(resampler));
    auto decoded = VELTO_TRY(DecodeLoop(in, output).run());

    const bool loose_mp3 = in.par->codec_id == AV_CODEC_ID_MP3 && !decoded.padding_known;
    if (!loose_mp3 && declared && decoded.frames < *declared) return refuse();
    if (loose_mp3 && in.container == "mp3" &&
        !(in.io.size && *in.io.size == static_cast<std::uint64_t>(decoded.bytes))) {
        VELTO_TRY_VOID(probe_behind_last_frame(in, decoded.bytes));
    }
    VELTO_TRY_VOID(output.put({}, true));
    return output.count();
}

}  // namespace velto::audio::decode
