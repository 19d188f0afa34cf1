#include "recorder/recorder.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

namespace velto::recorder {

namespace {

constexpr const char* kInterrupted = "麦克风录音中断，请检查设备后恢复已保存的录音。";

struct Control {
    bool paused = false;
    std::promise<void> reply;  // dropped unanswered when the change could not be made
};
struct Stop {};
using Message = std::variant<std::vector<float>, Control, Stop>;

using PartList = std::vector<std::filesystem::path>;

}  // namespace

// Bounded queue of 32 messages, many producers, one consumer. Producers on the audio thread use
// try_send only: a lock-free slot claim and a futex wake, never a wait or a lock.
struct Recorder::Queue {
    static constexpr std::size_t kCapacity = 32;

    Queue() {
        for (std::size_t i = 0; i < kCapacity; ++i) cells[i].seq.store(i, std::memory_order_relaxed);
    }

    // False when the queue is full or the receiver is gone; `message` is then left as it was.
    bool try_send(Message& message) {
        if (closed.load(std::memory_order_seq_cst)) return false;
        std::size_t pos = head.load(std::memory_order_relaxed);
        Cell* cell;
        for (;;) {
            cell = &cells[pos % kCapacity];
            std::size_t seq = cell->seq.load(std::memory_order_acquire);
            auto dif = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos);
            if (dif == 0) {
                if (head.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
            } else if (dif < 0) {
                return false;
            } else {
                pos = head.load(std::memory_order_relaxed);
            }
        }
        cell->value.emplace(std::move(message));
        cell->seq.store(pos + 1, std::memory_order_release);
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

private:
    struct Cell {
        std::atomic<std::size_t> seq;
        std::optional<Message> value;
    };

    std::optional<Message> try_receive() {
        std::size_t pos = tail.load(std::memory_order_relaxed);
        Cell& cell = cells[pos % kCapacity];
        std::size_t seq = cell.seq.load(std::memory_order_acquire);
        if (static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos + 1) < 0) return std::nullopt;
        tail.store(pos + 1, std::memory_order_relaxed);
        std::optional<Message> out(std::move(cell.value));
        cell.value.reset();
        cell.seq.store(pos + kCapacity, std::memory_order_release);
        popped.fetch_add(1, std::memory_order_release);
        popped.notify_all();
        return out;
    }

    void drain() {
        std::lock_guard lock(drain_mutex);
        while (try_receive()) {
        }
    }

    std::array<Cell, kCapacity> cells;
    alignas(64) std::atomic<std::size_t> head{0};
    alignas(64) std::atomic<std::size_t> tail{0};
    std::atomic<std::uint32_t> pushed{0};
    std::atomic<std::uint32_t> popped{0};
    std::atomic<bool> closed{false};
    std::mutex drain_mutex;  // after close, senders and the receiver may drain at once
};

struct Recorder::Thread {
    std::thread thread;
    std::future<Result<PartList>> result;
};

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
