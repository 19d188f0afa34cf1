#pragma once
// A blocking HTTPS client over libcurl: one request (plus the redirects the caller allows),
// one fresh connection, nothing shared between calls.
//
// What it guarantees, whatever the caller passes:
// - HTTPS only, for the request and for every redirect target (anything else fails at once
//   with Error::connect);
// - HTTP/1.1, no connection reuse, no retries, no cookies, no compression, no Referer;
// - redirects are never followed by libcurl: a 3xx with a Location is shown to
//   Options::allow_redirect, which decides (absent: never follow); a redirect that is not
//   followed is the final response, handed to on_head like any other;
// - time-outs: Options::connect_timeout bounds name resolution, TCP, proxy CONNECT and the
//   TLS handshake; Options::wait_timeout bounds the wait for the response head after the
//   request went out and each single wait for more body data (tracked here from real
//   activity, not libcurl's average-speed check): a slow steady trickle never times out;
// - the only request headers are Host, Content-Length (with a body) and the caller's own;
//   libcurl's Accept and Expect are removed;
// - TLS verification against the system roots; Options::ca_file replaces them (tests only).
//
// Usage (a download that checks its head and streams its body):
//   http::Options options;                      // production defaults
//   options.proxy = http::Proxy::none;
//   auto head = http::send({.url = url}, options, {
//       .on_head = [&](const http::Head& h) -> velto::Result<bool> { return h.status == 200; },
//       .on_body = [&](std::string_view block) -> velto::Result<void> { return write(block); },
//       .cancelled = [&] { return cancel.load(); },
//   });
//   if (!head) switch (head.error().kind) { ... }
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

namespace velto::platform::http {

enum class Proxy {
    environment,  // https_proxy / HTTPS_PROXY, all_proxy / ALL_PROXY, no_proxy / NO_PROXY, read at each call
    none,         // direct, whatever the environment says
};

// A redirect target as resolved against the address that answered with it.
struct Target {
    std::string url;                  // absolute
    std::string scheme;               // lower case
    std::string host;                 // as libcurl normalises it (lower case)
    std::optional<std::string> port;  // only when the target names one
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::string path;
    std::optional<std::string> fragment;  // present (maybe empty) when the target has a "#"
};

struct Redirect {
    int before = 0;  // how many redirects were followed before this one
    long status = 0;
    Target target;
};

struct Options {
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds wait_timeout{120'000};
    Proxy proxy = Proxy::environment;
    // Absent: no redirect is ever followed. Returns true to follow this one. A followed 301,
    // 302 or 303 turns a POST into a GET without body; Authorization is dropped when the
    // host changes.
    std::function<bool(const Redirect&)> allow_redirect;
    // The largest block handed to on_body (libcurl's receive buffer).
    std::size_t block_size = 65'536;
    // Test seams; production leaves them empty.
    std::string ca_file;                  // PEM roots used instead of the system's
    std::vector<std::string> connect_to;  // "HOST:PORT:CONNECT-HOST:CONNECT-PORT" entries
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // name, value
    std::optional<std::string> body;                           // sent as is
};

// The head of the final response (after 1xx interim heads and followed redirects).
struct Head {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, values trimmed
    std::optional<std::uint64_t> content_length;
    std::optional<std::string> header(std::string_view lower_name) const;
};

struct Handlers {
    // Called once with the final head. true: read the body; false: stop here (the call then
    // succeeds with this head and no body is read). A message aborts with Error::handler.
    std::function<velto::Result<bool>(const Head&)> on_head;
    // Each block of the body in order. A message aborts with Error::handler.
    std::function<velto::Result<void>(std::string_view)> on_body;
    // Polled during the transfer (at least about once a second); true aborts with Error::cancelled.
    std::function<bool()> cancelled;
};

struct Error {
    enum Kind {
        init,       // the client could not be built
        connect,    // no response head: refused address, resolution, connection, proxy, TLS, certificate,
                    // connection closed before a head
        timeout,    // connect time-out, or a wait for the head or for body data exceeded wait_timeout
        read,       // the body broke off after the head (short body, reset connection)
        handler,    // on_head or on_body answered a message (in `message`)
        cancelled,  // Handlers::cancelled said so
    };
    Kind kind = connect;
    bool head_received = false;  // whether on_head had been called (and answered true)
    std::string message;         // handler's message; for others a technical detail, never user-facing
};

// Sends the request and blocks until the final head has been handled and, when asked for,
// the body has been read to its end. Thread-safe: each call has its own libcurl handle.
std::expected<Head, Error> send(const Request& request, const Options& options, const Handlers& handlers);

}  // namespace velto::platform::http
