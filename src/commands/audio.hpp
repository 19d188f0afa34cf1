#pragma once
// The audio commands around an article's stored audio: its parts, the removal of deleted
// articles' folders, and importing a local file as a new part.
#include <string>
#include <string_view>
#include <vector>

#include "lib.hpp"
#include "result.hpp"
#include "store/media.hpp"
#include "voice/voice.hpp"

namespace velto::audio_commands {

inline constexpr std::string_view IMPORT_TITLE = "导入音频";
inline constexpr std::string_view IMPORT_FILTER = "音频";
inline constexpr std::string_view NOT_LOCAL = "请选择本地录音文件。";
inline constexpr std::string_view ATTACH_NOT_CLEANED = "音频未能添加，临时文件清理失败。";
inline constexpr std::string_view NO_DIALOG = "无法打开文件选择窗口。";

// Synchronous: the article's parts by start.
Result<std::vector<store::media::Part>> list_audio(Database& db, std::string id);
// Synchronous: removes the audio folders of deleted articles. With nothing queued it answers at
// once and leaves the audio-task guard alone; otherwise it takes the guard without waiting and
// never while the database lock is held.
Result<void> cleanup_audio(Database& db, voice::Voice& voice);
// Asynchronous: the open-file dialog, then a copy of the chosen file as the article's last part.
// The job holds the audio-task guard from the start, the dialog included; true when a file was
// added, false when the dialog was cancelled.
Result<bool> import_audio(App& app, Database& db, voice::Voice& voice, std::string id);

}  // namespace velto::audio_commands
