#include "platform/sherpa.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace velto::platform::sherpa {

velto::Result<void> check_version() {
    static const bool ok = [] {
        const char* v = SherpaOnnxGetVersionStr();
        return v != nullptr && std::strcmp(v, VERSION) == 0;
    }();
    if (!ok) return velto::fail("sherpa-onnx library is not version 1.13.8");
    return {};
}

Resampler::Resampler(int in_rate, int out_rate) : in_rate_(in_rate), out_rate_(out_rate) {
    if (in_rate <= 0 || out_rate <= 0) return;
    const float cutoff = 0.495f * static_cast<float>(std::min(in_rate, out_rate));
    handle_ = SherpaOnnxCreateLinearResampler(in_rate, out_rate, cutoff, 6);
}

Resampler::~Resampler() {
    if (handle_) SherpaOnnxDestroyLinearResampler(handle_);
}

Resampler::Resampler(Resampler&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), in_rate_(other.in_rate_), out_rate_(other.out_rate_) {}

Resampler& Resampler::operator=(Resampler&& other) noexcept {
    if (this != &other) {
        if (handle_) SherpaOnnxDestroyLinearResampler(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        in_rate_ = other.in_rate_;
        out_rate_ = other.out_rate_;
    }
    return *this;
}

std::vector<float> Resampler::resample(std::span<const float> input, bool flush) {
    std::vector<float> out;
    if (!handle_) return out;
    // The library takes an int32 count; a larger block is fed in pieces, only the last one flushing.
    constexpr std::size_t max_block = std::numeric_limits<std::int32_t>::max() / 2;
    do {
        const std::size_t n = std::min(input.size(), max_block);
        const bool last = n == input.size();
        const SherpaOnnxResampleOut* r = SherpaOnnxLinearResamplerResample(
            handle_, input.data(), static_cast<std::int32_t>(n), (flush && last) ? 1 : 0);
        if (r) {
            if (r->samples && r->n > 0) out.insert(out.end(), r->samples, r->samples + r->n);
            SherpaOnnxLinearResamplerResampleFree(r);
        }
        input = input.subspan(n);
    } while (!input.empty());
    return out;
}

}  // namespace velto::platform::sherpa
