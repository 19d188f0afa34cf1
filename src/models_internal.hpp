#pragma once
// What the files of the speech-model module share (src/models*.cpp): its two common refusals, new files, and the
// download that the installation runs. Nothing outside the module includes it.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "models.hpp"

namespace velto::models {

inline std::unexpected<std::string> io_failed() { return fail(std::string(IO_FAILED)); }
inline std::unexpected<std::string> verify_failed() { return fail(std::string(VERIFY_FAILED)); }

// A new file for reading and writing (0666 before the mask); an existing one is a failure.
Result<platform::fs::Fd> create_new(const std::filesystem::path& path);

struct Progress {
    Channel& channel;
    std::atomic<bool>& cancel;
    std::uint64_t running = 0;
    std::uint64_t last_sent = 0;
    std::uint64_t expected = 0;  // catalog sizes of the downloads so far, this one included

    void advance(std::uint64_t n) {
        running += n;
        if (running - last_sent >= PROGRESS_STEP || running == expected) {
            last_sent = running;
            if (!channel.send(std::to_string(running))) cancel.store(true, std::memory_order_relaxed);
        }
    }
};

// Downloads one file of the package into the staging folder and checks its size and digest.
Result<void> fetch(const Endpoint& endpoint, const ModelFile& file, const std::filesystem::path& staging,
                   Progress& progress);

}  // namespace velto::models
