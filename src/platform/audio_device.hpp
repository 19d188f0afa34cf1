#pragma once
// The audio input and output layer and the microphone permission, behind interfaces so tests can
// drive a fake device. The product's system is PortAudio (float32 streams on the default devices).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "result.hpp"

namespace velto::platform::audio_device {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64 };

// I24 samples sit in a 32-bit container; every other format is packed at its own width.
std::size_t sample_bytes(SampleFormat format);

struct Config {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::F32;
};

enum class StreamError {
    RealtimeRefused,  // the audio thread did not get real-time scheduling; the stream goes on
    DeviceLost,       // any other failure: the stream has stopped delivering
};

// Called on the layer's real-time thread with `count` interleaved samples (not frames) of the
// stream's format. Must never block.
using InputCallback = std::function<void(const void* data, std::size_t count)>;
// Fills `count` interleaved samples. `ahead` is how long after this call the first sample written
// will sound (the playback instant minus the callback instant, never negative). Must never block.
using OutputCallback = std::function<void(void* data, std::size_t count, std::chrono::nanoseconds ahead)>;
// May be called on the real-time thread or on another thread of the layer. Must never block.
using ErrorCallback = std::function<void(StreamError)>;

// A built stream. Destroying it stops it; no callback runs once the destructor has returned.
class Stream {
public:
    virtual ~Stream() = default;
    virtual Result<void> start() = 0;
};

class Device {
public:
    virtual ~Device() = default;
    virtual Result<Config> default_config() = 0;
    // Built on the given configuration with the device's default buffer size; not started.
    virtual Result<std::unique_ptr<Stream>> build_input(const Config& config, InputCallback data,
                                                        ErrorCallback error) = 0;
    virtual Result<std::unique_ptr<Stream>> build_output(const Config& config, OutputCallback data,
                                                         ErrorCallback error) = 0;
};

class System {
public:
    virtual ~System() = default;
    // The default devices as found now; null when there is none.
    virtual std::unique_ptr<Device> default_input() = 0;
    virtual std::unique_ptr<Device> default_output() = 0;
    // Whether the platform knows the audio media type at all.
    virtual bool microphone_supported() = 0;
    // Asks for microphone access; `answer` gets the granted flag, on any thread, at once or later.
    // Destroying `answer` without calling it means the answer is lost.
    virtual void request_microphone(std::function<void(bool granted)> answer) = 0;
};

// The system in use: PortAudio, unless a test has put another in place.
System& system();

// Puts `replacement` in place for as long as this lives (tests). Not thread-safe against users of
// system(): install before starting the code under test.
class ScopedSystem {
public:
    explicit ScopedSystem(System& replacement);
    ~ScopedSystem();
    ScopedSystem(const ScopedSystem&) = delete;
    ScopedSystem& operator=(const ScopedSystem&) = delete;

private:
    System* previous_;
};

}  // namespace velto::platform::audio_device
