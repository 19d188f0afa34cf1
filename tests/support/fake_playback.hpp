#pragma once
// A fake output device behind the product's audio-layer interfaces. Once a stream is started, a pump thread plays the
// layer's real-time thread: it asks the data callback for one period at a time, faster than real time unless the
// test slows it, and keeps what it was given. The pump can be stalled, and stream errors raised from any thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host.hpp"
#include "platform/audio_device.hpp"

namespace velto::test {

namespace audio_device = velto::platform::audio_device;

class FakeOutput final : public audio_device::System {
public:
    // Knobs, set before the code under test runs.
    bool has_output = true;
    bool config_fails = false;
    bool build_fails = false;
    bool start_fails = false;
    audio_device::Config config{48000, 2, audio_device::SampleFormat::F32};
    std::size_t period_frames = 480;
    std::chrono::microseconds period_sleep{200};
    std::chrono::nanoseconds ahead{0};
    std::atomic<bool> stalled{false};

    audio_device::ScopedSystem installed{*this};

    std::unique_ptr<audio_device::Device> default_input() override { return nullptr; }
    std::unique_ptr<audio_device::Device> default_output() override {
        ++outputs_opened;
        if (!has_output) return nullptr;
        return std::make_unique<Device>(*this);
    }
    bool microphone_supported() override { return false; }
    void request_microphone(std::function<void(bool)> answer) override { answer(false); }

    // Raises a stream error on the live stream; false when there is none.
    bool error(audio_device::StreamError kind, bool other_thread = false) {
        audio_device::ErrorCallback cb;
        {
            std::lock_guard lock(mutex_);
            if (!live_) return false;
            cb = live_->error;
        }
        if (other_thread)
            std::thread([&] { cb(kind); }).join();
        else
            cb(kind);
        return true;
    }

    // The interleaved 32-bit float samples the callback wrote, in every period that held sound.
    std::vector<float> written() {
        std::lock_guard lock(mutex_);
        return written_;
    }
    // Calls of the data callback so far.
    int pulls() const { return pulls_.load(); }
    bool live() {
        std::lock_guard lock(mutex_);
        return live_ != nullptr;
    }

    std::atomic<int> outputs_opened{0};
    std::atomic<int> streams_built{0};
    std::atomic<int> streams_started{0};
    std::atomic<int> streams_destroyed{0};

private:
    struct Stream final : audio_device::Stream {
        FakeOutput& fake;
        audio_device::OutputCallback data;
        audio_device::ErrorCallback error;
        std::atomic<bool> stop{false};
        std::thread pump;

        Stream(FakeOutput& f, audio_device::OutputCallback d, audio_device::ErrorCallback e)
            : fake(f), data(std::move(d)), error(std::move(e)) {}
        Result<void> start() override {
            if (fake.start_fails) return fail("start failed");
            ++fake.streams_started;
            pump = std::thread([this] { run(); });
            return {};
        }
        void run() {
            const std::size_t channels = fake.config.channels;
            const std::size_t bytes = audio_device::sample_bytes(fake.config.format);
            std::vector<unsigned char> buffer(fake.period_frames * channels * bytes);
            while (!stop.load()) {
                if (!fake.stalled.load()) {
                    data(buffer.data(), fake.period_frames * channels, fake.ahead);
                    ++fake.pulls_;
                    // Periods of pure silence are not kept: a pump left running would pile them up.
                    const auto* f = reinterpret_cast<const float*>(buffer.data());
                    const std::size_t n = fake.period_frames * channels;
                    if (fake.config.format == audio_device::SampleFormat::F32 &&
                        std::any_of(f, f + n, [](float x) { return x != 0.0f; })) {
                        std::lock_guard lock(fake.mutex_);
                        fake.written_.insert(fake.written_.end(), f, f + n);
                    }
                }
                std::this_thread::sleep_for(fake.period_sleep);
            }
        }
        ~Stream() override {
            stop.store(true);
            if (pump.joinable()) pump.join();
            std::lock_guard lock(fake.mutex_);
            if (fake.live_ == this) fake.live_ = nullptr;
            ++fake.streams_destroyed;
        }
    };

    struct Device final : audio_device::Device {
        FakeOutput& fake;
        explicit Device(FakeOutput& f) : fake(f) {}
        Result<audio_device::Config> default_config() override {
            if (fake.config_fails) return fail("no config");
            return fake.config;
        }
        Result<std::unique_ptr<audio_device::Stream>> build_input(const audio_device::Config&,
                                                                  audio_device::InputCallback,
                                                                  audio_device::ErrorCallback) override {
            return fail("no input");
        }
        Result<std::unique_ptr<audio_device::Stream>> build_output(const audio_device::Config&,
                                                                   audio_device::OutputCallback data,
                                                                   audio_device::ErrorCallback error) override {
            if (fake.build_fails) return fail("build failed");
            ++fake.streams_built;
            auto stream = std::make_unique<Stream>(fake, std::move(data), std::move(error));
            std::lock_guard lock(fake.mutex_);
            fake.live_ = stream.get();
            return std::unique_ptr<audio_device::Stream>(std::move(stream));
        }
    };

    std::mutex mutex_;
    Stream* live_ = nullptr;
    std::vector<float> written_;
    std::atomic<int> pulls_{0};
};

// A progress channel that keeps the positions it was sent; it refuses every message after `accept_count` of them.
class Positions final : public Channel {
public:
    bool send(std::string json) override {
        std::lock_guard lock(mutex_);
        if (sent_.size() >= accept_count) {
            ++refused_;
            return false;
        }
        sent_.push_back(std::stoll(json));
        return true;
    }
    std::vector<std::int64_t> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    int refused() {
        std::lock_guard lock(mutex_);
        return refused_;
    }
    std::size_t accept_count = SIZE_MAX;

private:
    std::mutex mutex_;
    std::vector<std::int64_t> sent_;
    int refused_ = 0;
};

}  // namespace velto::test
