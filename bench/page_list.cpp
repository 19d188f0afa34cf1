// page-list-10k: from the list_articles answer to the painted article list with 10,000 articles
// in the product's page, against a plain page that renders the same 10,000 titles as buttons from
// the same answer, both in the real web view. The list counts as painted in the frame whose
// animation-frame callback first finds the first and the last title in the page; the time is
// taken once a message posted from that callback arrives, after the frame.
#include "page_bench.hpp"

#include <cinttypes>

namespace {

constexpr int ARTICLES = 10'000, LOADS = 7;

std::string title(int i) {
    char text[64];
    std::snprintf(text, sizeof text, "第 %05d 篇 · 语音笔记整理", i);
    return text;
}

// Hands the time of the answer and of the painted list to window.__list.
const char* const WATCH = R"JS(
window.__watchList = (first, last, answered) => {
  const check = () => {
    const text = document.body ? document.body.textContent : "";
    if (!text.includes(first) || !text.includes(last)) return requestAnimationFrame(check);
    const channel = new MessageChannel();
    channel.port1.onmessage = () => { window.__list = performance.now() - answered; };
    channel.port2.postMessage(null);
  };
  requestAnimationFrame(check);
};
)JS";

// At document start of every page, after the page-side interface: notes when the page's first
// list_articles call is answered. The product's script keeps the handler object and calls its
// postMessage, which this wraps.
const char* const HOOK = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers.velto;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  let seen = false;
  handler.postMessage = (text) => {
    const reply = post(text);
    if (!seen && typeof text === "string" && text.startsWith('["list_articles"')) {
      seen = true;
      reply.then(() => window.__watchList(window.__first, window.__last, performance.now()));
    }
    return reply;
  };
})();)JS";

// The titles as a column of buttons, nothing else.
std::string plain_page() {
    return "<!doctype html><meta charset=utf-8><body><div id=list></div>";
}

const char* const RENDER_PLAIN = R"JS(
const reply = await window.webkit.messageHandlers.bench.postMessage(JSON.stringify(["list_articles", "{}", []]));
const answered = performance.now();
window.__watchList(first, last, answered);
const articles = JSON.parse(reply).value;
const buttons = document.createDocumentFragment();
for (const article of articles) {
  const button = document.createElement("button");
  button.textContent = article.title || "未命名文章";
  buttons.append(button);
}
document.getElementById("list").append(buttons);
return "";
)JS";

const char* const RESULT = R"JS(
const deadline = Date.now() + 60000;
while (window.__list === undefined && Date.now() < deadline) await new Promise((r) => setTimeout(r, 5));
return String(window.__list === undefined ? -1 : window.__list);
)JS";

}  // namespace

int main() {
    velto::bench::PageBench bench("page-list-10k");
    bench.configure();
    std::string insert = "INSERT INTO articles(id,title,updated_at) VALUES";
    for (int i = 1; i <= ARTICLES; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", 0x5b0f0000u + unsigned(i), unsigned(i));
        insert += std::string(i == 1 ? "" : ",") + "('" + id + "','" + title(i) + "'," + std::to_string(1766300000000LL + i) + ")";
    }
    bench.sql("BEGIN;" + insert + ";COMMIT;");
    bench.bare_answer = R"({"ok":true,"value":)" + bench.command("list_articles", "{}") + "}";

    const std::string first = title(1), last = title(ARTICLES);
    std::string setup = std::string(WATCH) + "window.__first = " + nlohmann::json(first).dump() + "; window.__last = " +
                        nlohmann::json(last).dump() + ";";
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(bench.view());
    WebKitUserScript* script = webkit_user_script_new((setup + HOOK).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    std::vector<double> ours, plain;
    for (int i = 0; i < LOADS; ++i) {
        bench.reload();
        double ms = std::stod(bench.js(RESULT));
        if (ms < 0) bench.fail("the page's list of 10,000 articles was not painted within a minute");
        ours.push_back(ms);

        bench.load_plain(plain_page());
        bench.js(RENDER_PLAIN, {{"first", first}, {"last", last}});
        ms = std::stod(bench.js(RESULT));
        if (ms < 0) bench.fail("the plain list was not painted");
        plain.push_back(ms);
    }
    double a = velto::bench::median(ours), b = velto::bench::median(plain);
    std::printf("page-list-10k: %.1f ms (article list, %d articles) vs %.1f ms (plain buttons) = %.2fx\n", a, ARTICLES, b,
                a / b);
    bench.finish(0);
}
