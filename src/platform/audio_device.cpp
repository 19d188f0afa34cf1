/*
 * Plays and records sound through PortAudio behind the System, Device and Stream interfaces. A
 * system opens a default device, the device builds a stream around the caller's callbacks, and
 * PortAudio then calls the static functions here, which pass the samples on. Devices and streams
 * share one reference to the initialised library, so it is terminated only after the last of them
 * is gone. The system in use sits in an atomic pointer that ScopedSystem can swap for a time.
 */
#include "platform/audio_device.hpp"

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

namespace velto::platform::audio_device {

std::size_t sample_bytes(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8:
        case SampleFormat::U8: return 1;
        case SampleFormat::I16:
        case SampleFormat::U16: return 2;
        case SampleFormat::U24: return 3;
        case SampleFormat::I24:
        case SampleFormat::I32:
        case SampleFormat::U32:
        case SampleFormat::F32: return 4;
        case SampleFormat::I64:
        case SampleFormat::U64:
        case SampleFormat::F64: return 8;
    }
    return 4;
}

namespace {

// Pa_Initialize and Pa_Terminate count references but are not thread-safe. PortAudio lists the
// devices at initialisation, so each audio task initialises afresh and sees the devices of now.
std::mutex library_mutex;

class Library {
public:
    static std::shared_ptr<Library> acquire() {
        std::lock_guard lock(library_mutex);
        if (Pa_Initialize() != paNoError) return nullptr;
        // The private constructor rules out make_shared. An object exists only after a successful
        // Pa_Initialize, so each Pa_Terminate in the destructor has its counterpart.
        return std::shared_ptr<Library>(new Library);
    }
    ~Library() {
        std::lock_guard lock(library_mutex);
        Pa_Terminate();
    }

private:
    Library() = default;
};

// PortAudio keeps a bare pointer to this as its user data, so it lives on the heap at a fixed
// address and must outlast the stream.
struct Callbacks {
    InputCallback input;
    OutputCallback output;
    ErrorCallback error;
    int channels = 0;
    // Atomic because the thread that destroys the stream writes it while a PortAudio thread may
    // read it.
    std::atomic<bool> closing{false};
};

// Nothing may unwind into PortAudio's frames: a callback that throws ends the stream, which then
// reports itself lost.
int on_input(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags,
             void* user) noexcept {
    auto* cb = static_cast<Callbacks*>(user);
    try {
        // The callback is given samples, not frames: 480 frames of 2 channels make 960. Without an
        // input buffer the count is 0, so the null pointer is not read.
        cb->input(input, input ? frames * static_cast<unsigned long>(cb->channels) : 0);
        return paContinue;
    } catch (...) {
        return paAbort;
    }
}

int on_output(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
              PaStreamCallbackFlags, void* user) noexcept {
    auto* cb = static_cast<Callbacks*>(user);
    double ahead = time ? time->outputBufferDacTime - time->currentTime : 0.0;
    // The negated comparison also catches NaN, and isfinite catches infinity; converting either to
    // an integer below would be undefined. A lead of 0.02 seconds becomes 20,000,000 nanoseconds.
    if (!(ahead > 0.0) || !std::isfinite(ahead)) ahead = 0.0;
    try {
        cb->output(output, frames * static_cast<unsigned long>(cb->channels),
                   std::chrono::nanoseconds(static_cast<std::int64_t>(ahead * 1e9)));
        return paContinue;
    } catch (...) {
        // The callback may have filled only part of the buffer before it threw, so silence
        // replaces it. sizeof(float) fits because open accepts F32 alone.
        if (output) std::memset(output, 0, frames * static_cast<unsigned long>(cb->channels) * sizeof(float));
        return paAbort;
    }
}

// PortAudio has no error callback: a stream that ends without our asking is how a lost device
// shows. Over- and underflow flags are routine on ALSA and are not treated as errors.
void on_finished(void* user) noexcept {
    auto* cb = static_cast<Callbacks*>(user);
    try {
        if (!cb->closing.load()) cb->error(StreamError::DeviceLost);
    } catch (...) {
        // Nobody is left to tell.
    }
}

// Owns an open stream together with what its callbacks need. The destructor body closes the stream
// first; then the members go in reverse order, the callbacks before the library reference, so
// PortAudio is not terminated under a stream that is still open.
class PaStreamHandle final : public Stream {
public:
    PaStreamHandle(std::shared_ptr<Library> library, std::unique_ptr<Callbacks> callbacks)
        : library_(std::move(library)), callbacks_(std::move(callbacks)) {}
    ~PaStreamHandle() override {
        if (!stream_) return;
        // Must come before the close, which can itself run on_finished; otherwise an ordinary
        // shutdown would be reported as a lost device.
        callbacks_->closing.store(true);
        Pa_CloseStream(stream_);  // stops a running stream and waits for its callback thread
    }

