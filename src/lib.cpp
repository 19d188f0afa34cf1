#include "lib.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <system_error>
#include <thread>

#include "store/store.hpp"
#include "voice/voice.hpp"

namespace velto {

namespace {

// A pool that starts a thread whenever no idle one is free, so a job that blocks for minutes
// (a dialog, a 120 s network wait, a whole playback) never holds up the next one. Threads
// idle for a while leave. Pools live for the whole process and are never destroyed: their
// threads may still run when the process ends.
class Pool {
public:
    explicit Pool(const char* name) : name_(name) {}

    void submit(std::move_only_function<void()> job) {
        std::unique_lock lock(mutex_);
        queue_.push_back(std::move(job));
        // Each queued job needs an idle thread of its own; a woken thread stays counted as
        // idle until it has taken its job, hence the comparison with the queue length.
        if (queue_.size() > idle_) {
            try {
                std::thread([this] { work(); }).detach();
            } catch (...) {
                queue_.pop_back();
                throw;
            }
        } else {
            cv_.notify_one();
        }
    }

private:
    void work() {
        pthread_setname_np(pthread_self(), name_);
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            bool ready = cv_.wait_for(lock, IDLE_LIMIT, [this] { return !queue_.empty(); });
            --idle_;
            if (!ready) return;
            auto job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            try {
                job();
            } catch (...) {
                // Callers wrap their jobs; nothing may end a pool thread by unwinding.
            }
            job = nullptr;  // captures go before the thread counts as idle again
            lock.lock();
        }
    }

    static constexpr std::chrono::seconds IDLE_LIMIT{30};
    const char* name_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::move_only_function<void()>> queue_;
    std::size_t idle_ = 0;
};

Pool& blocking_pool() {
    static Pool* pool = new Pool("velto-blocking");
    return *pool;
}

Pool& worker_pool() {
    static Pool* pool = new Pool("velto-worker");
    return *pool;
}

}  // namespace

namespace detail {

void submit_blocking(std::move_only_function<void()> job) { blocking_pool().submit(std::move(job)); }

void submit_worker(std::move_only_function<void()> task) { worker_pool().submit(std::move(task)); }

}  // namespace detail

void spawn_blocking(std::function<void()> job) {
    try {
        detail::submit_blocking([job = std::move(job)] {
            try {
                job();
            } catch (...) {
            }
        });
    } catch (...) {
    }
}

// ---- Database ----

Database::Guard::Guard(Database& db, std::unique_lock<std::mutex> lock)
    : db_(&db), store_(db.store_.get()), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

Database::Guard::Guard(Guard&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      store_(std::exchange(other.store_, nullptr)),
      lock_(std::move(other.lock_)),
      exceptions_(other.exceptions_) {}

Database::Guard::~Guard() {
    if (db_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) db_->poisoned_.store(true);
}

Result<Database::Guard> Database::lock() {
    std::unique_lock lock(mutex_);
    if (poisoned_.load()) return fail(DATABASE_POISONED);
    return Guard(*this, std::move(lock));
}

Database::Database(store::Store store) : store_(std::make_unique<store::Store>(std::move(store))) {}
Database::~Database() = default;

// ---- setup ----

Result<void> setup(App& app) {
    auto dir = VELTO_TRY(app.host->data_dir());
    auto voice = VELTO_TRY(voice::Voice::create(dir));
    // Never destroyed: jobs and the recorder may use it until the process ends.
    app.voice = voice.release();
    auto store = VELTO_TRY(store::Store::open(dir / "velto.sqlite3"));
    app.db = new Database(std::move(store));
    return {};
}

}  // namespace velto
