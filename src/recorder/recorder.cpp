#include "recorder/recorder.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "recorder/files.hpp"

namespace velto::recorder {

namespace {

namespace audio = platform::audio_device;

constexpr const char* kInterrupted = "麦克风录音中断，请检查设备后恢复已保存的录音。";
constexpr const char* kNoMicrophone = "无法使用麦克风，请检查设备和系统录音权限。";
constexpr const char* kFormat = "麦克风的采样格式暂不支持。";

struct Control {
    bool paused = false;
    std::promise<void> reply;  // dropped unanswered when the change could not be made
};
struct Stop {};

class BlockPool;

// Mono samples of one device buffer (or part of one) in a block of the pool; the block goes back when
// this is dropped, on whichever thread that happens.
class Samples {
public:
    Samples() = default;
    Samples(BlockPool& pool, std::uint32_t index, float* data) : pool_(&pool), index_(index), data_(data) {}
    Samples(Samples&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), index_(other.index_), data_(other.data_), size_(other.size_) {}
    Samples& operator=(Samples&& other) noexcept {
        if (this != &other) {
            release();
            pool_ = std::exchange(other.pool_, nullptr);
            index_ = other.index_;
            data_ = other.data_;
            size_ = other.size_;
        }
        return *this;
    }
    Samples(const Samples&) = delete;
    Samples& operator=(const Samples&) = delete;
    ~Samples() { release(); }

    float* data() { return data_; }
    void resize(std::size_t size) { size_ = size; }
    std::span<const float> samples() const { return {data_, size_}; }

private:
    inline void release();

    BlockPool* pool_ = nullptr;
    std::uint32_t index_ = 0;
    float* data_ = nullptr;
    std::size_t size_ = 0;
};

using Message = std::variant<Samples, Control, Stop>;

// A bounded lock-free ring (Vyukov's), many producers and many consumers; never waits.
template <class T, std::size_t N>
class Ring {
public:
    Ring() {
        for (std::size_t i = 0; i < N; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
    }
    // False when the ring is full; `value` is then left as it was.
    bool try_push(T& value) {
        std::size_t pos = head_.load(std::memory_order_relaxed);
        Cell* cell;
        for (;;) {
            cell = &cells_[pos % N];
            const std::size_t seq = cell->seq.load(std::memory_order_acquire);
            const auto dif = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos);
            if (dif == 0) {
                if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
            } else if (dif < 0) {
                return false;
            } else {
                pos = head_.load(std::memory_order_relaxed);
            }
        }
        cell->value = std::move(value);
        cell->seq.store(pos + 1, std::memory_order_release);
        return true;
    }
    std::optional<T> try_pop() {
        std::size_t pos = tail_.load(std::memory_order_relaxed);
        Cell* cell;
        for (;;) {
            cell = &cells_[pos % N];
            const std::size_t seq = cell->seq.load(std::memory_order_acquire);
            const auto dif = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos + 1);
            if (dif == 0) {
                if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
            } else if (dif < 0) {
                return std::nullopt;
            } else {
                pos = tail_.load(std::memory_order_relaxed);
            }
        }
        std::optional<T> value(std::move(cell->value));
        cell->value = T{};  // nothing of a taken value stays behind in the ring
        cell->seq.store(pos + N, std::memory_order_release);
        return value;
    }

private:
    struct Cell {
        std::atomic<std::size_t> seq;
        T value{};
    };
    std::array<Cell, N> cells_;
    alignas(64) std::atomic<std::size_t> head_{0};
    alignas(64) std::atomic<std::size_t> tail_{0};
};

// Every sample block the audio thread will use, made before the first stream starts. One more block than
// the queue holds is what the recorder thread is writing, and one more the callback is filling, so the pool
// runs dry only when the queue is full anyway.
class BlockPool {
public:
    static constexpr std::size_t kFrames = 8192;  // a longer device buffer goes in several blocks
    static constexpr std::size_t kBlocks = 34;

    BlockPool() : storage_(std::make_unique<float[]>(kFrames * kBlocks)) {
        for (std::uint32_t i = 0; i < kBlocks; ++i) free_.try_push(i);
    }
    // An empty message when every block is in use.
    std::optional<Samples> take() {
        auto index = free_.try_pop();
        if (!index) return std::nullopt;
        return Samples(*this, *index, storage_.get() + std::size_t{*index} * kFrames);
    }
    void give_back(std::uint32_t index) { free_.try_push(index); }

private:
    std::unique_ptr<float[]> storage_;
    Ring<std::uint32_t, kBlocks> free_;
};

void Samples::release() {
    if (pool_) std::exchange(pool_, nullptr)->give_back(index_);
}

using PartList = std::vector<std::filesystem::path>;

}  // namespace

