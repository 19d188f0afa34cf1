#pragma once
// The one shared audio service: the audio and model directories, the audio-task guard, the slot
// of the live recording session and the cancel flag.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "platform/fs.hpp"
#include "result.hpp"

namespace velto::voice {

namespace recording {
struct Session;
}

// The open `.lock` file of the recordings directory holding flock(LOCK_EX|LOCK_NB). The lock lives
// exactly as long as this descriptor, so two takers in one process exclude each other like two
// processes do, and a crashed process leaves no lock behind.
class Guard {
public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;

private:
    friend class Voice;
    explicit Guard(platform::fs::Fd fd) : fd_(std::move(fd)) {}
    platform::fs::Fd fd_;
};

class Voice;

// Held `session` mutex; gives the slot of the live recording. A holder that leaves by an exception
// marks the mutex broken for good.
class SessionAccess {
public:
    SessionAccess(SessionAccess&& other) noexcept;
    SessionAccess& operator=(SessionAccess&&) = delete;
    SessionAccess(const SessionAccess&) = delete;
    SessionAccess& operator=(const SessionAccess&) = delete;
    ~SessionAccess();

    std::optional<recording::Session>& operator*() const { return *slot_; }
    std::optional<recording::Session>* operator->() const { return slot_; }

private:
    friend class Voice;
    struct State;
    explicit SessionAccess(State& state);

    State* state_ = nullptr;
    std::optional<recording::Session>* slot_ = nullptr;
    int exceptions_ = 0;
};

class Voice {
public:
    // Creates (with parents) and re-protects the data directory, `audio` and `models`, refusing any
    // of them that is a symbolic link.
    static Result<std::unique_ptr<Voice>> create(const std::filesystem::path& data_dir);
    ~Voice();

    Result<Guard> enter();
    Result<SessionAccess> session();
    // Sets the cancel flag and ends a live recording: the session is taken out under the mutex and
    // dropped outside it, so the guard is free once the recorder thread has ended.
    void interrupt();

    const std::filesystem::path audio, models;
    std::atomic<bool> cancel{false};

private:
    Voice(std::filesystem::path audio_dir, std::filesystem::path models_dir);
    std::unique_ptr<SessionAccess::State> state_;
};

}  // namespace velto::voice
