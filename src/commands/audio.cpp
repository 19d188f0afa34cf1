#include "commands/audio.hpp"

#include <optional>

#include "commands/articles.hpp"
#include "platform/fs.hpp"
#include "store/articles.hpp"

namespace velto::audio_commands {

namespace media = store::media;

Result<std::vector<media::Part>> list_audio(Database& db, std::string id) {
    return with_store(db, [&](store::Store& s) { return media::parts(s, id); });
}

Result<void> cleanup_audio(Database& db, voice::Voice& voice) {
    auto pending = VELTO_TRY(with_store(db, [](store::Store& s) { return media::cleanup_pending(s); }));
    if (!pending) return {};
    // The guard is taken with the database unlocked: lock order is file locks first.
    return with_guard_and_store(db, voice, [&](store::Store& s) { return media::cleanup_audio(s, voice.audio); });
}

namespace {

Result<bool> import_job(Host& host, Database& db, voice::Voice& voice, const std::string& id) {
    const voice::Guard guard = VELTO_TRY(voice.enter());

    // Only that the article exists; no dialog for one that does not.
    VELTO_TRY(with_store(db, [&](store::Store& s) { return store::articles::load(s, id); }));

    FileFilter filter{std::string(IMPORT_FILTER), {}};
    for (std::string_view ext : media::IMPORT_EXTENSIONS) filter.extensions.emplace_back(ext);
    const auto chosen = host.open_file(std::string(IMPORT_TITLE), filter);
    if (!chosen) return false;
    // The shell answers an empty path for a choice that is no local file.
    if (chosen->empty() || !chosen->is_absolute()) return fail(std::string(NOT_LOCAL));

    auto part = VELTO_TRY(media::import(voice.audio, id, *chosen));
    const auto folder = VELTO_TRY(media::session(voice.audio, id, part.folder));

    auto lock = db.lock();
    if (!lock) {
        if (!platform::fs::remove_tree(folder)) return fail(std::string(ATTACH_NOT_CLEANED));
        return fail(lock.error());
    }
    auto attached = media::attach(**lock, id, {part});
    if (attached) return true;
    // Removed while still locked, so no reader sees a folder without its row half gone.
    if (!platform::fs::remove_tree(folder)) return fail(std::string(ATTACH_NOT_CLEANED));
    return fail(attached.error());
}

}  // namespace

Result<bool> import_audio(App& app, Database& db, voice::Voice& voice, std::string id) {
    Host* host = app.host;
    return run_blocking<bool>([host, &db, &voice, id = std::move(id)]() -> Result<bool> {
        if (!host) return fail(std::string(NO_DIALOG));
        return import_job(*host, db, voice, id);
    });
}

}  // namespace velto::audio_commands
