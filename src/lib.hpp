#pragma once
// The program's spine: the shared database handle, the application handle with its services,
// the setup hook and the two thread pools that command tasks and blocking jobs run on.
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "host.hpp"
#include "result.hpp"

namespace velto {

namespace store {
class Store;
}
namespace voice {
class Voice;
}
namespace llm {
struct Transport;
}

inline constexpr const char* JOB_INTERRUPTED = "后台任务中断，请重试。";
inline constexpr const char* DATABASE_POISONED = "数据库不可用，请重启应用。";

// One mutex around the single store connection. Once an operation leaves the lock while an
// exception unwinds through it, the handle stays unusable until the program restarts: the
// connection may be halfway through a transaction we can no longer reason about.
class Database {
public:
    explicit Database(store::Store store);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    class Guard {
    public:
        Guard(Guard&& other) noexcept;
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard();

        store::Store& operator*() const { return *store_; }
        store::Store* operator->() const { return store_; }

    private:
        friend class Database;
        Guard(Database& db, std::unique_lock<std::mutex> lock);

        Database* db_;
        store::Store* store_;
        std::unique_lock<std::mutex> lock_;
        // Exceptions in flight when the guard was made; more of them at destruction means the
        // holder is being unwound.
        int exceptions_;
    };

    // Waits for the mutex (no time-out). Fails with DATABASE_POISONED once poisoned.
    Result<Guard> lock();
    bool poisoned() const { return poisoned_.load(); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    std::unique_ptr<store::Store> store_;
};

// The application handle: the shell plus the registered services. Services are set once by
// setup on the main thread before any command is delivered and never destroyed afterwards.
struct App {
    Host* host = nullptr;
    voice::Voice* voice = nullptr;
    Database* db = nullptr;
    // How requests reach the language-model service; null means the production defaults (system
    // key store and roots). Tests point it at their loopback server.
    const llm::Transport* transport = nullptr;
};

// The setup hook: data directory from the host, the voice service there, then the store in
// "velto.sqlite3" wrapped in a Database. The first failure ends it with its message; a
// service registered before the failure stays registered.
Result<void> setup(App& app);

namespace detail {
// Hands a job to the blocking pool. Throws std::system_error when no thread can take it.
void submit_blocking(std::move_only_function<void()> job);
// Hands a command task to the worker pool. Throws std::system_error when no thread can take it.
void submit_worker(std::move_only_function<void()> task);
}  // namespace detail

// Runs one job on the blocking pool and waits for it. A job that throws, or that cannot be
// started, gives JOB_INTERRUPTED; its own message passes through unchanged.
template <class T>
Result<T> run_blocking(std::function<Result<T>()> job) {
    std::promise<Result<T>> promise;
    auto future = promise.get_future();
    try {
        detail::submit_blocking([job = std::move(job), promise = std::move(promise)]() mutable {
            try {
                promise.set_value(job());
            } catch (...) {
                promise.set_value(fail(JOB_INTERRUPTED));
            }
        });
        // A job destroyed without running breaks the promise: future_error below.
        return future.get();
    } catch (...) {
        return fail(JOB_INTERRUPTED);
    }
}

// Fire and forget on the blocking pool; an exception out of the job is swallowed.
void spawn_blocking(std::function<void()> job);

}  // namespace velto
