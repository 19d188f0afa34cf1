// page-typing: from a key press to the next painted frame in the article editor of the product's
// page (the Markdown area "文章正文", holding 200,000 characters, with 10,000 more articles in the
// list beside it), against a bare textarea of the
// same size and font (so that both lay out the same lines) holding the same text, both in the
// real web view. A key goes to the window as GTK
// delivers the keyboard's; the page notes the time at keydown, and the frame after it is painted
// once a message posted from its animation-frame callback arrives. Blocks of key presses on
// either page alternate, so that the load of a shared machine falls on both alike.
#include "page_bench.hpp"

#include "store/articles.hpp"

namespace {

constexpr int KEYS = 50, BLOCKS = 4;  // blocks of both sides alternate
constexpr int LENGTH = 200'000;       // UTF-16 units, as the page counts them
constexpr int LISTED = 10'000;        // older articles in the list

// Paragraphs of CJK text and ASCII words, as a long article holds them.
std::string long_text() {
    const std::string sentence = "语音笔记整理成文章，保留作者的口吻。Velto keeps the draft local. ";
    std::string out;
    int count = 0, in_paragraph = 0;
    while (true) {
        for (const char* p = sentence.c_str(); *p;) {
            unsigned char c = static_cast<unsigned char>(*p);
            int bytes = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            if (count + 1 > LENGTH) return out;
            out.append(p, bytes);
            p += bytes;
            ++count;
        }
        if (++in_paragraph == 6 && count + 2 <= LENGTH) {
            out += "\n\n";
            count += 2;
            in_paragraph = 0;
        }
    }
}

// Installed once per page: the delay of every key press until its frame is painted.
const char* const INSTALL = R"JS(
window.__typing = [];
addEventListener("keydown", () => {
  const start = performance.now();
  requestAnimationFrame(() => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => window.__typing.push(performance.now() - start);
    channel.port2.postMessage(null);
  });
}, true);
const editor = document.querySelector(selector);
editor.focus();
editor.setSelectionRange(editor.value.length, editor.value.length);
return String(document.activeElement === editor && editor.value.length);
)JS";

// Presses `keys` keys one after the other, each once the previous one's frame was painted.
std::vector<double> type_into(velto::bench::PageBench& bench, const std::string& selector) {
    bench.focus_view();
    std::string ready = bench.js(INSTALL, {{"selector", selector}});
    // The product's editor holds what the previous block typed, once it was saved.
    if (ready == "false" || std::stol(ready) < LENGTH)
        bench.fail("the editor " + selector + " is not focused with the text: " + ready);
    for (int i = 0; i < KEYS; ++i) {
        bench.key(i % 10 == 9 ? GDK_KEY_space : GDK_KEY_a);
        std::string wanted = std::to_string(i + 1);
        std::string got = bench.js(R"JS(
            const deadline = Date.now() + 5000;
            while (window.__typing.length < Number(wanted) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 1));
            return String(window.__typing.length);
        )JS",
                                   {{"wanted", wanted}});
        if (got != wanted) bench.fail("a key press reached no frame (" + got + " of " + wanted + ")");
    }
    std::string length =
        bench.js("return String(document.querySelector(selector).value.length);", {{"selector", selector}});
    if (std::stol(length) != std::stol(ready) + KEYS)
        bench.fail("the editor holds " + length + " characters after typing");
    auto samples = velto::bench::numbers(bench.js("return JSON.stringify(window.__typing.slice(5));"));
    if (samples.empty()) bench.fail("no samples");
    return samples;
}

}  // namespace

int main() {
    velto::bench::PageBench bench("page-typing");
    const std::string text = long_text();

    bench.configure();
    // Older than the long article, which is the list's first entry and opens at the start.
    std::string insert = "INSERT INTO articles(id,title,updated_at) VALUES";
    for (int i = 1; i <= LISTED; ++i) {
        char row[128];
        std::snprintf(row, sizeof row, "%s('%08x-0000-4000-8000-%012x','第 %05d 篇 · 语音笔记整理',%lld)",
                      i == 1 ? "" : ",", 0x5b000000u + unsigned(i), unsigned(i), i, 1766300000000LL + i);
        insert += row;
    }
    bench.sql("BEGIN;" + insert + ";COMMIT;");
    {
        auto db = bench.app().db->lock();
        if (!db) bench.fail("the store is not open");
        if (!velto::store::articles::create(**db, {.title = "长文", .source = "", .markdown = text, .feedback = ""}))
            bench.fail("cannot store the article");
    }
    const char* editor = R"JS(return [...document.querySelectorAll("textarea.manuscript")].some(
        (t) => t.getAttribute("aria-label") === "文章正文" && t.value.length >= 200000 && !t.readOnly && t.offsetParent);)JS";
    std::string size;
    std::vector<double> ours, plain;
    for (int block = 0; block < BLOCKS; ++block) {
        bench.reload();
        bench.wait_for(editor, 30, "the article editor with the long text did not appear");
        // The page's own editor, picked by its accessible name.
        bench.js(R"JS(for (const t of document.querySelectorAll("textarea.manuscript"))
            if (t.getAttribute("aria-label") === "文章正文") t.dataset.benchEditor = "1";
            return "";)JS");
        if (size.empty())
            size = bench.js(R"JS(const editor = document.querySelector("[data-bench-editor]");
                const r = editor.getBoundingClientRect(), c = getComputedStyle(editor);
                return JSON.stringify([Math.round(r.width), Math.round(r.height), c.font, c.letterSpacing]);)JS");
        for (double v : type_into(bench, "[data-bench-editor]")) ours.push_back(v);

        bench.load_plain("<!doctype html><meta charset=utf-8><body style='margin:0'><textarea id=plain></textarea>");
        bench.js(R"JS(const plain = document.getElementById("plain"), [width, height, font, spacing] = JSON.parse(box);
            Object.assign(plain.style, { width: width + "px", height: height + "px", font, letterSpacing: spacing, boxSizing: "border-box" });
            plain.value = text;
            return "";)JS",
                 {{"text", text}, {"box", size}});
        for (double v : type_into(bench, "#plain")) plain.push_back(v);
    }

    double a = velto::bench::median(ours), b = velto::bench::median(plain);
    std::printf(
        "page-typing: %.1f ms (article editor, %d characters, %d articles listed) vs %.1f ms (bare textarea) = %.2fx\n",
        a, LENGTH, LISTED + 1, b, a / b);
    bench.finish(0);
}
