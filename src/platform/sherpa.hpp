#pragma once
// Our own declarations of the few sherpa-onnx C functions and structs we use, for exactly version 1.13.8 (the
// library ships no header). The nested config structs grow with every release, so another version shifts the
// later fields: the sizes are asserted here and the version is checked before any config is handed over.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "result.hpp"

extern "C" {

const char* SherpaOnnxGetVersionStr(void);

// Linear resampler.
struct SherpaOnnxLinearResampler;
struct SherpaOnnxResampleOut {
    const float* samples;
    std::int32_t n;
};
SherpaOnnxLinearResampler* SherpaOnnxCreateLinearResampler(std::int32_t samp_rate_in_hz, std::int32_t samp_rate_out_hz,
                                                           float filter_cutoff_hz, std::int32_t num_zeros);
void SherpaOnnxDestroyLinearResampler(const SherpaOnnxLinearResampler* p);
const SherpaOnnxResampleOut* SherpaOnnxLinearResamplerResample(SherpaOnnxLinearResampler* p, const float* input,
                                                               std::int32_t input_dim, std::int32_t flush);
void SherpaOnnxLinearResamplerResampleFree(const SherpaOnnxResampleOut* p);

}  // extern "C"

static_assert(sizeof(SherpaOnnxResampleOut) == 16);

namespace velto::platform::sherpa {

inline constexpr const char* VERSION = "1.13.8";

// The loaded library's version string, compared once: config structs may only be handed to 1.13.8.
velto::Result<void> check_version();

// The one rate conversion of the program: cut-off 0.495 x the lower rate, 6 zeros; fed block by block, flushed
// once at the end. Not thread-safe; movable, not copyable.
class Resampler {
public:
    Resampler(int in_rate, int out_rate);
    ~Resampler();
    Resampler(Resampler&& other) noexcept;
    Resampler& operator=(Resampler&& other) noexcept;
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // False when the library made no resampler (a rate <= 0, for one); resample() then gives nothing.
    bool valid() const { return handle_ != nullptr; }
    explicit operator bool() const { return valid(); }
    int in_rate() const { return in_rate_; }
    int out_rate() const { return out_rate_; }

    // The converted samples of this block; a null result of the library counts as no output. Call once with
    // flush = true (an empty block is fine) at the end to drain the filter's tail.
    std::vector<float> resample(std::span<const float> input, bool flush);

private:
    SherpaOnnxLinearResampler* handle_ = nullptr;
    int in_rate_ = 0;
    int out_rate_ = 0;
};

}  // namespace velto::platform::sherpa
