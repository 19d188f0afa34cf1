// The product's command table: one entry per command the page may call, in the order of the
// command interface. A new command is one entry here and its body in the commands/ module of its
// subject (see dispatch.hpp for the entry's form).
#include "dispatch.hpp"

#include "commands/articles.hpp"
#include "commands/audio.hpp"
#include "commands/playback.hpp"
#include "commands/recording.hpp"
#include "commands/settings.hpp"
#include "commands/sources.hpp"
#include "commands/speech.hpp"
#include "commands/stylebook.hpp"
#include "commands/versions.hpp"
#include "voice/voice.hpp"

namespace velto {

namespace {

// Raises the flag that transcribe and install_model hand to their long-running work. It does not
// call voice.enter(), because the job to be stopped holds that guard for its whole run. Success
// means only that the flag is set; the job may still be running when the page gets this answer.
Result<void> cancel_audio(voice::Voice& voice) {
    // Relaxed order is enough because no other data is published through the flag; the job has
    // only to see the value change at some point.
    voice.cancel.store(true, std::memory_order_relaxed);
    return {};
}

// The strings after the command name are the JSON argument keys, in the order of the function's
// parameters. App, Database and Voice parameters get no key, while a Channel does: transcribe(db,
// voice, id, progress) lists "id" and "progress". A swapped pair of keys with the same type would
// still compile. Names must be unique, since dispatch_in takes the first match and a second entry
// would not be reached. Bodies that use run_blocking belong under async.
const std::vector<command::Entry> TABLE = {
    sync<cancel_audio>("cancel_audio"),
    sync<article_commands::list_articles>("list_articles"),
    sync<article_commands::open_article>("open_article", "id"),
    sync<article_commands::create_article>("create_article"),
    sync<article_commands::save_article>("save_article", "id", "revision", "fields"),
    sync<article_commands::save_copy>("save_copy", "fields"),
    sync<article_commands::prepare_delete>("prepare_delete", "id", "revision"),
    sync<article_commands::delete_article>("delete_article", "preview"),
    sync<source_commands::list_sources>("list_sources", "id"),
    sync<source_commands::use_source>("use_source", "id", "sourceId", "revision"),
    async<recording_commands::start_recording>("start_recording", "id", "failed"),
    async<recording_commands::set_recording_paused>("set_recording_paused", "id", "paused"),
    async<recording_commands::stop_recording>("stop_recording", "id"),
    async<recording_commands::recover_recording>("recover_recording", "id", "folder", "action"),
    sync<version_commands::list_versions>("list_versions", "id"),
    sync<version_commands::restore_version>("restore_version", "id", "version", "revision"),
    sync<version_commands::apply_draft>("apply_draft", "id", "version"),
    sync<version_commands::prepare_draft>("prepare_draft", "id", "revision", "examples", "omitted"),
    async<version_commands::generate_draft>("generate_draft", "preview"),
    sync<audio_commands::list_audio>("list_audio", "id"),
    sync<audio_commands::cleanup_audio>("cleanup_audio"),
    async<audio_commands::import_audio>("import_audio", "id"),
    async<playback_commands::play_audio>("play_audio", "id", "partId", "progress"),
    async<speech_commands::transcribe>("transcribe", "id", "progress"),
    async<speech_commands::model_status>("model_status"),
    async<speech_commands::install_model>("install_model", "version", "progress"),
    async<speech_commands::remove_model>("remove_model", "version"),
    sync<stylebook_commands::style_library>("style_library"),
    sync<stylebook_commands::save_sample>("save_sample", "title", "body", "origin"),
    sync<stylebook_commands::remove_sample>("remove_sample", "id"),
    sync<stylebook_commands::save_preference>("save_preference", "preference"),
    sync<stylebook_commands::remove_preference>("remove_preference", "id", "revision"),
    sync<stylebook_commands::prepare_style>("prepare_style", "ids"),
    async<stylebook_commands::extract_style>("extract_style", "preview"),
    sync<settings_commands::read_settings>("read_settings"),
    async<settings_commands::save_settings>("save_settings", "baseUrl", "model", "apiKey"),
    async<settings_commands::test_connection>("test_connection"),
    async<settings_commands::export_markdown>("export_markdown", "id", "revision"),
};

}  // namespace

// The span points into TABLE, which is const and lives until the program ends, so callers may keep
// it. Do not call this while globals of other source files are being initialized, as the table may
// not be built yet.
std::span<const command::Entry> commands() { return TABLE; }

}  // namespace velto
