#pragma once
// The speech commands: an article's audio transcribed into a new source text, and the speech model's status,
// installation and removal. Each runs as one job holding the audio-task guard, except the status, which takes no
// lock and answers while another audio task runs.
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host.hpp"
#include "lib.hpp"
#include "models.hpp"
#include "result.hpp"
#include "voice/voice.hpp"

namespace velto::speech_commands {

inline constexpr std::string_view NO_AUDIO = "请先导入音频或完成录音。";

// The id of the new source entry; the article's current source stays as it was (the page chooses). The database
// is locked only around the two store steps, never during recognition.
Result<std::string> transcribe(Database& db, voice::Voice& voice, std::string id, std::shared_ptr<Channel> progress);
Result<nlohmann::ordered_json> model_status(voice::Voice& voice);
Result<nlohmann::ordered_json> install_model(voice::Voice& voice, std::string version,
                                             std::shared_ptr<Channel> progress);
Result<nlohmann::ordered_json> remove_model(voice::Voice& voice, std::string version);

// What the commands verify against and install from: the built-in catalog and release host, unless a test has put
// another in place for as long as a ScopedSetup lives. Not thread-safe against running commands.
const models::Setup& current_setup();
class ScopedSetup {
public:
    explicit ScopedSetup(models::Setup replacement);
    ~ScopedSetup();
    ScopedSetup(const ScopedSetup&) = delete;
    ScopedSetup& operator=(const ScopedSetup&) = delete;

private:
    models::Setup setup_;
    const models::Setup* previous_;
};

}  // namespace velto::speech_commands