// Bounded queue of 32 messages, many producers, one consumer. Producers on the audio thread use
// try_send only: a lock-free slot claim and a futex wake, never a wait or a lock.
struct Recorder::Queue {
    static constexpr std::size_t kCapacity = 32;
    static_assert(BlockPool::kBlocks == kCapacity + 2);

    // Declared before the messages, so the blocks still queued go back before the pool goes.
    BlockPool pool;

    // False when the queue is full or the receiver is gone; `message` is then left as it was.
    bool try_send(Message& message) {
        if (closed.load(std::memory_order_seq_cst)) return false;
        if (!messages.try_push(message)) return false;
        pushed.fetch_add(1, std::memory_order_release);
        pushed.notify_one();
        return true;
    }

    // Waits while the queue is full; false once the receiver is gone.
    bool send(Message message) {
        for (;;) {
            if (closed.load(std::memory_order_seq_cst)) return false;
            if (try_send(message)) break;
            auto seen = popped.load(std::memory_order_acquire);
            if (closed.load(std::memory_order_seq_cst)) return false;
            if (try_send(message)) break;
            popped.wait(seen, std::memory_order_acquire);
        }
        // The receiver may have closed after our check: then nobody takes the message, and a
        // reply in it must be broken here so its sender does not wait for ever.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (closed.load(std::memory_order_seq_cst)) drain();
        return true;
    }

    // Only the receiving thread calls this.
    Message receive() {
        for (;;) {
            if (auto m = try_receive()) return std::move(*m);
            auto seen = pushed.load(std::memory_order_acquire);
            if (auto m = try_receive()) return std::move(*m);
            pushed.wait(seen, std::memory_order_acquire);
        }
    }

    // The receiver is gone: later sends fail, and what is still queued is dropped.
    void close() {
        closed.store(true, std::memory_order_seq_cst);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        popped.fetch_add(1, std::memory_order_release);
        popped.notify_all();
        drain();
    }

    // Never waits.
    std::optional<Message> try_receive() {
        auto out = messages.try_pop();
        if (!out) return std::nullopt;
        popped.fetch_add(1, std::memory_order_release);
        popped.notify_all();
        return out;
    }

private:
    void drain() {
        std::lock_guard lock(drain_mutex);
        while (try_receive()) {
        }
    }

    Ring<Message, kCapacity> messages;
    std::atomic<std::uint32_t> pushed{0};
    std::atomic<std::uint32_t> popped{0};
    std::atomic<bool> closed{false};
    std::mutex drain_mutex;  // after close, senders and the receiver may drain at once
};

struct Recorder::Thread {
    std::thread thread;
    std::future<Result<PartList>> result;
};

namespace {

template <class T>
float sample_at(const void* data, std::size_t i) {
    T x;
    std::memcpy(&x, static_cast<const unsigned char*>(data) + i * sizeof(T), sizeof(T));
    return static_cast<float>(x);
}

float convert(audio::SampleFormat format, const void* data, std::size_t i) {
    using F = audio::SampleFormat;
    switch (format) {
        case F::I8: return sample_at<std::int8_t>(data, i) / 128.0f;
        case F::I16: return sample_at<std::int16_t>(data, i) / 32768.0f;
        case F::I24: return sample_at<std::int32_t>(data, i) / 8388608.0f;
        case F::I32: return sample_at<std::int32_t>(data, i) / 2147483648.0f;
        case F::U8: return (sample_at<std::uint8_t>(data, i) - 128.0f) / 128.0f;
        case F::U16: return (sample_at<std::uint16_t>(data, i) - 32768.0f) / 32768.0f;
        case F::F32: return sample_at<float>(data, i);
        case F::F64: {
            double x;
            std::memcpy(&x, static_cast<const unsigned char*>(data) + i * sizeof(double), sizeof(double));
            return static_cast<float>(x);
        }
        default: return 0.0f;
    }
}

// Mixes `frames` whole frames, from frame `first` on, into `out`.
void mix(audio::SampleFormat format, std::uint16_t channels, const void* data, std::size_t first, std::size_t frames,
         float* out) {
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) sum += convert(format, data, (first + f) * channels + c);
        out[f] = sum / static_cast<float>(channels);
    }
}

