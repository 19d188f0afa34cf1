#pragma once
// Playing one audio file of an article: one of its parts, or a piece of its interrupted recording as the recovery
// preview lists it.
#include <memory>
#include <string>
#include <string_view>

#include "host.hpp"
#include "lib.hpp"
#include "result.hpp"
#include "voice/voice.hpp"

namespace velto::playback_commands {

inline constexpr std::string_view NO_RECORDING = "录音不存在。";

// Holds the audio-task guard for the whole playback. Success also when cancelled or when the page stopped taking
// progress. The database is locked only to read the article's parts and its pending recording; a piece of an
// interrupted recording is salvaged with the database unlocked.
Result<void> play_audio(Database& db, voice::Voice& voice, std::string id, std::string part_id,
                        std::shared_ptr<Channel> progress);

}  // namespace velto::playback_commands
