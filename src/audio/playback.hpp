#pragma once
// Plays one audio file on the default output device and reports the audible position. The file is decoded to 16 kHz
// mono, converted to the device rate and handed to the device's callback; decoding runs at most about a quarter of a
// second ahead of what has been heard, so memory and latency stay small for files of any length.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "host.hpp"
#include "platform/audio_device.hpp"
#include "result.hpp"

namespace velto::audio::playback {

inline constexpr std::string_view DEVICE_FAILED = "无法播放音频，请检查系统的声音输出设备。";
inline constexpr std::string_view UNSUPPORTED_FORMAT = "声音输出设备的采样格式暂不支持。";
// Ends the decoding once the cancel flag is set; never an answer of play.
inline constexpr std::string_view STOPPED = "已停止试听。";

inline constexpr std::int64_t PROGRESS_STEP_MS = 100;

// Blocks until the file has sounded to its end, the cancel flag is set, or the device fails. Positions in milliseconds
// go to `progress` as JSON integers, at least 100 apart, ending with the full length; a position the page cannot take
// sets the cancel flag. A cancelled playback answers success.
Result<void> play(const std::filesystem::path& path, std::atomic<bool>& cancel, Channel& progress);

// The device formats a stream can be built for.
bool supported(platform::audio_device::SampleFormat format);
// Writes `x`, limited to -1 ... 1 (not a number counts as 0), as sample `index` of a buffer of that format.
void write_sample(platform::audio_device::SampleFormat format, void* buffer, std::size_t index, float x);
// Silence for samples [from, to) of the buffer: 0, or the middle value for the unsigned formats.
void write_silence(platform::audio_device::SampleFormat format, void* buffer, std::size_t from, std::size_t to);

}  // namespace velto::audio::playback
