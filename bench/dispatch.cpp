// dispatch-roundtrip-harness: a trivial synchronous command through the dispatcher, against the
// same work done by hand (the body's one store and the written reply), to show what name
// lookup, argument parsing and the reply cost.
#include <cstdio>

#include "dispatch_roundtrip.hpp"
#include "voice/voice.hpp"

int main() {
    using namespace velto;
    bench::TempHost host;
    App app;
    app.host = &host;
    if (auto done = setup(app); !done) {
        std::fprintf(stderr, "setup failed: %s\n", done.error().c_str());
        return 1;
    }
    bench::harness_roundtrip_ns(app, 3);  // warm-up

    double ours = bench::harness_roundtrip_ns(app);
    std::vector<double> samples;
    for (int r = 0; r < 31; ++r) {
        auto start = std::chrono::steady_clock::now();
        int answered = 0;
        for (int i = 0; i < 2000; ++i) {
            app.voice->cancel.store(true, std::memory_order_relaxed);
            Reply reply = [&](Result<std::string> r) { answered += r.has_value(); };
            reply(std::string("null"));
        }
        auto elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        if (answered != 2000) return 1;
        samples.push_back(elapsed / 2000);
    }
    double direct = bench::median(samples);
    std::printf("dispatch-roundtrip-harness: %.0f ns vs %.0f ns (direct call) = %.1fx\n", ours, direct, ours / direct);
    return 0;
}
