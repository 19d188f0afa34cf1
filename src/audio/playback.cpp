#include "audio/playback.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.hpp"
#include "audio/decode.hpp"
#include "platform/sherpa.hpp"

namespace velto::audio::playback {

namespace device = platform::audio_device;
using device::SampleFormat;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t MIN_RATE = 8000;
constexpr std::uint32_t MAX_RATE = 192000;
constexpr auto REPORT_WAIT = std::chrono::milliseconds(10);
constexpr auto POLL_SLICE = std::chrono::milliseconds(1);
constexpr auto STALL_LIMIT = std::chrono::seconds(3);

std::unexpected<std::string> device_failed() { return fail(std::string(DEVICE_FAILED)); }

// Chunks from the job thread to the output callback: one producer, one consumer, unbounded, and nothing on the
// callback's side that waits, allocates or frees. A chunk stays in its node while the callback plays it; the
// producer recycles (and frees the samples of) only nodes the consumer has moved past.
class ChunkQueue {
public:
    ChunkQueue() {
        Node* stub = new Node;
        tail_.store(stub, std::memory_order_relaxed);
        head_ = first_ = tail_copy_ = stub;
    }
    ~ChunkQueue() {
        for (Node* n = first_; n;) {
            Node* next = n->next.load(std::memory_order_relaxed);
            delete n;
            n = next;
        }
    }
    ChunkQueue(const ChunkQueue&) = delete;
    ChunkQueue& operator=(const ChunkQueue&) = delete;

    // Job thread.
    void push(std::vector<float> samples) {
        Node* n = node();
        n->samples = std::move(samples);
        n->next.store(nullptr, std::memory_order_relaxed);
        head_->next.store(n, std::memory_order_release);
        head_ = n;
    }

    // Callback thread: the next chunk, valid until the following call; null when none is there yet.
    const std::vector<float>* next() {
        Node* current = tail_.load(std::memory_order_relaxed);
        Node* n = current->next.load(std::memory_order_acquire);
        if (!n) return nullptr;
        tail_.store(n, std::memory_order_release);
        return &n->samples;
    }

private:
    struct Node {
        std::atomic<Node*> next{nullptr};
        std::vector<float> samples;
    };

    Node* node() {
        if (first_ == tail_copy_) tail_copy_ = tail_.load(std::memory_order_acquire);
        if (first_ != tail_copy_) {
            Node* n = first_;
            first_ = first_->next.load(std::memory_order_relaxed);
            return n;
        }
        return new Node;
    }

