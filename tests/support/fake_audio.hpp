/*
 * Lets a test drive microphone code without hardware, by handing out fake devices and streams and
 * feeding samples into them. build_input() makes the new stream the live one, start() opens it to
 * push(), and its destructor clears it again. Two locks keep this apart: mutex_ covers the live
 * stream and its started flag, teardown_mutex_ covers the hold on destruction, so a held teardown
 * does not stop pushes. A small channel that records its messages stands beside it.
 */
#pragma once
// A fake audio system behind the product's audio-layer interfaces. The test thread plays the audio
// thread: push() runs the live input stream's data callback at whatever pace the test likes.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host.hpp"
#include "platform/audio_device.hpp"

namespace velto::test {

namespace audio_device = velto::platform::audio_device;

// Devices and streams keep a plain reference to this object, so it has to outlive them.
class FakeAudio final : public audio_device::System {
public:
    // Lost and Never both leave the request unanswered. Lost destroys the callback, while Never
    // keeps it in pending_answer, where the test can still call it.
    enum class Permission { Granted, Denied, Lost, Never, Unsupported };

    // Knobs, set before the code under test runs (or between its steps).
    Permission permission = Permission::Granted;
    bool has_input = true;
    bool config_fails = false;
    audio_device::Config config{48000, 1, audio_device::SampleFormat::F32};
    std::atomic<bool> build_fails{false};
    std::atomic<bool> start_fails{false};

    audio_device::ScopedSystem installed{*this};

    // Frees a stream still blocked in its destructor when a test ends without releasing the hold.
    ~FakeAudio() override { release_teardown(); }

    std::unique_ptr<audio_device::Device> default_input() override {
        if (!has_input) return nullptr;
        return std::make_unique<Device>(*this);
    }
    std::unique_ptr<audio_device::Device> default_output() override { return nullptr; }
    bool microphone_supported() override { return permission != Permission::Unsupported; }
    void request_microphone(std::function<void(bool)> answer) override {
        // Granted and Denied answer before this call returns, on the caller's own thread.
        switch (permission) {
            case Permission::Granted: answer(true); break;
            case Permission::Denied: answer(false); break;
            case Permission::Never: pending_answer = std::move(answer); break;
            default: break;  // Lost: dropped unanswered
        }
    }

    // Runs the live stream's data callback with these interleaved samples; false when no stream
    // is capturing.
    template <class T>
    bool push(const std::vector<T>& samples) {
        // Held during the callback, so a stream being destroyed on another thread can't go away in
        // the middle of it. The lock is not recursive: the callback must not call push(), error()
        // or capturing(), or destroy the stream.
        std::lock_guard lock(mutex_);
        if (!live_ || !live_->started) return false;
        live_->data(samples.data(), samples.size());
        ++pushes;
        return true;
    }
    bool push_seconds(double seconds) {
        // Frames are rounded down before multiplying by the channels, so the block always holds
        // whole frames. Half a second at 48000 Hz in stereo gives 24000 frames, or 48000 samples.
        return push(std::vector<float>(std::size_t(seconds * config.sample_rate) * config.channels, 0.25f));
    }

    // Reports a stream error, from the calling thread or from another thread of the "layer".
    bool error(audio_device::StreamError kind, bool other_thread = false) {
        std::unique_lock lock(mutex_);
        if (!live_) return false;
        // The callback is copied and the lock dropped before the call, because a handler may
        // destroy the stream, whose destructor takes the same lock.
        auto cb = live_->error;
        lock.unlock();
        if (other_thread) {
            // Joined at once, so the handler has finished when error() returns, whichever thread
            // ran it.
            std::thread([&] { cb(kind); }).join();
        } else {
            cb(kind);
        }
        return true;
    }