// The capture side, owned by the recorder thread once it runs.
struct Input {
    std::shared_ptr<Recorder::Queue> sender;
    std::unique_ptr<audio::Device> device;
    std::shared_ptr<std::atomic<bool>> interrupted;
    audio::Config config;  // read once; a resume rebuilds the stream from it

    Result<std::unique_ptr<audio::Stream>> open() const;
};

void interrupt_from_audio_thread(Recorder::Queue& queue, std::atomic<bool>& interrupted) {
    interrupted.store(true, std::memory_order_relaxed);
    Message stop = Stop{};
    queue.try_send(stop);
}

// The data callback, on the audio thread: no allocation, no waiting, no lock, no file. The samples go in
// blocks of the pool (a buffer longer than a block in several); a full queue is an interruption.
void capture(Recorder::Queue& queue, std::atomic<bool>& interrupted, audio::SampleFormat format, std::uint16_t channels,
             const void* data, std::size_t count) noexcept {
    const std::size_t frames = data && channels ? count / channels : 0;
    std::size_t done = 0;
    do {
        auto block = queue.pool.take();
        if (!block) return interrupt_from_audio_thread(queue, interrupted);
        const std::size_t n = std::min(frames - done, BlockPool::kFrames);
        mix(format, channels, data, done, n, block->data());
        block->resize(n);
        done += n;
        Message message = std::move(*block);
        if (!queue.try_send(message)) return interrupt_from_audio_thread(queue, interrupted);
    } while (done < frames);
}

Result<std::unique_ptr<audio::Stream>> Input::open() const {
    if (!supported(config.format)) return fail(kFormat);
    auto data = [queue = sender, flag = interrupted, format = config.format, channels = config.channels](
                    const void* samples, std::size_t count) {
        capture(*queue, *flag, format, channels, samples, count);
    };
    auto error = [queue = sender, flag = interrupted](audio::StreamError kind) {
        if (kind != audio::StreamError::RealtimeRefused) interrupt_from_audio_thread(*queue, *flag);
    };
    auto stream = device->build_input(config, std::move(data), std::move(error));
    if (!stream) return fail(kNoMicrophone);
    if (!(*stream)->start()) return fail(kNoMicrophone);
    return std::move(*stream);
}

// The recorder thread's loop. `recording` is dropped unfinished when this returns early, which
// leaves the part being written as ".part" for recovery.
Result<PartList> record(Input& input, std::unique_ptr<audio::Stream> stream, Recorder::Queue& queue,
                        files::Recording recording) {
    for (;;) {
        Message message = queue.receive();
        if (input.interrupted->load(std::memory_order_relaxed)) {
            // Capture stops first; what it had already queued is still written, up to a stop
            // request. Pause and resume requests go unanswered.
            const bool capturing = stream != nullptr;
            stream.reset();
            for (std::optional<Message> next(std::move(message)); next; next = queue.try_receive()) {
                if (std::holds_alternative<Stop>(*next)) break;
                auto* samples = std::get_if<Samples>(&*next);
                if (!samples || !capturing) continue;
                VELTO_TRY_VOID(recording.write(samples->samples()));
            }
            break;
        }
        if (auto* samples = std::get_if<Samples>(&message)) {
            if (!stream) continue;
            if (auto ok = recording.write(samples->samples()); !ok) {
                stream.reset();
                return fail(ok.error());
            }
        } else if (auto* control = std::get_if<Control>(&message)) {
            if (control->paused) {
                stream.reset();
            } else if (!stream) {
                auto reopened = input.open();
                if (!reopened) {
                    // Capture has already stopped, so the parts can be finished: the page not
                    // yet ended (up to a second before the pause) is kept.
                    (void)std::move(recording).finish();
                    return fail(reopened.error());
                }
                stream = std::move(*reopened);
            }
            control->reply.set_value();
        } else {
            break;
        }
    }
    stream.reset();
    auto parts = std::move(recording).finish();
    if (input.interrupted->load(std::memory_order_relaxed)) return fail(kInterrupted);
    return parts;
}

Result<PartList> thread_main(Input input, std::unique_ptr<audio::Stream> stream,
                             std::shared_ptr<Recorder::Queue> receiver, files::Recording recording,
                             std::shared_ptr<Channel> failed) {
    // Senders that wait on a full queue must learn that nobody will take their message.
    struct Closer {
        Recorder::Queue& queue;
        ~Closer() { queue.close(); }
    } closer{*receiver};
    auto result = record(input, std::move(stream), *receiver, std::move(recording));
    if (!result && failed) {
        try {
            failed->send(nlohmann::json(result.error()).dump());
        } catch (...) {
            // A failed delivery is ignored.
        }
    }
    return result;
}

}  // namespace

