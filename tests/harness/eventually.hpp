#pragma once
// Waiting for what another thread does, without a fixed sleep.
#include <chrono>
#include <thread>

namespace velto::testing {

// Polls `until` every millisecond up to `limit`; whether it came true (checked once more at the end).
template <class Until>
bool eventually(Until until, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!until()) {
        if (std::chrono::steady_clock::now() > deadline) return until();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace velto::testing
