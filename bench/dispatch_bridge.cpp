// dispatch-roundtrip: a trivial synchronous command (`cancel_audio`) called by the page through
// the real WebKit bridge (page-side script, script message with reply, envelope, promise), against
// the same command through velto::dispatch alone, both on the services of one setup.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "dispatch_roundtrip.hpp"
#include "platform/shell.hpp"

namespace {

// The script receives both as its `rounds` and `calls` arguments, and ROUNDS also sets the rounds
// on the harness side. 31 is odd, so the median is one real sample, the sixteenth after sorting.
constexpr int ROUNDS = 31, CALLS = 200;

// Each call is awaited before the next, so a sample is the mean of 200 full round trips in a row.
// performance.now() counts milliseconds, hence the 1e6: 4 ms for 200 calls gives 20000 ns a call.
// The first 50 calls are an untimed warm-up.
const char* const MEASURE = R"JS(
const shell = window.__VELTO_SHELL__;
for (let i = 0; i < 50; i++) await shell.invoke("cancel_audio", {});
const samples = [];
for (let r = 0; r < rounds; r++) {
  const start = performance.now();
  for (let i = 0; i < calls; i++) await shell.invoke("cancel_audio", {});
  samples.push((performance.now() - start) * 1e6 / calls);
}
return JSON.stringify(samples);
)JS";

std::filesystem::path root;

// _exit runs no destructors or exit handlers, so the output must be flushed and the temporary
// folder removed here first.
[[noreturn]] void finish(int status) {
    std::fflush(stdout);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    _exit(status);
}

void measured(GObject* view, GAsyncResult* result, gpointer data) {
    auto& window = *static_cast<velto::shell::Window*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!value) {
        std::fprintf(stderr, "dispatch-roundtrip: the page failed: %s\n", error ? error->message : "?");
        finish(1);
    }
    char* text = jsc_value_to_string(value);
    // With exceptions off, bad JSON gives a discarded value, which is not an array and so fails
    // the same check as an empty result.
    auto samples = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
    g_object_unref(value);
    if (!samples.is_array() || samples.empty()) {
        std::fprintf(stderr, "dispatch-roundtrip: no samples\n");
        finish(1);
    }
    double bridge = velto::bench::median(samples.get<std::vector<double>>());
    // This holds the main loop's thread until it is done, so the timeout set in main cannot fire
    // meanwhile. Both sides are per call, so 2000 calls here compare with 200 in the page.
    double harness = velto::bench::harness_roundtrip_ns(window.app(), ROUNDS, 2000);
    std::printf("dispatch-roundtrip: %.0f ns (real bridge) vs %.0f ns (dispatcher harness) = %.1fx\n", bridge, harness,
                bridge / harness);
    finish(0);
}

}  // namespace

int main() {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "dispatch-roundtrip: needs a display (run under scripts/headless)\n");
        return 1;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "velto-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    root = pattern;
    velto::shell::Window& window = velto::shell::open(root / "data", root / "cache");
    g_signal_connect(window.web_view(), "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                         // The signal fires for earlier stages of a load too.
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         GVariantDict arguments;
                         g_variant_dict_init(&arguments, nullptr);
                         g_variant_dict_insert(&arguments, "rounds", "i", ROUNDS);
                         g_variant_dict_insert(&arguments, "calls", "i", CALLS);
                         webkit_web_view_call_async_javascript_function(view, MEASURE, -1, g_variant_dict_end(&arguments),
                                                                        nullptr, nullptr, nullptr, measured, data);
                     }),
                     &window);
    g_timeout_add_seconds(120, [](gpointer) -> gboolean {
        std::fprintf(stderr, "dispatch-roundtrip: timed out\n");
        finish(1);
    }, nullptr);
    gtk_main();
    // Success leaves through `measured`, so a loop that returns here counts as a failure.
    finish(1);
}