    std::atomic<Node*> tail_;  // the consumer's position: the node last taken
    Node* head_;               // producer: the node last pushed
    Node* first_;              // producer: the oldest node, recyclable while before tail_
    Node* tail_copy_;          // producer: tail_ as last read
};

// What the output side tells the feeding side. The callback adds the frames it wrote after storing the instant
// they will have sounded; the error callback marks the stream failed. Atomics only: both callbacks run on threads
// of the audio layer and must never wait.
struct Reports {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::int64_t> end_ns{0};  // steady clock, since its epoch
    std::atomic<bool> failed{false};
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<std::int64_t>::is_always_lock_free);

std::int64_t since_epoch(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// ---- sample conversion ----

float limited(float x) {
    if (std::isnan(x)) return 0.0f;
    return std::clamp(x, -1.0f, 1.0f);
}

template <class Int>
Int scaled(float x, double scale, double low, double high) {
    return static_cast<Int>(std::clamp(std::trunc(static_cast<double>(limited(x)) * scale), low, high));
}

template <SampleFormat F>
struct Format;
template <>
struct Format<SampleFormat::F32> {
    using type = float;
    static type value(float x) { return limited(x); }
    static constexpr type silence = 0.0f;
};
template <>
struct Format<SampleFormat::F64> {
    using type = double;
    static type value(float x) { return static_cast<double>(limited(x)); }
    static constexpr type silence = 0.0;
};
template <>
struct Format<SampleFormat::I8> {
    using type = std::int8_t;
    static type value(float x) { return scaled<type>(x, 128.0, -128.0, 127.0); }
    static constexpr type silence = 0;
};
template <>
struct Format<SampleFormat::I16> {
    using type = std::int16_t;
    static type value(float x) { return scaled<type>(x, 32768.0, -32768.0, 32767.0); }
    static constexpr type silence = 0;
};
template <>
struct Format<SampleFormat::I24> {  // in a 32-bit container
    using type = std::int32_t;
    static type value(float x) { return scaled<type>(x, 8388608.0, -8388608.0, 8388607.0); }
    static constexpr type silence = 0;
};
template <>
struct Format<SampleFormat::I32> {
    using type = std::int32_t;
    static type value(float x) { return scaled<type>(x, 2147483648.0, -2147483648.0, 2147483647.0); }
    static constexpr type silence = 0;
};
template <>
struct Format<SampleFormat::U8> {
    using type = std::uint8_t;
    static type value(float x) { return static_cast<type>(Format<SampleFormat::I8>::value(x) + 128); }
    static constexpr type silence = 128;
};
template <>
struct Format<SampleFormat::U16> {
    using type = std::uint16_t;
    static type value(float x) { return static_cast<type>(Format<SampleFormat::I16>::value(x) + 32768); }
    static constexpr type silence = 32768;
};

template <SampleFormat F>
void put(void* buffer, std::size_t index, float x) {
    static_cast<typename Format<F>::type*>(buffer)[index] = Format<F>::value(x);
}

template <SampleFormat F>
void quiet(void* buffer, std::size_t from, std::size_t to) {
    auto* out = static_cast<typename Format<F>::type*>(buffer);
    std::fill(out + from, out + to, Format<F>::silence);
}

// Calls f with the format as a compile-time constant; false for a format no stream is built for.
template <class Fn>
bool with_format(SampleFormat format, Fn&& f) {
    switch (format) {
        case SampleFormat::I8: f.template operator()<SampleFormat::I8>(); return true;
        case SampleFormat::I16: f.template operator()<SampleFormat::I16>(); return true;
        case SampleFormat::I24: f.template operator()<SampleFormat::I24>(); return true;
        case SampleFormat::I32: f.template operator()<SampleFormat::I32>(); return true;
        case SampleFormat::U8: f.template operator()<SampleFormat::U8>(); return true;
        case SampleFormat::U16: f.template operator()<SampleFormat::U16>(); return true;
        case SampleFormat::F32: f.template operator()<SampleFormat::F32>(); return true;
        case SampleFormat::F64: f.template operator()<SampleFormat::F64>(); return true;
        case SampleFormat::I64:
        case SampleFormat::U24:
        case SampleFormat::U32:
        case SampleFormat::U64: return false;
    }
    return false;
}

// ---- the output side ----

// The data callback: copies each mono sample to every channel of its frame, fills the rest with silence and
// reports what it wrote. Takes chunks and reports without waiting.
template <SampleFormat F>
struct Output {
    ChunkQueue* chunks;
    Reports* reports;
    std::size_t channels;
    std::uint32_t rate;
    const std::vector<float>* current = nullptr;
    std::size_t at = 0;

    void operator()(void* buffer, std::size_t count, std::chrono::nanoseconds ahead) {
        const std::size_t frames = count / channels;
        std::size_t written = 0;
        while (written < frames) {
            while (!current || at >= current->size()) {
                current = chunks->next();
                at = 0;
                if (!current) break;
            }
            if (!current) break;
            const float x = (*current)[at++];
            for (std::size_t c = 0; c < channels; ++c) put<F>(buffer, written * channels + c, x);
            ++written;
        }
        quiet<F>(buffer, written * channels, count);
        if (written == 0) return;
        const auto sounding = std::chrono::nanoseconds(static_cast<std::int64_t>(written * 1'000'000'000ull / rate));
        reports->end_ns.store(since_epoch(Clock::now() + std::max(ahead, std::chrono::nanoseconds(0)) + sounding),
                              std::memory_order_relaxed);
        reports->frames.fetch_add(written, std::memory_order_release);
    }
};

// ---- the feeding side ----

class Player {
public:
    Player(std::atomic<bool>& cancel, Channel& progress, ChunkQueue& chunks, Reports& reports, device::Stream& stream,
           std::uint32_t rate)
        : cancel_(cancel),
          progress_(progress),
          chunks_(chunks),
          reports_(reports),
          stream_(stream),
          rate_(rate),
          end_(Clock::now()) {}

    void use(platform::sherpa::Resampler resampler) { resampler_.emplace(std::move(resampler)); }
    std::int64_t last_sent() const { return last_sent_; }

    // A position for the page; one it cannot take stops the playback at the next check.
    void report(std::int64_t position) {
        if (!progress_.send(std::to_string(position))) cancel_.store(true, std::memory_order_relaxed);
    }

    Result<void> feed(std::span<const float> samples, bool flush) {
        if (cancelled()) return fail(std::string(STOPPED));
        std::vector<float> chunk =
            resampler_ ? resampler_->resample(samples, flush) : std::vector<float>(samples.begin(), samples.end());
        if (!chunk.empty()) {
            queued_ += chunk.size();
            chunks_.push(std::move(chunk));
        }
        const std::uint64_t threshold = rate_ / 4;
        if (!flush && queued_ < threshold) return {};
        if (!started_) {
            if (!stream_.start()) return device_failed();
            started_ = true;
        }
        auto last_report = Clock::now();
        for (;;) {
            if (queued_ < threshold) {
                if (!flush) return {};
                if (queued_ == 0 && Clock::now() >= end_) return {};
            }
            if (cancelled()) return fail(std::string(STOPPED));
            auto got = wait_for_report();
            if (!got) return device_failed();
            const auto now = Clock::now();
            if (*got) {
                last_report = now;
            } else if (now - last_report >= STALL_LIMIT) {
                return device_failed();  // the device has stopped taking samples
            }
            const auto ahead = std::max(end_ - now, Clock::duration::zero());
            const auto ahead_ms = std::chrono::duration_cast<std::chrono::milliseconds>(ahead).count();
            const auto position = static_cast<std::int64_t>(played_ * 1000 / rate_) - ahead_ms;
            if (position - last_sent_ >= PROGRESS_STEP_MS) {
                report(position);
                last_sent_ = position;
            }
        }
    }

private:
    bool cancelled() const { return cancel_.load(std::memory_order_relaxed); }

    // Up to 10 ms for the output side: true when frames were reported, false when none, an error when the stream
    // failed. The callback cannot wake a waiter without risking a wait of its own, so the job thread looks in
    // 1 ms slices.
    Result<bool> wait_for_report() {
        const auto deadline = Clock::now() + REPORT_WAIT;
        for (;;) {
            if (reports_.failed.load(std::memory_order_relaxed)) return device_failed();
            const auto total = reports_.frames.load(std::memory_order_acquire);
            if (total != seen_) {
                const auto frames = total - seen_;
                seen_ = total;
                queued_ -= std::min(frames, queued_);
                played_ += frames;
                end_ = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                    std::chrono::nanoseconds(reports_.end_ns.load(std::memory_order_relaxed))));
                return true;
            }
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(POLL_SLICE);
        }
    }

    std::atomic<bool>& cancel_;
    Channel& progress_;
    ChunkQueue& chunks_;
    Reports& reports_;
    device::Stream& stream_;
    const std::uint32_t rate_;
    std::optional<platform::sherpa::Resampler> resampler_;
    std::uint64_t queued_ = 0;  // frames sent as chunks and not yet reported played
    std::uint64_t played_ = 0;
    std::uint64_t seen_ = 0;  // the callback's running total as last read
    bool started_ = false;
    Clock::time_point end_;  // when everything reported so far will have sounded
    std::int64_t last_sent_ = 0;
};

}  // namespace

bool supported(SampleFormat format) {
    return with_format(format, []<SampleFormat>() {});
}

void write_sample(SampleFormat format, void* buffer, std::size_t index, float x) {
    with_format(format, [&]<SampleFormat F>() { put<F>(buffer, index, x); });
}

void write_silence(SampleFormat format, void* buffer, std::size_t from, std::size_t to) {
    with_format(format, [&]<SampleFormat F>() { quiet<F>(buffer, from, to); });
}

Result<void> play(const std::filesystem::path& path, std::atomic<bool>& cancel, Channel& progress) {
    if (cancel.load(std::memory_order_relaxed)) return {};
    auto source = VELTO_TRY(audio::open(path));

    auto output = device::system().default_output();
    if (!output) return device_failed();
    auto config = output->default_config();
    if (!config || config->channels == 0 || config->sample_rate < MIN_RATE || config->sample_rate > MAX_RATE)
        return device_failed();
    if (!supported(config->format)) return fail(std::string(UNSUPPORTED_FORMAT));
    const std::uint32_t rate = config->sample_rate;

    // Both outlive the stream, whose callbacks use them until it is destroyed.
    ChunkQueue chunks;
    Reports reports;
    device::OutputCallback data;
    with_format(config->format, [&]<SampleFormat F>() { data = Output<F>{&chunks, &reports, config->channels, rate}; });
    device::ErrorCallback on_error = [reports = &reports](device::StreamError error) {
        // Refused real-time scheduling leaves a working stream.
        if (error != device::StreamError::RealtimeRefused) reports->failed.store(true, std::memory_order_relaxed);
    };
    auto stream = output->build_output(*config, std::move(data), std::move(on_error));
    if (!stream || !*stream) return device_failed();

    Player player(cancel, progress, chunks, reports, **stream, rate);
    if (rate != static_cast<std::uint32_t>(audio::SAMPLE_RATE)) {
        platform::sherpa::Resampler resampler(audio::SAMPLE_RATE, static_cast<int>(rate));
        if (!resampler.valid()) return device_failed();
        player.use(std::move(resampler));
    }

    const decode::Sink sink = [&](std::span<const float> block) { return player.feed(block, false); };
    auto decoded = decode::decode(std::move(source), sink);
    Result<void> drained;
    if (decoded) drained = player.feed({}, true);
    if (cancel.load(std::memory_order_relaxed)) return {};
    if (!decoded) return std::unexpected(decoded.error());
    if (!drained) return drained;
    const auto length = std::max<std::int64_t>(1, static_cast<std::int64_t>(*decoded / audio::SAMPLES_PER_MS));
    if (length > player.last_sent()) player.report(length);
    return {};
}

}  // namespace velto::audio::playback
