/*
 * Runs one HTTPS request as a chain of hops, each with a new libcurl handle and a new Hop.
 * libcurl's callbacks feed the Hop, which parses the head, offers redirects to the caller, passes
 * on the body and watches for cancellation and silence. A callback can only abort the transfer, so
 * it first notes the reason in the Hop, and one_hop turns these notes and libcurl's code into a
 * Head or an Error. send then either returns that result or rewrites the request for the redirect
 * target and goes round again.
 */
#include "platform/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace velto::platform::http {

// Compares exactly, so the name must be given in lower case, as header_line stores it. Of repeated
// headers the first is returned.
std::optional<std::string> Head::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_name) return value;
    return std::nullopt;
}

namespace {

using Clock = std::chrono::steady_clock;

// At most this many redirects are ever offered to the caller's decision.
constexpr int MAX_REDIRECTS = 20;

// These deleters let the early returns below free libcurl's objects, each with its own call.
struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// call_once makes simultaneous first calls of send wait until the library is set up.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The cast to unsigned char matters: tolower is undefined for negative values, which a plain char
// above 127 can have.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Line endings are cut only at the back, where libcurl leaves them on header lines: " /a\r\n"
// becomes "/a".
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Without flags libcurl adds no default port, so CURLUPART_PORT is found only when the address
// names one. The text belongs to libcurl and must go back through curl_free.
std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(u, part, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

// Resolves a Location value against the address that answered with it.
std::optional<Target> resolve(const std::string& base, const std::string& location) {
    Url u(curl_url());
    if (!u) return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    // Setting a second URL on the same handle resolves it against the first: "../z" on a base path
    // "/x/y" gives "/z". Other schemes are let through here so the caller's decision sees them;
    // one_hop is what limits transfers to https.
    if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    Target t;
    auto url = url_part(u.get(), CURLUPART_URL);
    auto scheme = url_part(u.get(), CURLUPART_SCHEME);
    auto host = url_part(u.get(), CURLUPART_HOST);
    if (!url || !scheme || !host) return std::nullopt;
    t.url = *url;
    t.scheme = lower(*scheme);
    t.host = *host;
    t.port = url_part(u.get(), CURLUPART_PORT);
    t.user = url_part(u.get(), CURLUPART_USER);
    t.password = url_part(u.get(), CURLUPART_PASSWORD);
    t.path = url_part(u.get(), CURLUPART_PATH).value_or("/");
    // libcurl drops an empty fragment; the raw text still tells whether one was written.
    if (auto hash = location.find('#'); hash != std::string::npos) t.fragment = location.substr(hash + 1);
    return t;
}

// The key that decides whether Authorization survives a redirect. The port is part of it, so host
// "a" gives "a:" and port 8443 on it gives "a:8443", which count as different.
std::optional<std::string> host_of(const std::string& url) {
    Url u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    auto host = url_part(u.get(), CURLUPART_HOST);
    auto port = url_part(u.get(), CURLUPART_PORT);
    if (!host) return std::nullopt;
    return *host + ":" + port.value_or("");
}

// The state of one hop, shared with libcurl's callbacks.
struct Hop {
    // Holds references only: options, handlers and request must outlive the hop, as they do in
    // send's loop.
    Hop(const Options& o, const Handlers& h, const Request& r, int before)
        : options(o), handlers(h), request(r), redirects_before(before) {}
    const Options& options;
    const Handlers& handlers;
    const Request& request;
    int redirects_before = 0;

    Clock::time_point last_activity = Clock::now();
    bool connected = false;
    // Last byte counts seen by progress(), which tell real traffic from a mere periodic call.
    curl_off_t seen_down = 0, seen_up = 0;

    long status = 0;
    Head head;
    std::optional<std::string> location;
    bool head_done = false;  // the final head was handed to on_head and accepted

    // The flags from here on record why a callback aborted, since libcurl itself reports just a
    // general write or callback error.
    bool wait_expired = false;
    bool cancelled = false;
    bool handler_failed = false;
    bool threw = false;  // a callback threw; the transfer was aborted
    bool stopped_at_head = false;
    std::optional<Target> follow;
    std::string handler_message;

    void touch() { last_activity = Clock::now(); }

    // Returns false to abort the transfer.
    bool end_of_head() {
        if (status >= 100 && status < 200) return true;  // interim head: the real one follows
        // Redirects with 0 to 19 before them are offered. With 20 already followed, the next 3xx
        // is treated as the final response, as is one whose Location cannot be resolved.
        if (status >= 300 && status < 400 && location && options.allow_redirect && redirects_before < MAX_REDIRECTS) {
            if (auto target = resolve(request.url, *location)) {
                Redirect r{redirects_before, status, *target};
                if (options.allow_redirect(r)) {
                    follow = std::move(*target);
                    // Aborting here skips the redirect's body, and on_head is not called for this
                    // hop.
                    return false;
                }
            }
        }
        // Set only once the head is known to be final; after a followed redirect the status is
        // found in Hop::status alone.
        head.status = status;
        if (handlers.on_head) {
            auto go = handlers.on_head(head);
            if (!go) {
                handler_failed = true;
                handler_message = go.error();
                return false;
            }
            if (!*go) {
                stopped_at_head = true;
                return false;
            }
        }
        head_done = true;
        return true;
    }

    bool header_line(std::string_view line) {
        touch();
        // Without this, the trailers would be added to the head and their closing blank line would
        // call on_head again.
        if (head_done) return true;  // trailers of a chunked body
        // Each status line starts over, so headers of a 1xx interim head do not leak into the
        // final one.
        if (line.starts_with("HTTP/")) {
            head = Head{};
            location.reset();
            status = 0;
            auto space = line.find(' ');
            // In "HTTP/1.1 200 OK" the space is at 8, so at least 12 characters are needed and the
            // code is the three from 9 on. A line that does not fit leaves status at 0.
            if (space != std::string_view::npos && line.size() >= space + 4) {
                auto code = line.substr(space + 1, 3);
                if (std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
                    status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
            }
            return true;
        }
        if (line == "\r\n" || line == "\n") return end_of_head();
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return true;
        std::string name = lower(trim_ows(line.substr(0, colon)));
        std::string value(trim_ows(line.substr(colon + 1)));
        if (name == "location") location = value;
        // Fewer than 20 digits always fit 64 bits (the largest, nineteen nines, is below 2 to the
        // 64th), so stoull cannot throw. Any other value leaves content_length empty, while the
        // header itself is still stored.
        if (name == "content-length" && !value.empty() &&
            std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }) && value.size() < 20)
            head.content_length = std::stoull(value);
        head.headers.emplace_back(std::move(name), std::move(value));
        return true;
    }

    // Cancellation is checked before the block is handed over, so on_body gets nothing more once
    // it is noticed.
    bool body_block(std::string_view block) {
        touch();
        if (handlers.cancelled && handlers.cancelled()) {
            cancelled = true;
            return false;
        }
        if (handlers.on_body) {
            auto r = handlers.on_body(block);
            if (!r) {
                handler_failed = true;
                handler_message = r.error();
                return false;
            }
        }
        return true;
    }

    bool progress(curl_off_t down, curl_off_t up) {
        if (handlers.cancelled && handlers.cancelled()) {
            cancelled = true;
            return false;
        }
        // libcurl calls this also when nothing moves, so only a changed count restarts the wait.
        // With a 120 s limit, one byte every 100 s goes on forever, while 121 s of silence aborts.
        if (down != seen_down || up != seen_up) {
            seen_down = down;
            seen_up = up;
            touch();
        }
        // Before the connection stands, the connect time-out is the one that applies.
        if (connected && Clock::now() - last_activity > options.wait_timeout) {
            wait_expired = true;
            return false;
        }
        return true;
    }
};

// Nothing may unwind through libcurl's frames: a callback that throws (a handler, or memory running
// out) aborts the transfer, which then fails as the client's own fault.
template <class R, class F>
R guarded(Hop& hop, R aborted, F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        hop.threw = true;
        return aborted;
    }
}

