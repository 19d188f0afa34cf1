// Fuzz entry for the audio decoder: any bytes must give a count or one of the decoder's messages, with no crash,
// leak or undefined behaviour under the sanitizers. Built by CMake (fuzz_decode) with g++ and libFuzzer's engine.
//
// g++ instruments with -fsanitize-coverage=trace-pc only, which libFuzzer no longer reads itself; the hook below
// turns each instrumented edge of the decoder into a counter in the section libFuzzer scans for extra coverage.
// This file is compiled without that instrumentation.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/decode.hpp"
#include "ogg_mutator.hpp"
#include "platform/lazy.hpp"

__attribute__((section("__libfuzzer_extra_counters"))) std::uint8_t velto_edge_counters[1 << 16];

extern "C" void __sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    ++velto_edge_counters[(pc ^ (pc >> 16)) & 0xFFFF];
}

// Without FFmpeg or libopus every input is refused before its decoder, and without the speech toolkit (its
// resampler) before the first packet reaches the decoder: the run would end clean having tested nothing.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    using velto::platform::lazy::Lib;
    const struct {
        Lib lib;
        const char* name;
    } needed[] = {{Lib::ffmpeg, "FFmpeg"}, {Lib::opus, "libopus"}, {Lib::sherpa, "the speech toolkit"}};
    for (const auto& n : needed) {
        if (auto opened = velto::platform::lazy::open(n.lib); !opened) {
            std::fprintf(stderr, "fuzz_decode: %s cannot be loaded, so no input would reach the decoder: %s\n", n.name,
                         opened.error().c_str());
            std::exit(1);
        }
    }
    return 0;
}

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

// Ogg inputs are mostly mutated page-wise with valid checksums and numbers; a quarter of the time, and for every
// other input, byte-wise as libFuzzer does, which the page checks must refuse.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed) {
    if (size >= 4 && std::memcmp(data, "OggS", 4) == 0 && seed % 4 != 0) {
        auto out = velto::fuzz::mutate_ogg(data, size, max_size, seed, LLVMFuzzerMutate);
        if (out && !out->empty()) {
            std::memcpy(data, out->data(), out->size());
            return out->size();
        }
    }
    return LLVMFuzzerMutate(data, size, max_size);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto result = velto::audio::decode::decode(velto::audio::decode::view_source({data, size}),
                                               [](std::span<const float> block) -> velto::Result<void> {
                                                   if (block.empty()) __builtin_trap();
                                                   for (float x : block)
                                                       if (!(x == x) || x - x != 0.0f) __builtin_trap();
                                                   return {};
                                               });
    if (result
            ? *result == 0
            : result.error() != velto::audio::decode::UNDECODABLE && result.error() != velto::audio::decode::M4A_EDITED)
        __builtin_trap();
    return 0;
}
