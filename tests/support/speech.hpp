#pragma once
// Shared by the speech tests: the fixtures, a model folder with the tiny transducer and the real Silero detector,
// inputs made from samples, and a progress channel that records what it is sent.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio.hpp"
#include "host.hpp"

namespace velto::test::speech {

inline std::filesystem::path fixtures() { return std::filesystem::path(VELTO_SOURCE_DIR) / "tests/fixtures/speech"; }
inline std::filesystem::path silero() { return std::filesystem::path(VELTO_DEPS_DIR) / "silero/silero_vad.onnx"; }

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// A 16 kHz mono 16-bit WAV with a plain 44-byte header, as the fixtures are written.
inline std::vector<float> read_wav16(const std::filesystem::path& p) {
    const auto b = read_bytes(p);
    std::vector<float> x;
    for (std::size_t i = 44; i + 1 < b.size(); i += 2)
        x.push_back(static_cast<float>(static_cast<std::int16_t>(b[i] | b[i + 1] << 8)) / 32768.0f);
    return x;
}

// Writes 16 kHz mono 16-bit PCM.
inline void write_wav16(const std::filesystem::path& p, const std::vector<float>& x) {
    auto le = [](std::string& out, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    std::string out = "RIFF";
    le(out, static_cast<std::uint32_t>(36 + 2 * x.size()), 4);
    out += "WAVEfmt ";
    le(out, 16, 4), le(out, 1, 2), le(out, 1, 2), le(out, 16000, 4), le(out, 32000, 4), le(out, 2, 2), le(out, 16, 2);
    out += "data";
    le(out, static_cast<std::uint32_t>(2 * x.size()), 4);
    for (float v : x) le(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(v * 32768.0f)), 2);
    std::ofstream(p, std::ios::binary) << out;
}

// The tiny transducer and the Silero detector under `dir`; `tokens` replaces the token table when given.
inline void make_model_dir(const std::filesystem::path& dir, const std::string& tokens = "") {
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    for (const auto& e : fs::directory_iterator(fixtures() / "tiny"))
        fs::copy_file(e.path(), dir / e.path().filename());
    fs::copy_file(silero(), dir / "silero_vad.onnx");
    if (!tokens.empty()) {
        fs::remove(dir / "tokens.txt");
        std::ofstream(dir / "tokens.txt", std::ios::binary) << tokens;
    }
}

// An input handing the samples over in blocks of `block`.
inline audio::Input samples_input(std::vector<float> samples, std::size_t block = 4000) {
    return [samples = std::move(samples), block]() -> Result<audio::Decoding> {
        return audio::Decoding([&samples, block](const audio::Sink& sink) -> Result<std::uint64_t> {
            for (std::size_t at = 0; at < samples.size(); at += block) {
                auto r = sink(std::span(samples).subspan(at, std::min(block, samples.size() - at)));
                if (!r) return std::unexpected(r.error());
            }
            return samples.size();
        });
    };
}

class RecordingChannel : public Channel {
public:
    bool send(std::string json) override {
        sent.push_back(std::stoll(json));
        return accept;
    }
    std::vector<std::int64_t> sent;
    bool accept = true;
};

}  // namespace velto::test::speech
