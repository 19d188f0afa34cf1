#pragma once
// Small audio files for the audio-folder and import tests.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"  // write_file, tree

namespace velto::test {

// A RIFF PCM file: 16-bit mono at 16 kHz, so `samples` decode to exactly samples / 16 ms.
inline std::string wav_bytes(std::uint32_t samples) {
    auto u32 = [](std::string& s, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    auto u16 = [](std::string& s, std::uint16_t v) {
        s += static_cast<char>(v & 0xff);
        s += static_cast<char>(v >> 8);
    };
    const std::uint32_t data = samples * 2;
    std::string out = "RIFF";
    u32(out, 36 + data);
    out += "WAVEfmt ";
    u32(out, 16);
    u16(out, 1);
    u16(out, 1);
    u32(out, 16000);
    u32(out, 32000);
    u16(out, 2);
    u16(out, 16);
    out += "data";
    u32(out, data);
    for (std::uint32_t i = 0; i < samples; ++i) u16(out, static_cast<std::uint16_t>((i * 97) % 4000));
    return out;
}

inline std::filesystem::path audio_fixture(const std::string& name) {
    return std::filesystem::path(VELTO_SOURCE_DIR) / "tests/fixtures/audio" / name;
}

// chattr +i / -i: the one way to make a removal fail for root. False when the file system refuses.
inline bool set_immutable(const std::filesystem::path& path, bool on) {
    const std::string command = std::string("chattr ") + (on ? "+i '" : "-i '") + path.string() + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

}  // namespace velto::test
