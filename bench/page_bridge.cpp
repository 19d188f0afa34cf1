// bridge-roundtrip: a trivial synchronous command (`cancel_audio`) called by the product's page
// through our bridge (page-side script, script message with reply, call decoding, dispatcher,
// envelope, promise), against a bare WebKit script-message handler in the same view that answers
// the same envelope to the same JSON message. Rounds of both alternate.
#include "page_bench.hpp"

namespace {

constexpr int ROUNDS = 9, CALLS = 1000;

// Per call in nanoseconds, one value per round of `calls` sequential calls; `which` picks the side.
const char* const MEASURE = R"JS(
const shell = window.__VELTO_SHELL__, bare = window.webkit.messageHandlers.bench;
const calls = Number(count);
const ours = async () => { for (let i = 0; i < calls; i++) await shell.invoke("cancel_audio", {}); };
const plain = async () => {
  for (let i = 0; i < calls; i++) {
    const envelope = JSON.parse(await bare.postMessage(JSON.stringify(["cancel_audio", JSON.stringify({}), []])));
    if (envelope.ok !== true) throw new Error("bare handler");
  }
};
const run = which === "ours" ? ours : plain;
await run();  // warm
const start = performance.now();
await run();
return String((performance.now() - start) * 1e6 / calls);
)JS";

}  // namespace

int main() {
    velto::bench::PageBench bench("bridge-roundtrip");
    std::vector<double> ours, bare;
    for (int r = 0; r < ROUNDS; ++r) {
        ours.push_back(std::stod(bench.js(MEASURE, {{"which", "ours"}, {"count", std::to_string(CALLS)}})));
        bare.push_back(std::stod(bench.js(MEASURE, {{"which", "bare"}, {"count", std::to_string(CALLS)}})));
    }
    double a = velto::bench::median(ours), b = velto::bench::median(bare);
    std::printf("bridge-roundtrip: %.0f ns (our bridge, %d calls) vs %.0f ns (bare message handler) = %.2fx\n", a,
                ROUNDS * CALLS, b, a / b);
    bench.finish(0);
}
