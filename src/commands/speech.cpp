/*
 * Runs speech recognition and model upkeep as blocking jobs. Transcription reads the article's
 * parts, resolves their files, finds the active model, recognises the audio and stores the
 * segments, stopping at the first step that fails. Every job takes its catalog or setup from
 * current_setup(), which reads one atomic pointer that ScopedSetup swaps.
 */
#include "commands/speech.hpp"

#include <atomic>
#include <utility>

#include "audio/audio.hpp"
#include "dispatch.hpp"
#include "store/media.hpp"

namespace velto::speech_commands {

namespace media = store::media;

namespace {

// Made at first use: a copy made with the other globals could copy the release host before it exists.
const models::Setup& product_setup() {
    static const models::Setup setup{};
    return setup;
}
// Null selects the built-in setup; otherwise it points at the setup_ member of a ScopedSetup,
// which owns the object.
std::atomic<const models::Setup*> installed_setup{nullptr};

Result<nlohmann::ordered_json> status_of(const std::filesystem::path& models_dir, const models::Package& catalog) {
    auto version = VELTO_TRY(models::installed(models_dir, catalog));
    return catalog.status(version).serialize();
}

Result<std::string> transcribe_job(Database& db, voice::Voice& voice, const std::string& id, Channel& progress) {
    const voice::Guard guard = VELTO_TRY(voice.enter());

    auto parts = VELTO_TRY(with_store(db, [&](store::Store& s) { return media::parts(s, id); }));
    auto files = VELTO_TRY(media::part_files(parts, voice.audio, id));
    // Without a model that message comes first, also for an article without audio.
    auto model = VELTO_TRY(models::active(voice.models, *current_setup().catalog));
    if (files.empty()) return fail(std::string(NO_AUDIO));

    auto segments = VELTO_TRY(audio::transcribe(model.second, files, progress, voice.cancel));
    // This is a second, separate hold of the database: the article can have changed since its
    // parts were read above, so don't assume that add_transcript sees the same state.
    return with_store(db, [&](store::Store& s) { return media::add_transcript(s, id, model.first, segments); });
}

}  // namespace

// Gives out a reference, not a copy, and the jobs keep using it while they run, so a ScopedSetup
// has to outlive the jobs started under it.
const models::Setup& current_setup() {
    const auto* replaced = installed_setup.load();
    return replaced ? *replaced : product_setup();
}

// setup_ is declared before previous_, so it is complete before the exchange publishes its
// address. Scopes nest: if B is made inside A, B remembers A's setup and puts it back at its end,
// so they must end in reverse order of creation.
ScopedSetup::ScopedSetup(models::Setup replacement)
    : setup_(std::move(replacement)), previous_(installed_setup.exchange(&setup_)) {}
ScopedSetup::~ScopedSetup() { installed_setup.store(previous_); }

Result<std::string> transcribe(Database& db, voice::Voice& voice, std::string id, std::shared_ptr<Channel> progress) {
    return run_blocking<std::string>([&db, &voice, id = std::move(id), progress = std::move(progress)] {
        return transcribe_job(db, voice, id, *progress);
    });
}

Result<nlohmann::ordered_json> model_status(voice::Voice& voice) {
    return run_blocking<nlohmann::ordered_json>([&voice] {
        // No guard and no model lock: the answer may come while an installation runs, and shows the state before it.
        return status_of(voice.models, *current_setup().catalog);
    });
}

Result<nlohmann::ordered_json> install_model(voice::Voice& voice, std::string version,
                                             std::shared_ptr<Channel> progress) {
    return run_blocking<nlohmann::ordered_json>(
        [&voice, version = std::move(version), progress = std::move(progress)]() -> Result<nlohmann::ordered_json> {
            const voice::Guard guard = VELTO_TRY(voice.enter());
            auto status = VELTO_TRY(models::install(voice.models, version, *progress, voice.cancel, current_setup()));
            return status.serialize();
        });
}

Result<nlohmann::ordered_json> remove_model(voice::Voice& voice, std::string version) {
    return run_blocking<nlohmann::ordered_json>(
        [&voice, version = std::move(version)]() -> Result<nlohmann::ordered_json> {
            const voice::Guard guard = VELTO_TRY(voice.enter());
            const auto& catalog = *current_setup().catalog;
            // A failed removal returns here. After a successful one the status is worked out anew
            // under the same guard, so no other guarded job can change the models in between.
            VELTO_TRY_VOID(models::remove(voice.models, version, catalog));
            return status_of(voice.models, catalog);
        });
}

}  // namespace velto::speech_commands