bool supported(audio::SampleFormat format) {
    using F = audio::SampleFormat;
    return format != F::I64 && format != F::U24 && format != F::U32 && format != F::U64;
}

std::vector<float> downmix(audio::SampleFormat format, std::uint16_t channels, const void* data, std::size_t count) {
    std::vector<float> mono;
    if (channels == 0 || !data) return mono;
    mono.resize(count / channels);
    mix(format, channels, data, 0, mono.size(), mono.data());
    return mono;
}

Result<void> microphone_access(std::chrono::milliseconds wait) {
    auto& system = audio::system();
    if (!system.microphone_supported()) return fail(kNoMicrophone);
    struct Answer {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<bool> granted;
        bool lost = false;
    };
    // Destroyed with the last copy of the completion: unanswered by then means the answer is lost.
    struct Completion {
        std::shared_ptr<Answer> answer;
        bool answered = false;
        ~Completion() {
            std::lock_guard lock(answer->mutex);
            if (!answered) answer->lost = true;
            answer->changed.notify_all();
        }
    };
    auto answer = std::make_shared<Answer>();
    {
        auto completion = std::make_shared<Completion>(answer);
        system.request_microphone([completion](bool granted) {
            std::lock_guard lock(completion->answer->mutex);
            if (completion->answered) return;
            completion->answered = true;
            completion->answer->granted = granted;
            completion->answer->changed.notify_all();
        });
    }
    std::unique_lock lock(answer->mutex);
    answer->changed.wait_for(lock, wait, [&] { return answer->granted.has_value() || answer->lost; });
    if (!answer->granted) return fail("未能确认麦克风权限，请在系统授权后重试。");
    if (!*answer->granted) return fail("请在系统设置的「隐私与安全性 → 麦克风」中允许 Velto 录音。");
    return {};
}

Result<Recorder> Recorder::start(const std::filesystem::path& folder, std::shared_ptr<Channel> failed) {
    VELTO_TRY_VOID(microphone_access());
    auto device = audio::system().default_input();
    if (!device) return fail(kNoMicrophone);
    auto config = device->default_config();
    if (!config || config->channels == 0) return fail(kNoMicrophone);
    auto recording = VELTO_TRY(files::Recording::create(folder, config->sample_rate));

    auto queue = std::make_shared<Queue>();
    Input input{queue, std::move(device), std::make_shared<std::atomic<bool>>(false), *config};
    auto stream = VELTO_TRY(input.open());

    std::packaged_task<Result<PartList>()> body([input = std::move(input), stream = std::move(stream), queue,
                                                 recording = std::move(recording),
                                                 failed = std::move(failed)]() mutable {
        return thread_main(std::move(input), std::move(stream), std::move(queue), std::move(recording),
                           std::move(failed));
    });
    auto thread = std::make_unique<Thread>();
    thread->result = body.get_future();
    try {
        thread->thread = std::thread(std::move(body));
    } catch (const std::system_error&) {
        return fail("无法启动录音线程。");
    }
    return Recorder(std::move(queue), std::move(thread));
}

Result<void> Recorder::set_paused(bool paused) {
    if (!thread_ || !sender_) return fail(kInterrupted);
    std::promise<void> reply;
    auto acknowledged = reply.get_future();
    if (!sender_->send(Control{paused, std::move(reply)})) return fail(kInterrupted);
    try {
        acknowledged.get();
    } catch (...) {
        return fail(kInterrupted);
    }
    return {};
}

Recorder::Recorder(std::shared_ptr<Queue> sender, std::unique_ptr<Thread> thread)
    : sender_(std::move(sender)), thread_(std::move(thread)) {}

Recorder::Recorder(Recorder&& other) noexcept = default;

Recorder& Recorder::operator=(Recorder&& other) noexcept {
    if (this != &other) {
        if (thread_) finish();
        sender_ = std::move(other.sender_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

Recorder::~Recorder() {
    if (thread_) finish();
}

Result<PartList> Recorder::finish() {
    if (!thread_) return fail(kInterrupted);
    auto thread = std::move(thread_);
    sender_->send(Stop{});
    thread->thread.join();
    try {
        return thread->result.get();
    } catch (...) {
        return fail(kInterrupted);
    }
}

Result<PartList> Recorder::stop() && {
    auto result = finish();
    sender_.reset();
    return result;
}

}  // namespace velto::recorder