    Result<void> open(PaDeviceIndex device, const PaDeviceInfo& info, const Config& config, bool input) {
        // A channel count of 0 can come straight from default_config, when the device has no
        // channels in this direction.
        if (config.format != SampleFormat::F32 || config.channels == 0) return fail("unsupported stream format");
        PaStreamParameters params{};
        params.device = device;
        params.channelCount = config.channels;
        params.sampleFormat = paFloat32;
        // The high default latency gives the bounded recorder queue the most room.
        params.suggestedLatency = input ? info.defaultHighInputLatency : info.defaultHighOutputLatency;
        // Set before the stream exists, because the callbacks read it without a lock once the
        // stream runs.
        callbacks_->channels = config.channels;
        PaError err = Pa_OpenStream(&stream_, input ? &params : nullptr, input ? nullptr : &params,
                                    static_cast<double>(config.sample_rate), paFramesPerBufferUnspecified, paNoFlag,
                                    input ? on_input : on_output, callbacks_.get());
        if (err != paNoError) {
            // Keeps the destructor from closing a stream that was never opened.
            stream_ = nullptr;
            return fail(Pa_GetErrorText(err));
        }
        // PortAudio takes this callback only while the stream is stopped, so it is set between
        // opening and starting. On failure the stream stays open in stream_ and the destructor
        // closes it.
        if (Pa_SetStreamFinishedCallback(stream_, on_finished) != paNoError) return fail("no finished callback");
        return {};
    }

    Result<void> start() override {
        PaError err = Pa_StartStream(stream_);
        if (err != paNoError) return fail(Pa_GetErrorText(err));
        return {};
    }

private:
    std::shared_ptr<Library> library_;
    std::unique_ptr<Callbacks> callbacks_;
    PaStream* stream_ = nullptr;
};

class PaDevice final : public Device {
public:
    PaDevice(std::shared_ptr<Library> library, PaDeviceIndex index, bool input)
        : library_(std::move(library)), index_(index), input_(input) {}

    Result<Config> default_config() override {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
        // The negated comparison refuses NaN as well as zero and negative rates, and the upper
        // bound keeps the rounded value well inside 32 bits.
        if (!info || !(info->defaultSampleRate > 0) || info->defaultSampleRate > 1e6) return fail("no device info");
        Config config;
        config.sample_rate = static_cast<std::uint32_t>(std::lround(info->defaultSampleRate));
        // PortAudio reports the most channels a device takes (128 for ALSA "default"), not a
        // default count; two are plenty for a mono recording or a voice played back.
        int channels = input_ ? info->maxInputChannels : info->maxOutputChannels;
        // 128 becomes 2 and 1 stays 1. 0 also stays 0, and open refuses it later.
        config.channels = static_cast<std::uint16_t>(std::clamp(channels, 0, 2));
        config.format = SampleFormat::F32;
        return config;
    }

    Result<std::unique_ptr<Stream>> build_input(const Config& config, InputCallback data,
                                                ErrorCallback error) override {
        if (!input_) return fail("not an input device");
        auto callbacks = std::make_unique<Callbacks>();
        callbacks->input = std::move(data);
        callbacks->error = std::move(error);
        return build(config, std::move(callbacks));
    }

    Result<std::unique_ptr<Stream>> build_output(const Config& config, OutputCallback data,
                                                 ErrorCallback error) override {
        if (input_) return fail("not an output device");
        auto callbacks = std::make_unique<Callbacks>();
        callbacks->output = std::move(data);
        callbacks->error = std::move(error);
        return build(config, std::move(callbacks));
    }

private:
    Result<std::unique_ptr<Stream>> build(const Config& config, std::unique_ptr<Callbacks> callbacks) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
        if (!info) return fail("no device info");
        // The stream gets its own library reference, so it may outlive the device that built it.
        // If open fails, the handle is dropped here and takes the callbacks with it.
        auto stream = std::make_unique<PaStreamHandle>(library_, std::move(callbacks));
        VELTO_TRY_VOID(stream->open(index_, *info, config, input_));
        return std::unique_ptr<Stream>(std::move(stream));
    }

    std::shared_ptr<Library> library_;
    PaDeviceIndex index_;
    bool input_;
};

class PortAudioSystem final : public System {
public:
    std::unique_ptr<Device> default_input() override { return open(true); }
    std::unique_ptr<Device> default_output() override { return open(false); }
    bool microphone_supported() override { return true; }
    // Linux has no per-application microphone permission.
    void request_microphone(std::function<void(bool)> answer) override { answer(true); }

private:
    std::unique_ptr<Device> open(bool input) {
        auto library = Library::acquire();
        if (!library) return nullptr;
        PaDeviceIndex index = input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
        // Returning here drops the library reference just taken, which terminates PortAudio again
        // if no other device or stream holds one.
        if (index == paNoDevice) return nullptr;
        return std::make_unique<PaDevice>(std::move(library), index, input);
    }
};

PortAudioSystem portaudio;
std::atomic<System*> current{&portaudio};

}  // namespace

// The reference is to the system current at this moment; a later swap does not redirect it.
System& system() { return *current.load(); }

// The replacement is borrowed, not owned, and must live at least as long as this object. Nested
// replacements have to end in reverse order, since each destructor puts back the system it found.
ScopedSystem::ScopedSystem(System& replacement) : previous_(current.exchange(&replacement)) {}
ScopedSystem::~ScopedSystem() { current.store(previous_); }

}  // namespace velto::platform::audio_device
