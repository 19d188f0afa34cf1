#include "commands/playback.hpp"

#include <filesystem>
#include <utility>

#include "audio/playback.hpp"
#include "dispatch.hpp"
#include "recorder/files.hpp"
#include "store/media.hpp"

namespace velto::playback_commands {

namespace media = store::media;

namespace {

// The file of piece `part_id` of the article's pending recording, numbered as the recovery preview numbers them.
// Salvaging reads and writes up to half an hour of audio, so only the pending folder is read under the database
// lock; the audio-task guard the caller holds keeps every other audio task out of the folder.
Result<std::filesystem::path> preview_file(Database& db, voice::Voice& voice, const std::string& id,
                                           const std::string& part_id) {
    auto pending = VELTO_TRY(with_store(db, [&](store::Store& s) { return media::pending_folder(s, id); }));
    if (!pending) return fail(std::string(NO_RECORDING));
    auto dir = VELTO_TRY(media::session(voice.audio, id, *pending));
    auto files = VELTO_TRY(recorder::files::recover(dir));
    for (std::size_t i = 0; i < files.size(); ++i)
        if (part_id == *pending + "-" + std::to_string(i)) return (files)[i];
    return fail(std::string(NO_RECORDING));
}

Result<void> play_job(Database& db, voice::Voice& voice, const std::string& id, const std::string& part_id,
                      Channel& progress) {
    const voice::Guard guard = VELTO_TRY(voice.enter());  // also clears a cancel left from an earlier task

    auto parts = VELTO_TRY(with_store(db, [&](store::Store& s) { return media::parts(s, id); }));
    Result<std::filesystem::path> file = fail(std::string(NO_RECORDING));
    if (auto part = media::find_part(std::move(parts), part_id))
        file = part->file(voice.audio, id);
    else
        file = preview_file(db, voice, id, part_id);
    return audio::playback::play(VELTO_TRY(file), voice.cancel, progress);
}

}  // namespace

Result<void> play_audio(Database& db, voice::Voice& voice, std::string id, std::string part_id,
                        std::shared_ptr<Channel> progress) {
    return run_blocking<void>([&db, &voice, id = std::move(id), part_id = std::move(part_id),
                               progress = std::move(progress)] { return play_job(db, voice, id, part_id, *progress); });
}

}  // namespace velto::playback_commands