    // While set, destroying a stream blocks (as a slow device teardown would) until released;
    // the stream keeps taking pushes meanwhile.
    void hold_teardown() {
        std::lock_guard lock(teardown_mutex_);
        hold_ = true;
    }
    void release_teardown() {
        std::lock_guard lock(teardown_mutex_);
        hold_ = false;
        teardown_changed_.notify_all();
    }
    bool wait_for_teardown() {
        std::unique_lock lock(teardown_mutex_);
        // Call hold_teardown() first. Without a hold the flag rises and falls under a single lock
        // and no waiter ever sees it. Gives false after ten seconds.
        return teardown_changed_.wait_for(lock, std::chrono::seconds(10), [&] { return tearing_down_; });
    }

    bool capturing() {
        std::lock_guard lock(mutex_);
        return live_ && live_->started;
    }

    std::atomic<int> streams_built{0};
    std::atomic<int> pushes{0};
    std::vector<audio_device::Config> built_configs;  // guarded by the recorder's own sequencing
    // Filled only when the permission is Never; otherwise empty and not to be called.
    std::function<void(bool)> pending_answer;

private:
    struct Stream final : audio_device::Stream {
        FakeAudio& fake;
        audio_device::InputCallback data;
        audio_device::ErrorCallback error;
        bool started = false;
        Stream(FakeAudio& f, audio_device::InputCallback d, audio_device::ErrorCallback e)
            : fake(f), data(std::move(d)), error(std::move(e)) {}
        Result<void> start() override {
            // A failed start leaves `started` false, so push() keeps refusing samples.
            if (fake.start_fails) return fail("start failed");
            std::lock_guard lock(fake.mutex_);
            started = true;
            return {};
        }
        // The wait comes before mutex_ is taken and live_ is cleared; the other order would cut
        // off pushes during a held teardown.
        ~Stream() override {
            {
                std::unique_lock lock(fake.teardown_mutex_);
                fake.tearing_down_ = true;
                fake.teardown_changed_.notify_all();
                fake.teardown_changed_.wait(lock, [&] { return !fake.hold_; });
                fake.tearing_down_ = false;
            }
            std::lock_guard lock(fake.mutex_);
            // A newer stream may have become the live one during the wait, and it must not be
            // cleared.
            if (fake.live_ == this) fake.live_ = nullptr;
        }
    };

    struct Device final : audio_device::Device {
        FakeAudio& fake;
        explicit Device(FakeAudio& f) : fake(f) {}
        Result<audio_device::Config> default_config() override {
            if (fake.config_fails) return fail("no config");
            return fake.config;
        }
        Result<std::unique_ptr<audio_device::Stream>> build_input(const audio_device::Config& config,
                                                                  audio_device::InputCallback data,
                                                                  audio_device::ErrorCallback error) override {
            if (fake.build_fails) return fail("build failed");
            fake.built_configs.push_back(config);
            ++fake.streams_built;
            auto stream = std::make_unique<Stream>(fake, std::move(data), std::move(error));
            std::lock_guard lock(fake.mutex_);
            // The caller owns the stream; this pointer only observes it. The stream built last
            // wins, even before it is started.
            fake.live_ = stream.get();
            return std::unique_ptr<audio_device::Stream>(std::move(stream));
        }
        Result<std::unique_ptr<audio_device::Stream>> build_output(const audio_device::Config&,
                                                                   audio_device::OutputCallback,
                                                                   audio_device::ErrorCallback) override {
            return fail("no output");
        }
    };

    std::mutex mutex_;
    Stream* live_ = nullptr;
    std::mutex teardown_mutex_;
    std::condition_variable teardown_changed_;
    bool hold_ = false;
    bool tearing_down_ = false;
};

// A page-side channel that keeps what it was sent.
class FakeChannel final : public velto::Channel {
public:
    bool send(std::string json) override {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(json));
        // The message is kept even when the channel is no longer alive; the result alone tells the
        // sender.
        return alive;
    }
    std::vector<std::string> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::atomic<bool> alive{true};

private:
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

}  // namespace velto::test
