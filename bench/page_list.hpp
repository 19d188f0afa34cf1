#pragma once
// page-list-N: from the list_articles answer to the painted article list with N articles in the
// product's page, against a plain page that renders the same N titles as buttons from the same
// answer, both in the real web view. The list counts as painted in the frame whose
// animation-frame callback first finds the first and the last title in the page; the time is
// taken once a message posted from that callback arrives, after the frame. The loads of both
// pages alternate, so that the load of a shared machine falls on both alike. A run counts only
// if afterwards the accessibility bus, read as a screen reader reads it, holds every entry of
// the product's list as a push button named by its title and date, in order.
#include "page_bench.hpp"

#include <sys/wait.h>

#include <fstream>
#include <iterator>

namespace velto::bench::list {

inline std::string title(int i) {
    char text[64];
    std::snprintf(text, sizeof text, "第 %05d 篇 · 语音笔记整理", i);
    return text;
}

// Hands the time of the answer and of the painted list to window.__list.
inline const char* const WATCH = R"JS(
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
inline const char* const HOOK = R"JS((() => {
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
inline std::string plain_page() { return "<!doctype html><meta charset=utf-8><body><div id=list></div>"; }

inline const char* const RENDER_PLAIN = R"JS(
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

inline const char* const RESULT = R"JS(
const deadline = Date.now() + 60000;
while (window.__list === undefined && Date.now() < deadline) await new Promise((r) => setTimeout(r, 5));
return String(window.__list === undefined ? -1 : window.__list);
)JS";

// Reads the list on the accessibility bus from a separate process (a screen reader's side:
// this process answers its own part of the tree from the main loop, which keeps running
// meanwhile). Writes one JSON array to $2: the names of the list's push buttons, in order.
inline const char* const WALK = R"PY(
import json, sys, time, warnings
import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi
warnings.simplefilter("ignore", DeprecationWarning)
pid, out = int(sys.argv[1]), sys.argv[2]

def landmark():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_process_id() != pid:
            continue
        stack = [app]
        while stack:
            node = stack.pop()
            if node.get_role_name() == "landmark" and node.get_name() == "我的文章":
                return node
            stack.extend(c for c in reversed([node.get_child_at_index(j) for j in range(node.get_child_count())]) if c is not None)
    return None

deadline = time.monotonic() + 60
node = None
while node is None and time.monotonic() < deadline:
    try:
        node = landmark()
    except Exception:
        node = None
    if node is None:
        time.sleep(0.5)
names = []
if node is not None:
    stack = [node]
    while stack:
        n = stack.pop()
        if n.get_role_name() == "push button":
            names.append(n.get_name() or "")
            continue
        stack.extend(c for c in reversed([n.get_child_at_index(j) for j in range(n.get_child_count())]) if c is not None)
json.dump(names, open(out, "w"), ensure_ascii=False)
)PY";

// The names of the product's list entries on the accessibility bus, or a message.
inline std::vector<std::string> bus_names(PageBench& bench) {
    std::string out =
        (std::filesystem::temp_directory_path() / ("velto-bench-names-" + std::to_string(getpid()))).string();
    std::string pid = std::to_string(getpid());
    const char* argv[] = {"/usr/bin/python3", "-c", WALK, pid.c_str(), out.c_str(), nullptr};
    GPid child = 0;
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &child,
                       &error)) {
        std::string message = error ? error->message : "cannot start python3";
        if (error) g_error_free(error);
        bench.fail(message);
    }
    struct Exit {
        bool done = false;
        int status = 0;
    } exit;
    g_child_watch_add(
        child,
        +[](GPid pid, gint status, gpointer data) {
            auto* e = static_cast<Exit*>(data);
            e->status = status;
            e->done = true;
            g_spawn_close_pid(pid);
        },
        &exit);
    while (!exit.done) g_main_context_iteration(nullptr, TRUE);
    std::ifstream file(out);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::error_code ignored;
    std::filesystem::remove(out, ignored);
    if (!WIFEXITED(exit.status) || WEXITSTATUS(exit.status) != 0) bench.fail("reading the accessibility bus failed");
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_array()) bench.fail("reading the accessibility bus gave no list");
    return parsed.get<std::vector<std::string>>();
}

// Every entry, newest first, a push button named "TITLE DATE".
inline void check_names(PageBench& bench, int articles) {
    std::vector<std::string> names = bus_names(bench);
    int named = 0;
    for (int k = 0; k < int(names.size()) && k < articles; ++k) {
        const std::string wanted = title(articles - k) + " ";
        if (names[k].size() > wanted.size() && names[k].compare(0, wanted.size(), wanted) == 0) ++named;
    }
    if (int(names.size()) != articles || named != articles)
        bench.fail("the accessibility bus holds " + std::to_string(names.size()) + " list entries, " +
                   std::to_string(named) + " of " + std::to_string(articles) + " named by title and date");
}

// Runs the comparison for `articles` articles with `loads` loads of each page; prints its line.
inline void run(const char* name, int articles, int loads) {
    PageBench bench(name);
    bench.configure();
    // Inserted in statements of 10,000 rows.
    std::string sql = "BEGIN;";
    for (int from = 1; from <= articles; from += 10'000) {
        sql += "INSERT INTO articles(id,title,updated_at) VALUES";
        for (int i = from; i < from + 10'000 && i <= articles; ++i) {
            char id[40];
            std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", 0x5b000000u + unsigned(i), unsigned(i));
            sql += std::string(i == from ? "" : ",") + "('" + id + "','" + title(i) + "'," +
                   std::to_string(1766300000000LL + i) + ")";
        }
        sql += ";";
    }
    bench.sql(sql + "COMMIT;");
    bench.bare_answer = R"({"ok":true,"value":)" + bench.command("list_articles", "{}") + "}";

    const std::string first = title(1), last = title(articles);
    std::string setup = std::string(WATCH) + "window.__first = " + nlohmann::json(first).dump() +
                        "; window.__last = " + nlohmann::json(last).dump() + ";";
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(bench.view());
    WebKitUserScript* script = webkit_user_script_new((setup + HOOK).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    std::vector<double> ours, plain;
    for (int i = 0; i < loads; ++i) {
        bench.reload();
        double ms = std::stod(bench.js(RESULT));
        if (ms < 0) bench.fail("the page's article list was not painted within a minute");
        ours.push_back(ms);
        // Once, with the product's page still shown.
        if (i == loads - 1) check_names(bench, articles);

        bench.load_plain(plain_page());
        bench.js(RENDER_PLAIN, {{"first", first}, {"last", last}});
        ms = std::stod(bench.js(RESULT));
        if (ms < 0) bench.fail("the plain list was not painted");
        plain.push_back(ms);
    }
    double a = median(ours), b = median(plain);
    std::printf(
        "%s: %.1f ms (article list, %d articles, all named on the accessibility bus) vs %.1f ms (plain buttons) = %.2fx\n",
        name, a, articles, b, a / b);
    bench.finish(0);
}

}  // namespace velto::bench::list
