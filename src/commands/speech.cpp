/*
 * Turns an article's audio into a stored transcript, and reports, installs or removes the speech
 * model, each inside a blocking job. Transcription, installation and removal first take the guard
 * from voice.enter() and keep it until the job returns. The jobs call current_setup() while they
 * run, not when they are queued, so a setup put in place by a ScopedSetup counts if it is there at
 * that moment.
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
// Null stands for the product setup; otherwise this points at the setup_ member of a ScopedSetup,
// which owns it.
std::atomic<const models::Setup*> installed_setup{nullptr};

Result<nlohmann::ordered_json> status_of(const std::filesystem::path& models_dir, const models::Package& catalog) {
    auto version = models::installed(models_dir, catalog);
    if (!version) return fail(version.error());
    return catalog.status(*version).serialize();
}

Result<std::string> transcribe_job(Database& db, voice::Voice& voice, const std::string& id, Channel& progress) {
    auto entered = voice.enter();
    if (!entered) return fail(entered.error());
    const voice::Guard guard(std::move(*entered));

    auto parts = with_store(db, [&](store::Store& s) { return media::parts(s, id); });
    if (!parts) return fail(parts.error());
    auto files = media::part_files(*parts, voice.audio, id);
    if (!files) return fail(files.error());
    // Without a model that message comes first, also for an article without audio.
    auto model = models::active(voice.models, *current_setup().catalog);
    if (!model) return fail(model.error());
    if (files->empty()) return fail(std::string(NO_AUDIO));

    auto segments = audio::transcribe(model->second, *files, progress, voice.cancel);
    if (!segments) return fail(segments.error());
    // Both halves of the pair come from one lookup: model->second is what the recognition ran on,
    // and model->first is stored with the segments, so the transcript names the model that made
    // it.
    return with_store(db, [&](store::Store& s) { return media::add_transcript(s, id, model->first, *segments); });
}

}  // namespace

const models::Setup& current_setup() {
    const auto* replaced = installed_setup.load();
    return replaced ? *replaced : product_setup();
}

// setup_ must stay declared before previous_: members are built in that order, so the exchange
// publishes a finished setup. Scopes must end in reverse order. With A, then B inside it, B's end
// puts A's setup back and A's end puts null back; ending A first would leave B restoring a pointer
// to a destroyed object.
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
            auto entered = voice.enter();
            if (!entered) return fail(entered.error());
            const voice::Guard guard(std::move(*entered));
            auto status = models::install(voice.models, version, *progress, voice.cancel, current_setup());
            if (!status) return fail(status.error());
            return status->serialize();
        });
}

Result<nlohmann::ordered_json> remove_model(voice::Voice& voice, std::string version) {
    return run_blocking<nlohmann::ordered_json>([&voice, version = std::move(version)]() -> Result<nlohmann::ordered_json> {
        auto entered = voice.enter();
        if (!entered) return fail(entered.error());
        const voice::Guard guard(std::move(*entered));
        const auto& catalog = *current_setup().catalog;
        auto removed = models::remove(voice.models, version, catalog);
        if (!removed) return fail(removed.error());
        // Read while the guard is still held and with the catalog the removal used, so the answer
        // shows the state after it. An error from here does not mean that the removal failed.
        return status_of(voice.models, catalog);
    });
}

}  // namespace velto::speech_commands
