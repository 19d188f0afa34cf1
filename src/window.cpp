/*
 * Defines the main window and its menu, maps page paths to bundled resources, builds file
 * patterns, and carries calls and messages between the page and native code. In the bridge,
 * parse_call splits a call into name, arguments and channel handles, bind_channels ties the
 * handles to the current page, and channel and reply hand out objects that answer it. Both work
 * through one shared State and post their work to the main thread. A generation number, raised at
 * each page start, marks who a message was meant for, so output for an earlier page is dropped
 * instead of reaching its successor.
 */
#include "window.hpp"

#include <deque>
#include <utility>

#include <nlohmann/json.hpp>

#include "strict_json.hpp"
#include "voice/voice.hpp"

namespace velto {

WindowConfig main_window() {
    return WindowConfig{.label = "main",
                        .page = "index.html",
                        .title = std::string(PRODUCT_NAME),
                        .width = 1180,
                        .height = 800,
                        .min_width = 520,
                        .min_height = 480};
}

Result<MenuBar> build_menu(App&) {
    auto standard = [](StandardItem item) {
        MenuItem entry;
        entry.kind = MenuItem::Kind::Standard;
        entry.standard = item;
        return entry;
    };
    MenuItem separator;
    MenuItem quit;
    quit.kind = MenuItem::Kind::Custom;
    // on_menu_event compares against this id, so the two strings must change together.
    quit.id = "quit";
    quit.text = "退出 Velto";
    quit.accelerator = "Ctrl+Q";
    return MenuBar{
        {"Velto", {standard(StandardItem::About), separator, quit}},
        {"编辑",
         {standard(StandardItem::Undo), standard(StandardItem::Redo), separator, standard(StandardItem::Cut),
          standard(StandardItem::Copy), standard(StandardItem::Paste), standard(StandardItem::SelectAll)}},
        {"窗口",
         {standard(StandardItem::Minimize), standard(StandardItem::Zoom), separator,
          standard(StandardItem::CloseWindow)}},
    };
}

void on_menu_event(App&, Windows& windows, const MenuEvent& event) {
    if (event.id != "quit") return;
    // No window, or a request that cannot reach the page: nothing happens.
    windows.request_close(main_window().label);
}

void on_page_load(App& app, PageLoad event) {
    if (event != PageLoad::Started) return;
    // Read on the main thread, where setup registers it: the page may start loading first.
    voice::Voice* voice = app.voice;
    if (!voice) return;
    // interrupt() waits for the recorder to stop, so it runs on a blocking task instead of holding
    // up the page load. The lambda keeps a raw pointer: the Voice must outlive the task.
    spawn_blocking([voice] { voice->interrupt(); });
}

// Maps a request path to a resource name and content type without checking that the resource
// exists. For example, "/js/App.JS" gives "/app/js/App.JS" with "text/javascript": only the
// extension is lowercased, and only for the type lookup.
std::optional<Asset> asset_for(std::string_view path) {
    // Must come first, because front() on an empty view is undefined.
    if (path.empty() || path == "/") path = "/index.html";
    if (path.front() != '/' || path.size() > 512) return std::nullopt;
    // Only plain paths: no escapes, no empty or dot segments (the address parser already
    // resolved dot segments it could see; whatever is left is not ours).
    if (path.find_first_of("%\\?#") != std::string_view::npos) return std::nullopt;
    for (char c : path)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    std::size_t start = 1;
    // The bound includes size() so that a trailing slash is refused: in "/a/" the last round
    // starts at 3, equal to the size, and finds an empty segment.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view segment = path.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
        start = end + 1;
    }
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html"},        {".js", "text/javascript"}, {".css", "text/css"},
        {".json", "application/json"}, {".svg", "image/svg+xml"},  {".png", "image/png"},
        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},    {".webp", "image/webp"},
        {".avif", "image/avif"},       {".gif", "image/gif"},      {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},      {".txt", "text/plain"},     {".wasm", "application/wasm"},
        {".map", "application/json"},
    };
    std::string_view name = path.substr(path.rfind('/') + 1);
    std::string_view type = "application/octet-stream";
    // Looks in the last segment only, so a dot in a directory name does not count. No dot or an
    // unknown extension leaves the generic binary type.
    if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
        std::string ext(name.substr(dot));
        for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        for (auto& [suffix, content_type] : types)
            if (ext == suffix) type = content_type;
    }
    return Asset{.resource = "/app" + std::string(path), .content_type = std::string(type)};
}

// Builds a glob that matches the extension in either letter case: "mp3" becomes "*.[mM][pP]3".
std::string file_pattern(std::string_view extension) {
    std::string pattern = "*.";
    for (char c : extension) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (letter) {
            char lower = static_cast<char>(c | 0x20);
            pattern += {'[', lower, static_cast<char>(lower - 'a' + 'A'), ']'};
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            // A glob metacharacter in brackets stands for itself.
            pattern += {'[', c, ']'};
        } else {
            pattern += c;
        }
    }
    return pattern;
}

