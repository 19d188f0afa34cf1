#pragma once
// The writer of one recording: mono samples at the microphone's rate become numbered Ogg Opus
// parts (48 kHz, 64 kbit/s, 20 ms frames, serial 1, one page a second, 30 minutes a part) in the
// recording folder. A part is written as "record-N.ogg.part", synced once a second and renamed to
// "record-N.ogg" when finished, so a crash leaves finished parts and at most one ".part".
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/sherpa.hpp"
#include "result.hpp"

namespace velto::recorder::files {

inline constexpr std::uint32_t kRate = 48000;
inline constexpr std::uint32_t kFrame = 960;               // 20 ms
inline constexpr std::uint64_t kPartSamples = 86'400'000;  // 30 minutes at 48 kHz
inline constexpr std::uint32_t kPageSamples = kRate;       // a page ends every second

class PartWriter;

class Recording {
public:
    // `dir` is created when missing; it must not hold record-1 yet. `input_rate` in Hz.
    static Result<Recording> create(const std::filesystem::path& dir, std::uint32_t input_rate);

    Result<void> write(std::span<const float> samples);
    // Finishes the open part; the finished parts (final names) in part order.
    Result<std::vector<std::filesystem::path>> finish() &&;

    // Dropping without finish() leaves the open part as it is on disk, as ".part", without the
    // packets of its unended page.
    Recording(Recording&&) noexcept;
    Recording& operator=(Recording&&) noexcept;
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;
    ~Recording();

private:
    explicit Recording(std::filesystem::path dir);
    Result<void> append(std::span<const float> samples);

    std::filesystem::path dir_;
    std::optional<platform::sherpa::Resampler> resampler_;
    std::unique_ptr<PartWriter> current_;
    std::vector<std::filesystem::path> parts_;
};

// ---- recovery of an interrupted recording ----
//
// Called with the audio-task guard held, so no recorder writes into the folder meanwhile. Never
// changes or removes an existing file: a ".part" stays beside its salvaged copy.

enum class Salvage { Salvaged, NothingUsable };

// The finished parts record-1.ogg, record-2.ogg, ... of `dir` in order, up to the first missing
// number; an unfinished record-N.ogg.part there is first salvaged into record-N.ogg.
Result<std::vector<std::filesystem::path>> recover(const std::filesystem::path& dir);
// Copies the complete pages of `part` into `final_path` (created through an owner-only temporary
// file in `dir`, never replacing anything), ending the stream at the last complete page.
Result<Salvage> salvage(const std::filesystem::path& dir, const std::filesystem::path& part,
                        const std::filesystem::path& final_path);

// Syncs the folder that holds `file`.
Result<void> sync_dir(const std::filesystem::path& file);
// The message for a failed file operation with this errno value.
std::string io_message(int err);

}  // namespace velto::recorder::files
