#pragma once
// Source texts of an article (transcripts and snapshots of the edited text) and the folders below
// the recordings directory that ids name.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/audio.hpp"
#include "result.hpp"
#include "store/articles.hpp"
#include "store/store.hpp"

namespace velto::store::media {

inline constexpr std::string_view NO_SPEECH = "没有识别到语音。";

// ---- source texts ----

// A transcript has `model` and `segments`; a snapshot has neither and names in `original` the
// root entry of the line of text it continues.
struct Source {
    std::string id;
    std::string body;
    std::optional<std::string> model;
    std::optional<std::string> original;
    std::vector<audio::Segment> segments;
    std::int64_t created_at = 0;
};

nlohmann::ordered_json to_json(const Source& source);

// The article's entries, newest first (an unknown article has none).
Result<std::vector<Source>> sources(Store& store, std::string_view article);
// Stores a transcript (segment texts joined by line feeds) and answers its id; the article
// itself is not touched.
Result<std::string> add_transcript(Store& store, std::string_view article, std::string_view model,
                                   const std::vector<audio::Segment>& segments);
// Makes an entry the article's source text, keeping an edited text as a snapshot first.
Result<articles::Article> use_source(Store& store, std::string_view article, std::string_view source,
                                     std::int64_t revision);
// Keeps the article's edited source text as a new entry when it differs from its current one.
// Runs inside the caller's transaction (it opens none) and updates `article.source_id`.
Result<void> snapshot_source(Store& store, articles::Article& article);

// ---- folders ----

// The folder named by a UUID below `dir`, in canonical form (lower case, hyphenated). Accepts
// 32 hex digits plain or as 8-4-4-4-12, the latter also in braces or as "urn:uuid:". Refuses a
// symbolic link at that path; whether the folder exists is not checked.
Result<std::filesystem::path> child_dir(const std::filesystem::path& dir, std::string_view id);

// ---- audio parts, pending recordings, the clean-up queue ----
//
// Every function here is called with the database lock held. Folder layout below the recordings
// directory R: R/<article id>/<folder id>/<file>, each id through child_dir.

inline constexpr std::string_view RECORDING_PENDING = "请先处理上次中断的录音。";
inline constexpr std::string_view CLEANUP_FAILED = "已删除文章，音频清理失败，请重试。";

// One audio file of an article. The parts of an article lie end to end from 0, in the order
// they were attached.
struct Part {
    // Recorded: "<folder id>-<index in the recording>", from 0. Imported: a UUID of its own.
    std::string id;
    std::string name;
    std::string folder;
    std::string filename;
    std::int64_t start_ms = 0;
    std::int64_t duration_ms = 0;  // > 0

    // R/article/folder/filename, which must be an existing regular file (a link is refused):
    // PART_MISSING otherwise; the id checks' messages pass unchanged.
    Result<std::filesystem::path> file(const std::filesystem::path& audio_dir, std::string_view article) const;
};

// {"id","name","startMs","durationMs"}: folder and file name stay in the core.
nlohmann::ordered_json to_json(const Part& part);

// The article's parts by start (an unknown article has none).
Result<std::vector<Part>> parts(Store& store, std::string_view article);
// Appends the parts, in the given order, at the end of the article's time line (their own
// start_ms is ignored) in one transaction: all or none. Parts from the pending recording's
// folder clear it. The article's updated_at moves, also for an empty list; its revision does not.
Result<void> attach(Store& store, std::string_view article, const std::vector<Part>& parts);
// Marks a recording into `folder` as pending; RECORDING_PENDING when the article already has one.
Result<void> begin_recording(Store& store, std::string_view article, std::string_view folder);
// Drops the pending mark when it names `folder`; anything else is left and is no error.
Result<void> forget_recording(Store& store, std::string_view article, std::string_view folder);
// The folder of the article's pending recording, none without one.
Result<std::optional<std::string>> pending_folder(Store& store, std::string_view article);
// True when some deleted article's audio folder is still queued for removal.
Result<bool> cleanup_pending(Store& store);
// Removes the folder of every queued article below `audio_dir` and then its queue entry, one by
// one; the first failure stops (entries done so far stay done). Links inside a folder are removed,
// never followed. The caller also holds the audio-task guard.
Result<void> cleanup_audio(Store& store, const std::filesystem::path& audio_dir);

// ---- folders and files of recordings and imports ----
//
// Called from audio jobs holding the audio-task guard.

inline constexpr std::string_view FOLDER_FAILED = "无法创建录音目录，请检查权限和磁盘空间。";
inline constexpr std::string_view PART_MISSING = "本地音频已丢失或无法读取。";
inline constexpr std::string_view BAD_RECORDED_NAME = "无法读取录音文件名。";
inline constexpr std::string_view IMPORT_REFUSED = "请选择 M4A、MP3、WAV 或 Ogg Opus 文件。";
inline constexpr std::string_view IMPORT_NO_NAME = "无效的文件名。";
inline constexpr std::string_view IMPORT_UNREADABLE = "无法读取所选音频。";
inline constexpr std::string_view IMPORT_COPY_FAILED = "无法复制录音，请检查权限和磁盘空间。";
inline constexpr std::string_view IMPORT_NOT_CLEANED = "导入失败，临时音频未能清理。";
// The file extensions an import accepts (lower case), in the order the open dialog lists them.
inline constexpr std::string_view IMPORT_EXTENSIONS[] = {"m4a", "mp3", "ogg", "opus", "wav"};

// R/A/F, both ids checked; nothing is created.
Result<std::filesystem::path> session(const std::filesystem::path& audio_dir, std::string_view article,
                                      std::string_view folder);
// The same, created when missing (an existing folder is fine), with R/A and R synced so the new
// entries last. FOLDER_FAILED when it cannot be made or synced.
Result<std::filesystem::path> create_session(const std::filesystem::path& audio_dir, std::string_view article,
                                             std::string_view folder);
// Part::file of each part, in order; the first failure ends it.
Result<std::vector<std::filesystem::path>> part_files(const std::vector<Part>& parts,
                                                      const std::filesystem::path& audio_dir, std::string_view article);
// The first part with this id.
std::optional<Part> find_part(std::vector<Part> parts, std::string_view id);
// One Part per finished recording file of `folder`, in the given order, each fully decoded to
// measure it: ids "<folder>-<i>", names "录音 <existing + i + 1>", starts a running sum from 0.
// The first failure (open, decode, a name that is not UTF-8) ends it.
Result<std::vector<Part>> recorded_parts(std::string_view folder, const std::vector<std::filesystem::path>& files,
                                         std::uint64_t existing);
// Copies a local audio file into a new folder R/A/<new id> as "import.<ext>", synced with its
// folder, and measures it. The Part is not recorded in the store yet. The source is opened once,
// without waiting, before anything is made: anything but a regular file (links followed) is
// IMPORT_REFUSED. Any failure after the folder exists removes it again (IMPORT_NOT_CLEANED when
// that fails too).
Result<Part> import(const std::filesystem::path& audio_dir, std::string_view article,
                    const std::filesystem::path& source);

}  // namespace velto::store::media