namespace bridge {

// Accepts exactly [name, args, [handles]], for example ["save","{}",[7]]. The args element stays
// an unparsed string, and every refusal carries the same message.
Result<Call> parse_call(std::string_view text) {
    static constexpr const char* bad = "无法识别的调用。";
    auto parsed = strict_json::read(text);
    if (!parsed) return fail(bad);
    const auto& message = *parsed;
    if (!message.is_array() || message.size() != 3 || !message[0].is_string() || !message[1].is_string() ||
        !message[2].is_array())
        return fail(bad);
    Call call{.name = message[0].get<std::string>(), .args = message[1].get<std::string>(), .channels = {}};
    for (const auto& id : message[2]) {
        auto number = strict_json::int64(id);
        if (!number) return fail(bad);
        call.channels.push_back(*number);
    }
    return call;
}

// A success value is spliced in verbatim, so it must already be JSON text: "3" gives
// {"ok":true,"value":3}, while an empty string would give broken JSON. An error is plain text and
// gets quoted here, with invalid UTF-8 replaced so that dump does not throw.
std::string envelope(const Result<std::string>& result) {
    if (result) return R"({"ok":true,"value":)" + *result + "}";
    return R"({"ok":false,"error":)" +
           nlohmann::json(result.error()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
}

struct Message {
    std::int64_t channel;
    std::uint64_t generation;
    std::string json;
};

struct PageHub::State {
    Post post;
    Deliver deliver;
    std::atomic<std::uint64_t> generation{1};
    std::atomic<bool> closed{false};

    std::mutex channels_mutex;
    std::unordered_map<std::int64_t, std::uint64_t> channels;  // handle -> generation of its page

    std::mutex queue_mutex;
    std::deque<Message> queue;
    // Guarded by queue_mutex; true while a posted drain has yet to take the queue, so a burst of
    // sends posts one task.
    bool drain_posted = false;

    bool current(std::uint64_t g) const { return !closed.load() && generation.load() == g; }

    // Main thread: everything queued so far, in order, as one batch for the page.
    void drain() {
        // The flag is cleared under the same lock as the swap: a message queued afterwards then
        // posts its own drain and is not stranded. Delivery happens outside the lock, so senders
        // need not wait for it.
        std::deque<Message> taken;
        {
            std::lock_guard lock(queue_mutex);
            taken.swap(queue);
            drain_posted = false;
        }
        auto batch = nlohmann::json::array();
        // Checked again because the page may have changed since send. Each entry is a pair whose
        // second part is a string holding JSON, such as [7,"{}"].
        for (auto& m : taken)
            if (current(m.generation)) batch.push_back({m.channel, std::move(m.json)});
        if (!batch.empty()) deliver(batch.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
};

namespace {

class PageChannel final : public Channel {
public:
    PageChannel(std::shared_ptr<PageHub::State> state, std::int64_t id, std::uint64_t generation)
        : state_(std::move(state)), id_(id), generation_(generation) {}

    // True means queued, not delivered; false tells the sender that its page is gone.
    bool send(std::string json) override {
        auto& s = *state_;
        if (!s.current(generation_)) return false;
        bool post = false;
        {
            std::lock_guard lock(s.queue_mutex);
            s.queue.push_back(Message{id_, generation_, std::move(json)});
            post = !std::exchange(s.drain_posted, true);
        }
        // Posted after the lock is released, because drain takes the same mutex. The captured
        // pointer keeps State alive until the task has run.
        if (post) s.post([state = state_] { state->drain(); });
        return true;
    }

private:
    std::shared_ptr<PageHub::State> state_;
    std::int64_t id_;
    std::uint64_t generation_;
};

class ReplySlot {
public:
    ReplySlot(std::shared_ptr<PageHub::State> state, std::uint64_t generation, std::function<void(std::string)> answer)
        : state_(std::move(state)), generation_(generation), answer_(std::move(answer)) {}
    ReplySlot(const ReplySlot&) = delete;
    ReplySlot& operator=(const ReplySlot&) = delete;
    // If the last holder lets go without answering, the page still gets an error; after an answer
    // this does nothing.
    ~ReplySlot() { finish(fail(JOB_INTERRUPTED)); }

    void finish(const Result<std::string>& result) {
        // The first caller wins, even across threads, and only it may move answer_ out.
        if (answered_.exchange(true)) return;
        // The answer (and what it holds of the web view) moves to the main thread and dies there.
        state_->post(
            [state = state_, generation = generation_, answer = std::move(answer_), text = envelope(result)]() mutable {
                if (state->current(generation)) answer(std::move(text));
            });
    }

private:
    std::shared_ptr<PageHub::State> state_;
    std::uint64_t generation_;
    std::function<void(std::string)> answer_;
    std::atomic<bool> answered_{false};
};

}  // namespace

PageHub::PageHub(Post post, Deliver deliver) : state_(std::make_shared<State>()) {
    state_->post = std::move(post);
    state_->deliver = std::move(deliver);
}

void PageHub::page_started() {
    state_->generation.fetch_add(1);
    std::lock_guard lock(state_->channels_mutex);
    // Keeps handles of the current and the previous generation: when 3 becomes 4, entries at 3
    // stay and those at 2 go. A channel made from a kept older entry still refuses to send.
    std::erase_if(state_->channels, [&](const auto& entry) { return entry.second + 1 < state_->generation.load(); });
}

void PageHub::closed() { state_->closed.store(true); }

std::uint64_t PageHub::generation() const { return state_->generation.load(); }

void PageHub::bind_channels(std::span<const std::int64_t> ids) {
    std::lock_guard lock(state_->channels_mutex);
    // Binding a known handle again moves it to the current page.
    for (auto id : ids) state_->channels[id] = state_->generation.load();
}

std::shared_ptr<Channel> PageHub::channel(std::int64_t id) {
    std::lock_guard lock(state_->channels_mutex);
    auto found = state_->channels.find(id);
    if (found == state_->channels.end()) return nullptr;
    // Uses the generation stored at binding, not the present one, so an old page's handle cannot
    // reach a new page.
    return std::make_shared<PageChannel>(state_, id, found->second);
}

Reply PageHub::reply(std::function<void(std::string)> answer) {
    // The generation is fixed here, so call this while the asking page is still current. Copies of
    // the returned callable share one slot and thus one answer.
    auto slot = std::make_shared<ReplySlot>(state_, state_->generation.load(), std::move(answer));
    return [slot](Result<std::string> result) { slot->finish(result); };
}

}  // namespace bridge
}  // namespace velto
