// Fuzz entry for the audio decoder: any bytes must give a count or one of the decoder's messages, with no crash,
// leak or undefined behaviour under the sanitizers. Built by scripts/fuzz-decode with g++ and libFuzzer's engine.
//
// g++ instruments with -fsanitize-coverage=trace-pc only, which libFuzzer no longer reads itself; the hook below
// turns each instrumented edge of the decoder into a counter in the section libFuzzer scans for extra coverage.
// This file is compiled without that instrumentation.
#include <cstddef>
#include <cstdint>

#include "audio/decode.hpp"

__attribute__((section("__libfuzzer_extra_counters"))) std::uint8_t velto_edge_counters[1 << 16];

extern "C" void __sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    ++velto_edge_counters[(pc ^ (pc >> 16)) & 0xFFFF];
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto result = velto::audio::decode::decode(velto::audio::decode::view_source({data, size}),
                                               [](std::span<const float> block) -> velto::Result<void> {
                                                   if (block.empty()) __builtin_trap();
                                                   for (float x : block)
                                                       if (!(x == x) || x - x != 0.0f) __builtin_trap();
                                                   return {};
                                               });
    if (result ? *result == 0
               : result.error() != velto::audio::decode::UNDECODABLE &&
                     result.error() != velto::audio::decode::M4A_EDITED)
        __builtin_trap();
    return 0;
}
