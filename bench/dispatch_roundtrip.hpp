#pragma once
// Round trip of one trivial synchronous command (`cancel_audio`) through velto::dispatch on
// services made by velto::setup in a temporary directory: arguments parsed, the entry found,
// the body run, the result written and the reply called. Shared by the benchmarks that compare
// other transports with it.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "dispatch.hpp"
#include "host.hpp"
#include "lib.hpp"

namespace velto::bench {

class TempHost : public Host {
public:
    TempHost() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velto-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        root = pattern;
    }
    ~TempHost() override {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    Result<std::filesystem::path> data_dir() override { return root / "data"; }
    Result<std::filesystem::path> cache_dir() override { return root / "cache"; }
    std::optional<std::filesystem::path> open_file(const std::string&, const FileFilter&) override { return {}; }
    std::optional<std::filesystem::path> save_file(const std::string&, const std::string&, const FileFilter&) override {
        return {};
    }
    bool confirm(const std::string&, const std::string&, const std::string&) override { return false; }
    std::shared_ptr<Channel> channel(std::int64_t) override { return nullptr; }

    std::filesystem::path root;
};

inline double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// Median nanoseconds of one round trip, over `rounds` rounds of `calls` calls each.
inline double harness_roundtrip_ns(App& app, int rounds = 31, int calls = 2000) {
    std::vector<double> samples;
    for (int r = 0; r < rounds; ++r) {
        int answered = 0;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i)
            dispatch(app, "cancel_audio", "{}", [&](Result<std::string> reply) { answered += reply.has_value(); });
        auto elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        if (answered != calls) throw std::runtime_error("cancel_audio did not answer");
        samples.push_back(elapsed / calls);
    }
    return median(samples);
}

}  // namespace velto::bench