// Any return value other than the size received makes libcurl abort, so 0 stands for refusal here
// and in on_write; on_progress aborts with a nonzero value instead.
size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
    auto* hop = static_cast<Hop*>(user);
    size_t n = size * count;
    return guarded(*hop, size_t{0}, [&] { return hop->header_line({data, n}) ? n : 0; });
}

size_t on_write(char* data, size_t size, size_t count, void* user) noexcept {
    auto* hop = static_cast<Hop*>(user);
    size_t n = size * count;
    return guarded(*hop, size_t{0}, [&] { return hop->body_block({data, n}) ? n : 0; });
}

int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) noexcept {
    auto* hop = static_cast<Hop*>(user);
    return guarded(*hop, 1, [&] { return hop->progress(down, up) ? 0 : 1; });
}

// libcurl calls this when the connection is ready and the request is about to go out. The wait
// clock starts here, so time spent connecting is not charged to wait_timeout.
int on_prereq(void* user, char*, char*, int, int) noexcept {
    auto* hop = static_cast<Hop*>(user);
    hop->connected = true;
    hop->touch();
    return CURL_PREREQFUNC_OK;
}

Error make_error(Error::Kind kind, bool head, std::string message) { return Error{kind, head, std::move(message)}; }

// Performs a single transfer. Everything given to libcurl by pointer (URL, lists, body, hop) lives
// until curl_easy_perform has returned.
std::expected<Head, Error> one_hop(Hop& hop) {
    const Request& request = hop.request;
    const Options& options = hop.options;
    global_init();
    Easy easy(curl_easy_init());
    if (!easy) return std::unexpected(make_error(Error::init, false, "curl_easy_init failed"));
    CURL* c = easy.get();

    List headers;
    auto add_header = [&](const std::string& line) {
        // A failed append returns null and leaves the old list owned by `headers`. On success the
        // returned head already includes the old list, so ownership is released first; a plain
        // reset would free nodes still in use.
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) return false;
        (void)headers.release();
        headers.reset(next);
        return true;
    };
    // A name with nothing after the colon tells libcurl to drop the header it would send by
    // itself.
    bool ok = add_header("Accept:") && add_header("Expect:");
    for (const auto& [name, value] : request.headers) ok = ok && add_header(name + ": " + value);
    List connect_to;
    for (const auto& entry : options.connect_to) {
        curl_slist* next = curl_slist_append(connect_to.get(), entry.c_str());
        if (!next) {
            ok = false;
            break;
        }
        (void)connect_to.release();
        connect_to.reset(next);
    }
    if (!ok) return std::unexpected(make_error(Error::init, false, "out of memory"));

    CURLcode set = CURLE_OK;
    // The first failure sticks and later options are skipped, so one check after the last option
    // is enough. Numbers must be passed as long or curl_off_t, because curl_easy_setopt is
    // variadic and converts nothing.
    auto opt = [&](CURLoption o, auto value) {
        if (set == CURLE_OK) set = curl_easy_setopt(c, o, value);
    };
    opt(CURLOPT_URL, request.url.c_str());
    opt(CURLOPT_PROTOCOLS_STR, "https");
    opt(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Redirects must come back to end_of_head; if libcurl followed them, allow_redirect would
    // never be asked.
    opt(CURLOPT_FOLLOWLOCATION, 0L);
    opt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    opt(CURLOPT_FRESH_CONNECT, 1L);
    opt(CURLOPT_FORBID_REUSE, 1L);
    // Keeps libcurl from using signals for time-outs, which would not work with calls on several
    // threads.
    opt(CURLOPT_NOSIGNAL, 1L);
    // Sends the path as written, without libcurl folding "/../" or "/./" away.
    opt(CURLOPT_PATH_AS_IS, 1L);
    // Otherwise a proxy's "200" answer to CONNECT would reach on_header first, pass for the final
    // head, and make the server's real head look like trailers.
    opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    opt(CURLOPT_SSL_VERIFYPEER, 1L);
    opt(CURLOPT_SSL_VERIFYHOST, 2L);
    opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    opt(CURLOPT_BUFFERSIZE, static_cast<long>(options.block_size));
    opt(CURLOPT_HTTPHEADER, headers.get());
    opt(CURLOPT_HEADERFUNCTION, on_header);
    opt(CURLOPT_HEADERDATA, static_cast<void*>(&hop));
    opt(CURLOPT_WRITEFUNCTION, on_write);
    opt(CURLOPT_WRITEDATA, static_cast<void*>(&hop));
    // The progress callback runs only with this at 0; cancellation during silence and the wait
    // time-out both depend on it.
    opt(CURLOPT_NOPROGRESS, 0L);
    opt(CURLOPT_XFERINFOFUNCTION, on_progress);
    opt(CURLOPT_XFERINFODATA, static_cast<void*>(&hop));
    opt(CURLOPT_PREREQFUNCTION, on_prereq);
    opt(CURLOPT_PREREQDATA, static_cast<void*>(&hop));
    if (!options.ca_file.empty()) {
        opt(CURLOPT_CAINFO, options.ca_file.c_str());
        opt(CURLOPT_PROXY_CAINFO, options.ca_file.c_str());
    }
    if (connect_to) opt(CURLOPT_CONNECT_TO, connect_to.get());
    // Leaving CURLOPT_PROXY unset is what makes libcurl read the proxy variables.
    if (options.proxy == Proxy::none) {
        opt(CURLOPT_PROXY, "");
        opt(CURLOPT_NOPROXY, "*");
    }
    if (request.method == "GET" && !request.body) {
        opt(CURLOPT_HTTPGET, 1L);
    } else {
        // CURLOPT_POSTFIELDS makes libcurl send a POST, so a body under another method, such as
        // PUT, needs its name set explicitly.
        if (request.method != "POST") opt(CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (request.body) {
            // The explicit size lets the body hold zero bytes. CURLOPT_POSTFIELDS does not copy,
            // so the request's string must stay unchanged during the transfer.
            opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
            opt(CURLOPT_POSTFIELDS, request.body->data());
        }
    }
    if (set != CURLE_OK) return std::unexpected(make_error(Error::init, false, curl_easy_strerror(set)));

    CURLcode rc = curl_easy_perform(c);
    // The hop's own notes are checked before `rc`: after a deliberate abort `rc` is an error even
    // when the outcome is a success, as with a followed redirect or a stop at the head.
    if (hop.threw) return std::unexpected(make_error(Error::init, hop.head_done, "a callback of the transfer failed"));
    if (hop.cancelled) return std::unexpected(make_error(Error::cancelled, hop.head_done, "cancelled"));
    if (hop.handler_failed) return std::unexpected(make_error(Error::handler, hop.head_done, hop.handler_message));
    if (hop.follow || hop.stopped_at_head) return hop.head;
    if (hop.wait_expired) return std::unexpected(make_error(Error::timeout, hop.head_done, "no data within the wait"));
    if (rc == CURLE_OK && hop.head_done) return hop.head;
    if (rc == CURLE_OPERATION_TIMEDOUT)
        return std::unexpected(make_error(Error::timeout, hop.head_done, curl_easy_strerror(rc)));
    if (rc == CURLE_OK) return std::unexpected(make_error(Error::connect, false, "no response head"));
    // The same libcurl error is a broken body once the head was accepted, and a failed connection
    // before that.
    return std::unexpected(
        make_error(hop.head_done ? Error::read : Error::connect, hop.head_done, curl_easy_strerror(rc)));
}

}  // namespace

std::expected<Head, Error> send(const Request& request, const Options& options, const Handlers& handlers) {
    // A copy, because redirects rewrite its method, body, headers and address; the caller's
    // request stays as it was.
    Request current = request;
    for (int before = 0;; ++before) {
        Hop hop(options, handlers, current, before);
        auto head = one_hop(hop);
        if (!head || !hop.follow) return head;

        Target& target = *hop.follow;
        long status = hop.status;
        // A 303 turns any method into GET, while 301 and 302 do so only for POST: a PUT answered
        // with 302 is repeated as a PUT with its body. 307 and 308 leave method and body alone.
        if (status == 303 || ((status == 301 || status == 302) && current.method == "POST")) {
            current.method = "GET";
            current.body.reset();
        }
        // Compared before the address is replaced below. Once dropped, Authorization stays gone
        // for the rest of the chain, even if a later redirect leads back to the first host.
        if (host_of(target.url) != host_of(current.url))
            std::erase_if(current.headers, [](const auto& h) { return lower(h.first) == "authorization"; });
        current.url = target.url;
    }
}

}  // namespace velto::platform::http
