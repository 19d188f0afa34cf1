#pragma once
// The recording commands: start, pause and resume, stop, and the recovery of a recording that did
// not end through stop. Each runs as one blocking job; lock order in every job is the audio-task
// guard, then the session slot, then the database, which is held only around single store steps.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch.hpp"
#include "host.hpp"
#include "lib.hpp"
#include "result.hpp"
#include "store/media.hpp"
#include "store/store.hpp"
#include "voice/voice.hpp"

namespace velto::recording_commands {

inline constexpr std::string_view NOT_RECORDING = "当前文章没有正在录制的音频。";
inline constexpr std::string_view ALREADY_HANDLED = "这段录音已处理，请重新打开文章。";
inline constexpr std::string_view NOT_REMOVED = "无法移除录音文件，请检查目录权限。";
inline constexpr std::string_view NO_FOLDER_ACCESS = "无法访问录音目录。";
inline constexpr std::string_view NOT_CLEANED = "未能清理录音目录。";

// What recover_recording does with the interrupted recording.
enum class Recovery { Preview, Keep, Discard };

// The `action` argument: one of the JSON strings "preview", "keep", "discard".
Result<Recovery> recovery_from_arg(const nlohmann::json& value);

// R/A/F when F is the article's pending recording; ALREADY_HANDLED otherwise. Called with the
// database lock held.
Result<std::filesystem::path> pending_dir(const voice::Voice& voice, store::Store& store, std::string_view article,
                                          std::string_view folder);

// Starts recording into a new folder of the article; a message that later ends the recording
// goes out once on `failed`.
Result<void> start_recording(Database& db, voice::Voice& voice, std::string id, std::shared_ptr<Channel> failed);
Result<void> set_recording_paused(voice::Voice& voice, std::string id, bool paused);
// Ends the recording and attaches its parts; on the recorder's message the parts and the pending
// recording stay for recovery (or go, when nothing was written).
Result<void> stop_recording(Database& db, voice::Voice& voice, std::string id);
// The pieces of the interrupted recording, starts counted from its own beginning; "keep" also
// attaches them, "discard" deletes the folder and answers none.
Result<std::vector<store::media::Part>> recover_recording(Database& db, voice::Voice& voice, std::string id,
                                                          std::string folder, Recovery action);

}  // namespace velto::recording_commands

namespace velto {

template <>
struct Decode<recording_commands::Recovery> {
    static Result<recording_commands::Recovery> read(const nlohmann::json& value) {
        return recording_commands::recovery_from_arg(value);
    }
};

}  // namespace velto
