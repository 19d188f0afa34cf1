#pragma once
// The live recording session kept in the voice service's slot.
#include <string>
#include <utility>

#include "recorder/recorder.hpp"
#include "voice/voice.hpp"

namespace velto::voice::recording {

struct Session {
    std::string article;
    std::string folder;  // the recording folder's id
    recorder::Recorder recorder;
    Guard lock;  // the audio-task guard, held for as long as the recording runs

    Session(std::string article_id, std::string folder_id, recorder::Recorder running, Guard guard)
        : article(std::move(article_id)),
          folder(std::move(folder_id)),
          recorder(std::move(running)),
          lock(std::move(guard)) {}
    Session(Session&&) noexcept = default;
    Session& operator=(Session&&) noexcept = default;
    // Members go in reverse order, which would close the guard first: stop the recorder (and wait
    // for its thread and files) before the guard is released.
    ~Session() { auto stopping = std::move(recorder); }
};

}  // namespace velto::voice::recording
