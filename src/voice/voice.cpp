#include "voice/voice.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>

#include "voice/recording.hpp"

namespace velto::voice {

struct SessionAccess::State {
    std::mutex mutex;
    bool broken = false;  // guarded by mutex
    std::optional<recording::Session> slot;
};

namespace {

std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// One directory of the layout: refused when it is a link, created when missing, owner-only always.
Result<void> prepare_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    auto st = std::filesystem::symlink_status(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
    if (!ec && std::filesystem::is_symlink(st)) return fail("应用数据目录不能是符号链接。");
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    // Through a descriptor opened without following links, so a link swapped in after the check
    // is refused instead of having its target's mode changed.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ELOOP ? fail("应用数据目录不能是符号链接。") : fail(system_text(errno));
    int rc = ::fchmod(fd, 0700);
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (rc != 0) return fail(system_text(err));
    return {};
}

}  // namespace

SessionAccess::SessionAccess(State& state)
    : state_(&state), slot_(&state.slot), exceptions_(std::uncaught_exceptions()) {}

// The source is left with a null state, so its destructor returns early and the mutex is unlocked
// once.
SessionAccess::SessionAccess(SessionAccess&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)),
      slot_(std::exchange(other.slot_, nullptr)),
      exceptions_(other.exceptions_) {}

SessionAccess::~SessionAccess() {
    if (!state_) return;
    // Compared with the count at construction, not with zero: an access made while one exception
    // is already unwinding starts at 1 and, ending normally, sees 1 > 1 as false.
    if (std::uncaught_exceptions() > exceptions_) state_->broken = true;
    state_->mutex.unlock();
}

Voice::Voice(std::filesystem::path audio_dir, std::filesystem::path models_dir)
    : audio(std::move(audio_dir)), models(std::move(models_dir)), state_(std::make_unique<SessionAccess::State>()) {}

Voice::~Voice() = default;

Result<std::unique_ptr<Voice>> Voice::create(const std::filesystem::path& data_dir) {
    auto audio_dir = data_dir / "audio";
    auto models_dir = data_dir / "models";
    for (const std::filesystem::path& dir : {data_dir, audio_dir, models_dir}) {
        VELTO_TRY_VOID(prepare_dir(dir));
    }
    return std::unique_ptr<Voice>(new Voice(std::move(audio_dir), std::move(models_dir)));
}

Result<Guard> Voice::enter() {
    auto held = platform::fs::lock_file(audio / ".lock");
    if (!held) {
        if (held.error() == platform::fs::LockRefused::held) return fail("另一项音频任务正在进行，请完成后再试。");
        return fail("无法访问录音目录。");
    }
    cancel.store(false, std::memory_order_relaxed);
    return Guard(std::move(*held));
}

Result<SessionAccess> Voice::session() {
    // Locked by hand because the lock outlives this call: the returned SessionAccess unlocks it,
    // on the same thread as std::mutex requires.
    state_->mutex.lock();
    if (state_->broken) {
        state_->mutex.unlock();
        return fail("录音进程中断，请重启应用恢复。");
    }
    return SessionAccess(*state_);
}

void Voice::interrupt() {
    cancel.store(true, std::memory_order_relaxed);
    std::optional<recording::Session> taken;
    {
        std::lock_guard lock(state_->mutex);
        taken.swap(state_->slot);
    }
    // `taken` goes here, outside the mutex: its recorder stops and is awaited, then the guard closes.
}

}  // namespace velto::voice
