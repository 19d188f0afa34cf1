#pragma once
// Microphone capture and the recorder thread: the default microphone's samples, mixed to mono,
// travel through a bounded queue to one thread that owns the recording writer.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <vector>

#include "host.hpp"
#include "platform/audio_device.hpp"
#include "result.hpp"

namespace velto::recorder {

// Nothing when the microphone may be used, else the message. Asked at every start of a recording;
// `wait` bounds the wait for the answer.
Result<void> microphone_access(std::chrono::milliseconds wait = std::chrono::seconds(120));

// One mono sample per whole frame of `count` interleaved samples: the mean of the frame's samples
// converted to float. A trailing partial frame is ignored. The format must be a supported one.
std::vector<float> downmix(platform::audio_device::SampleFormat format, std::uint16_t channels, const void* data,
                           std::size_t count);
bool supported(platform::audio_device::SampleFormat format);

// The handle of a running recording, kept by the live recording session. Dropping it without
// stop() stops the recording the same way and discards the result.
class Recorder {
public:
    // Asks for microphone access, opens the default microphone, creates the writer in `folder` and
    // starts the recorder thread; capture runs when this returns. The message that ends the thread,
    // if any, goes out once on `failed` as a JSON string.
    static Result<Recorder> start(const std::filesystem::path& folder, std::shared_ptr<Channel> failed);

    // Returns once the recorder thread has carried out the change.
    Result<void> set_paused(bool paused);
    // The finished part files in part order, or the message the recording ended with.
    Result<std::vector<std::filesystem::path>> stop() &&;

    Recorder(Recorder&& other) noexcept;
    Recorder& operator=(Recorder&& other) noexcept;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    ~Recorder();

    struct Queue;
    struct Thread;

private:
    Recorder(std::shared_ptr<Queue> sender, std::unique_ptr<Thread> thread);
    Result<std::vector<std::filesystem::path>> finish();

    std::shared_ptr<Queue> sender_;
    std::unique_ptr<Thread> thread_;  // empty once finished
};

}  // namespace velto::recorder
