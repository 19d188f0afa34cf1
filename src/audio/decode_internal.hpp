#pragma once
// What the decoder's files share (src/audio/decode*.cpp): its one refusal, the byte readers, the rate every road
// delivers, and the two roads decode() chooses between. Nothing outside the decoder includes it.
#include <cstdint>
#include <expected>
#include <string>

#include "audio/decode.hpp"

namespace velto::audio::decode {

inline std::unexpected<std::string> refuse() { return fail(std::string(UNDECODABLE)); }

inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
inline std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}
inline std::uint64_t le64(const std::uint8_t* p) { return le32(p) | (std::uint64_t{le32(p + 4)} << 32); }

inline constexpr int OPUS_RATE = 16000;

// Ogg Opus through our page reader and libopus (decode_opus.cpp).
Result<std::uint64_t> decode_ogg(Source& source, const Sink& sink);
// Everything else through FFmpeg (decode_ffmpeg.cpp).
Result<std::uint64_t> decode_general(Source& source, const Sink& sink);

}  // namespace velto::audio::decode
