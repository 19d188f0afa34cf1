// bridge-roundtrip: a trivial synchronous command (`cancel_audio`) called by the product's page
// through our bridge (page-side script, script message with reply, call decoding, dispatcher,
// envelope, promise), against a bare WebKit script-message handler in the same view that answers
// the same envelope to the same JSON message. Short rounds of both alternate, in turn first, so
// that the load of a shared machine falls on both alike; the ratio is the median of the ratios
// of neighbouring rounds.
#include "page_bench.hpp"

namespace {

constexpr int ROUNDS = 25, CALLS = 500;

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
    auto round = [&](const char* which) {
        return std::stod(bench.js(MEASURE, {{"which", which}, {"count", std::to_string(CALLS)}}));
    };
    std::vector<double> ours, bare, ratios;
    for (int r = 0; r < ROUNDS; ++r) {
        double a = 0, b = 0;
        if (r % 2 == 0) {
            a = round("ours");
            b = round("bare");
        } else {
            b = round("bare");
            a = round("ours");
        }
        ours.push_back(a);
        bare.push_back(b);
        ratios.push_back(a / b);
    }
    std::printf("bridge-roundtrip: %.0f ns (our bridge, %d calls) vs %.0f ns (bare message handler) = %.2fx\n",
                velto::bench::median(ours), ROUNDS * CALLS, velto::bench::median(bare), velto::bench::median(ratios));
    bench.finish(0);
}
