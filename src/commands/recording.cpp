#include "commands/recording.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <optional>
#include <utility>

#include "platform/fs.hpp"
#include "recorder/files.hpp"
#include "recorder/recorder.hpp"
#include "voice/recording.hpp"

namespace velto::recording_commands {

namespace media = store::media;

namespace {

// The article's existing parts, so the new ones continue their numbering.
Result<std::uint64_t> existing_parts(Database& db, const std::string& article) {
    auto parts = VELTO_TRY(with_store(db, [&](store::Store& s) { return media::parts(s, article); }));
    return parts.size();
}

// Takes back a start that failed with `message` after the pending row was written: the row
// goes, then the folder, which nothing was written into yet. The first failure of the undo is
// the answer instead.
std::string undo_start(Database& db, voice::Voice& voice, const std::string& article, const std::string& folder,
                       std::string message) {
    auto removed = with_store(db, [&](store::Store& s) {
        return store::execute(s, "DELETE FROM pending_recordings WHERE article=? AND folder=?", {article, folder});
    });
    if (!removed) return removed.error();
    auto dir = media::session(voice.audio, article, folder);
    if (!dir) return dir.error();
    struct stat st {};
    if (::lstat(dir->c_str(), &st) != 0) {
        if (errno != ENOENT) return std::string(NO_FOLDER_ACCESS);
        return message;
    }
    // Not recursive: a folder that is not empty holds something this start did not make.
    if (::rmdir(dir->c_str()) != 0) return std::string(NOT_CLEANED);
    return message;
}

Result<void> start_job(Database& db, voice::Voice& voice, const std::string& article, std::shared_ptr<Channel> failed) {
    auto guard = VELTO_TRY(voice.enter());
    const std::string folder = store::new_id();
    // Held through the microphone permission wait, so a pause, stop or interrupt meanwhile waits.
    auto slot = VELTO_TRY(voice.session());
    VELTO_TRY_VOID(with_store(db, [&](store::Store& s) { return media::begin_recording(s, article, folder); }));

    auto dir = media::create_session(voice.audio, article, folder);
    if (!dir) return fail(undo_start(db, voice, article, folder, dir.error()));
    auto recorder = recorder::Recorder::start(*dir, std::move(failed));
    if (!recorder) return fail(undo_start(db, voice, article, folder, recorder.error()));
    slot->emplace(article, folder, std::move(*recorder), std::move(guard));
    return {};
}

Result<void> pause_job(voice::Voice& voice, const std::string& article, bool paused) {
    auto slot = VELTO_TRY(voice.session());
    auto& session = *slot;
    if (!session || session->article != article) return fail(std::string(NOT_RECORDING));
    return session->recorder.set_paused(paused);
}

Result<void> stop_job(Database& db, voice::Voice& voice, const std::string& article) {
    std::optional<voice::recording::Session> session;
    {
        auto slot = VELTO_TRY(voice.session());
        if (!*slot || (*slot)->article != article) return fail(std::string(NOT_RECORDING));
        session = std::move(*slot);
        slot->reset();
    }
    // The session's guard stays held until this job ends: no other audio task may touch the
    // folder while its parts are being measured and attached.
    const std::string folder = session->folder;
    auto files = std::move(session->recorder).stop();
    if (!files) {
        const auto article_dir = VELTO_TRY(media::child_dir(voice.audio, article));
        const auto dir = VELTO_TRY(media::child_dir(article_dir, folder));
        // Parts on disk stay with the pending row for recovery; an empty folder means nothing was
        // recorded at all.
        if (::rmdir(dir.c_str()) != 0) return fail(files.error());
        VELTO_TRY_VOID(with_store(db, [&](store::Store& s) { return media::forget_recording(s, article, folder); }));
        return fail(files.error());
    }
    auto existing = VELTO_TRY(existing_parts(db, article));
    auto parts = VELTO_TRY(media::recorded_parts(folder, *files, existing));
    return with_store(db, [&](store::Store& s) { return media::attach(s, article, parts); });
}

Result<std::vector<media::Part>> recover_job(Database& db, voice::Voice& voice, const std::string& article,
                                             const std::string& folder, Recovery action) {
    const voice::Guard guard = VELTO_TRY(voice.enter());
    auto dir = VELTO_TRY(with_store(db, [&](store::Store& s) { return pending_dir(voice, s, article, folder); }));

    if (action == Recovery::Discard) {
        if (!platform::fs::remove_tree(dir)) return fail(std::string(NOT_REMOVED));
        VELTO_TRY_VOID(with_store(db, [&](store::Store& s) { return media::forget_recording(s, article, folder); }));
        return std::vector<media::Part>{};
    }

    // Salvaging reads and writes up to half an hour of audio: only the guard is held meanwhile,
    // never the database, so the window's own store calls go on.
    auto files = VELTO_TRY(recorder::files::recover(dir));
    auto existing = VELTO_TRY(existing_parts(db, article));
    auto parts = VELTO_TRY(media::recorded_parts(folder, files, existing));
    if (action == Recovery::Keep) {
        VELTO_TRY_VOID(with_store(db, [&](store::Store& s) { return media::attach(s, article, parts); }));
    }
    return parts;
}

}  // namespace

Result<Recovery> recovery_from_arg(const nlohmann::json& value) {
    static constexpr std::string_view accepted = "应为 \"preview\"、\"keep\" 或 \"discard\"";
    if (!value.is_string()) return fail(std::string(accepted));
    const auto& text = value.get_ref<const std::string&>();
    if (text == "preview") return Recovery::Preview;
    if (text == "keep") return Recovery::Keep;
    if (text == "discard") return Recovery::Discard;
    return fail("未知的取值 " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "，" +
                std::string(accepted));
}

Result<std::filesystem::path> pending_dir(const voice::Voice& voice, store::Store& store, std::string_view article,
                                          std::string_view folder) {
    auto pending = VELTO_TRY(media::pending_folder(store, article));
    if (!pending || *pending != folder) return fail(std::string(ALREADY_HANDLED));
    return media::session(voice.audio, article, folder);
}

Result<void> start_recording(Database& db, voice::Voice& voice, std::string id, std::shared_ptr<Channel> failed) {
    return run_blocking<void>(
        [&db, &voice, id = std::move(id), failed = std::move(failed)] { return start_job(db, voice, id, failed); });
}

Result<void> set_recording_paused(voice::Voice& voice, std::string id, bool paused) {
    return run_blocking<void>([&voice, id = std::move(id), paused] { return pause_job(voice, id, paused); });
}

Result<void> stop_recording(Database& db, voice::Voice& voice, std::string id) {
    return run_blocking<void>([&db, &voice, id = std::move(id)] { return stop_job(db, voice, id); });
}

Result<std::vector<media::Part>> recover_recording(Database& db, voice::Voice& voice, std::string id,
                                                   std::string folder, Recovery action) {
    return run_blocking<std::vector<media::Part>>([&db, &voice, id = std::move(id), folder = std::move(folder),
                                                   action] { return recover_job(db, voice, id, folder, action); });
}

}  // namespace velto::recording_commands
