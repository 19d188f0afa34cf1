/*
 * Runs the HTTP client against a local HTTPS server and checks both what the client reports and
 * what the server received. The fixture holds the server and the options; a test scripts replies
 * by name, adjusts the options, and sends through get() or fetch(), which gather head, body and
 * elapsed time. The tests cover the exact request, certificate and scheme refusal, redirects, time
 * limits, handlers that stop a transfer, and proxy choice. Proxy settings live in the process
 * environment, so they are cleared around each test.
 */
#include "platform/http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>

#include "support/https_server.hpp"

namespace velto::platform::http {
namespace {

using namespace std::chrono_literals;
using test::HttpsServer;
using Clock = std::chrono::steady_clock;

class Http : public ::testing::Test {
protected:
    void SetUp() override {
        // A proxy set in the developer's shell would otherwise carry the requests elsewhere and
        // change the results.
        test::clear_proxy_env();
        options.ca_file = server.ca_file().string();
        options.connect_timeout = 2s;
        // The delays scripted in the tests are chosen around this limit: 8 s stalls lie well above
        // it, 0.6 s gaps well below.
        options.wait_timeout = 1500ms;
    }
    void TearDown() override { test::clear_proxy_env(); }

    struct Outcome {
        std::expected<Head, Error> head;
        std::string body;
        double seconds;
    };
    Outcome get(const std::string& path, Handlers handlers = {}) {
        return fetch({.url = server.base() + path}, handlers);
    }
    // Handlers are taken by value so that a default body collector can be added. It refers to the
    // local `out`, which is valid because send() finishes before the return. A test that brings
    // its own on_body finds Outcome::body empty.
    Outcome fetch(const Request& request, Handlers handlers = {}) {
        // The head starts as an error and is overwritten by whatever send() returns.
        Outcome out{std::unexpected(Error{}), "", 0};
        if (!handlers.on_body)
            handlers.on_body = [&](std::string_view b) -> Result<void> {
                out.body += b;
                return {};
            };
        auto start = Clock::now();
        out.head = send(request, options, handlers);
        out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return out;
    }

    HttpsServer server;
    Options options;
};

TEST_F(Http, SendsExactlyTheRequestAndStreamsTheBody) {
    std::string big(2 * 1024 * 1024, 'x');  // above the size where libcurl would add Expect
    server.reply("echo", {{"status", 200}, {"body", std::string(200'000, 'b')}, {"chunk_size", 7'000}});
    std::size_t largest = 0;
    std::string body;
    // Caps the size of the pieces handed to on_body; the largest one is checked against it below.
    options.block_size = 16'384;
    auto r = fetch({.method = "POST",
                    .url = server.base() + "/echo/a%2e%2E/^|[]'!/x",
                    .headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}},
                    .body = big},
                   {.on_body = [&](std::string_view b) -> Result<void> {
                       largest = std::max(largest, b.size());
                       body += b;
                       return {};
                   }});
    ASSERT_TRUE(r.head) << r.head.error().message;
    EXPECT_EQ(r.head->status, 200);
    EXPECT_EQ(r.head->content_length, 200'000u);
    EXPECT_EQ(body, std::string(200'000, 'b'));
    EXPECT_LE(largest, 16'384u);

    auto log = server.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["target"], "/echo/a%2e%2E/^|[]'!/x");  // sent as given, not re-normalised
    std::vector<std::string> names;
    for (auto& h : log[0]["headers"]) names.push_back(h[0]);
    // The list is exact and ordered: Host, the caller's headers as given, then the length. A
    // default such as Accept, User-Agent or Expect slipping in would fail here.
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Authorization", "Content-Type", "Content-Length"}));
    EXPECT_EQ(HttpsServer::body(log[0]), big);
}

TEST_F(Http, RefusesWhatIsNotVerifiedHttps) {
    server.reply("ok", {{"status", 200}, {"body", "ok"}});
    Options production;  // system roots only: the test CA is not among them
    auto head = send({.url = server.base() + "/ok"}, production, {});
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, Error::connect);

    // The same server port is used, so the refusal is due to the scheme and not to a missing
    // listener.
    auto plain = send({.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/ok"}, options, {});
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind, Error::connect);
    // Neither refusal let a request through: the certificate is rejected before the request is
    // sent, and the plain one never arrives as a request.
    EXPECT_TRUE(server.requests().empty());

    auto closed = send({.url = "https://127.0.0.1:" + std::to_string(test::closed_port()) + "/"}, options, {});
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, Error::connect);
}

TEST_F(Http, RedirectsAreTheCallersDecision) {
    server.reply("moved", {{"status", 302}, {"headers", {{"Location", "/there/x#frag"}}}, {"body", "m"}});
    server.reply("there", {{"status", 301}, {"headers", {{"Location", "https://u:p@localhost:8443/y"}}}});

    auto r = get("/moved");  // no decision: never followed
    ASSERT_TRUE(r.head) << r.head.error().kind << r.head.error().message;
    EXPECT_EQ(r.head->status, 302);
    EXPECT_EQ(r.body, "m");
    EXPECT_EQ(server.requests().size(), 1u);

    std::vector<Redirect> seen;
    // `before` is the number of redirects already followed: 0 for the first, which is allowed, and
    // 1 for the second, which is refused.
    options.allow_redirect = [&](const Redirect& redirect) {
        seen.push_back(redirect);
        return redirect.before == 0;
    };
    r = fetch({.url = server.base() + "/moved", .headers = {{"Authorization", "Bearer k"}}});
    ASSERT_TRUE(r.head);
    EXPECT_EQ(r.head->status, 301);  // the second redirect was refused and is the answer
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].status, 302);
    // The Location was just a path, so scheme, host and port come from the URL that was requested.
    EXPECT_EQ(seen[0].target.scheme, "https");
    EXPECT_EQ(seen[0].target.host, "127.0.0.1");
    EXPECT_EQ(seen[0].target.port, std::to_string(server.port()));
    EXPECT_EQ(seen[0].target.path, "/there/x");
    EXPECT_EQ(seen[0].target.fragment, "frag");
    EXPECT_FALSE(seen[0].target.user);
    EXPECT_EQ(seen[1].before, 1);
    EXPECT_EQ(seen[1].target.host, "localhost");
    EXPECT_EQ(seen[1].target.port, "8443");
    EXPECT_EQ(seen[1].target.user, "u");
    EXPECT_EQ(seen[1].target.password, "p");
    EXPECT_FALSE(seen[1].target.fragment);

    auto log = server.requests();
    // One request from the first get, then /moved and /there/x; the refused target was not
    // requested.
    ASSERT_EQ(log.size(), 3u);
    // The fragment is known to the callback but is not part of the request.
    EXPECT_EQ(log[2]["target"], "/there/x");
    for (auto& h : log[2]["headers"]) EXPECT_NE(h[0], "Referer");
}

TEST_F(Http, WaitsAreBoundedOneByOne) {
    server.reply("late", {{"status", 200}, {"body", "x"}, {"head_delay", 8}});
    server.reply("silent", {{"status", 200}, {"body", "xyz"}, {"stall", 8}});
    server.reply("drip", {{"status", 200}, {"body", "abcdef"}, {"chunk_size", 1}, {"drip", 0.6}});
    // `ok` tells whether the transfer completes, `head` whether a head had arrived before the
    // time-out. A late head and a stalled body both time out but differ in that flag.
    struct {
        const char* path;
        bool ok;
        bool head;
    } cases[] = {
        {"/late", false, false},
        {"/silent", false, true},
        {"/drip", true, true},  // 3 s in all, never 1.5 s without data
    };
    for (auto& c : cases) {
        auto r = get(c.path);
        EXPECT_EQ(bool(r.head), c.ok) << c.path;
        if (!r.head) {
            EXPECT_EQ(r.head.error().kind, Error::timeout) << c.path;
            EXPECT_EQ(r.head.error().head_received, c.head) << c.path;
            // Less than the server's 8 s delay, so it was the client that gave up.
            EXPECT_LT(r.seconds, 5.0) << c.path;
        } else {
            EXPECT_EQ(r.body, "abcdef");
            // Six single bytes with 0.6 s gaps take about 3 s, twice the wait limit, which shows
            // that the limit restarts with data instead of bounding the whole transfer.
            EXPECT_GT(r.seconds, 2.5);
        }
    }

    test::SilentPort tarpit;  // TCP accepted, TLS never answered
    // The TCP connection succeeds here, so this limit has to cover the TLS handshake as well.
    options.connect_timeout = 1s;
    auto start = Clock::now();
    auto head = send({.url = "https://127.0.0.1:" + std::to_string(tarpit.port()) + "/"}, options, {});
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, Error::timeout);
    EXPECT_LT(Clock::now() - start, 4s);
}

TEST_F(Http, HandlersStopTheTransfer) {
    server.reply("unauthorized", {{"status", 401}, {"content_length", 100}, {"stall", 8}});
    // Announces 1000 bytes but delivers 10; the early end must be a read error and not a short
    // success.
    server.reply("short", {{"status", 200}, {"content_length", 1000}, {"body", "0123456789"}});
    // The 103 head is provisional; the one reported must be the 200 that follows it.
    server.reply("interim",
                 {{"raw", "HTTP/1.1 103 Early\r\nLink: x\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
    server.reply("big", {{"status", 200}, {"body", std::string(100'000, 'z')}, {"chunk_size", 1000}});

    // A refused head answers at once; waiting for the announced body would end in a time-out.
    auto r = get("/unauthorized", {.on_head = [](const Head& h) -> Result<bool> { return h.status == 200; }});
    // A false from on_head is a normal stop, not an error: the caller still gets the head.
    ASSERT_TRUE(r.head);
    EXPECT_EQ(r.head->status, 401);

    r = get("/short");
    ASSERT_FALSE(r.head);
    EXPECT_EQ(r.head.error().kind, Error::read);

    r = get("/interim");
    ASSERT_TRUE(r.head) << r.head.error().message;
    EXPECT_EQ(r.head->status, 200);
    EXPECT_EQ(r.body, "ok");

    std::size_t received = 0;
    r = get("/big", {.on_body = [&](std::string_view b) -> Result<void> {
                received += b.size();
                // With this body the limit is passed early, long before the 100000 bytes are
                // through.
                if (received > 5'000) return fail("enough");
                return {};
            }});
    ASSERT_FALSE(r.head);
    EXPECT_EQ(r.head.error().kind, Error::handler);
    EXPECT_EQ(r.head.error().message, "enough");
    // The body handler runs after the head was accepted, so the flag is set; when on_head itself
    // fails, as in the next case, it is not.
    EXPECT_TRUE(r.head.error().head_received);

    r = get("/big", {.on_head = [](const Head&) -> Result<bool> { return fail("no"); }});
    ASSERT_FALSE(r.head);
    EXPECT_EQ(r.head.error().kind, Error::handler);
    EXPECT_FALSE(r.head.error().head_received);

    r = get("/big", {.cancelled = [] { return true; }});
    ASSERT_FALSE(r.head);
    EXPECT_EQ(r.head.error().kind, Error::cancelled);

    // A handler that throws never unwinds through libcurl: the transfer fails as the client's fault.
    const std::function<void()> throws = [] { throw std::runtime_error("handler broke"); };
    // Each entry sets one handler; fetch() fills in the body collector where it is absent.
    const Handlers throwing[] = {
        {.on_head = [&](const Head&) -> Result<bool> {
            throws();
            return true;
        }},
        {.on_body = [&](std::string_view) -> Result<void> {
            throws();
            return {};
        }},
        {.cancelled =
             [&] {
                 throws();
                 return false;
             }},
    };
    for (const auto& handlers : throwing) {
        // Stays empty if get() throws, so the check after it stops the test before a missing
        // result is used.
        std::optional<Outcome> thrown;
        EXPECT_NO_THROW(thrown = get("/big", handlers));
        ASSERT_TRUE(thrown);
        ASSERT_FALSE(thrown->head);
        // A thrown exception has a kind of its own, apart from Error::handler for a failure the
        // handler returns.
        EXPECT_EQ(thrown->head.error().kind, Error::init);
    }
}

TEST_F(Http, ProxyComesFromTheEnvironmentOnly) {
    server.reply("ok", {{"status", 200}, {"body", "ok"}});
    test::ConnectProxy proxy;
    const std::string target = "127.0.0.1:" + std::to_string(server.port());
    // `used` says whether the request should pass through the proxy. NO_PROXY naming the host
    // overrides HTTPS_PROXY, and Proxy::none ignores the variables altogether.
    struct {
        std::vector<std::pair<const char*, std::string>> env;
        Proxy choice;
        bool used;
    } cases[] = {
        {{{"HTTPS_PROXY", proxy.url()}}, Proxy::environment, true},
        {{{"https_proxy", proxy.url()}}, Proxy::environment, true},
        {{{"ALL_PROXY", proxy.url()}}, Proxy::environment, true},
        {{{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "127.0.0.1"}}, Proxy::environment, false},
        {{{"http_proxy", proxy.url()}, {"HTTP_PROXY", proxy.url()}}, Proxy::environment, false},  // plain-HTTP only
        {{{"HTTPS_PROXY", proxy.url()}, {"ALL_PROXY", proxy.url()}}, Proxy::none, false},
    };
    // The proxy's list grows over the cases, so each one is judged by the difference from the
    // previous count.
    std::size_t before = 0;
    for (auto& c : cases) {
        // Variables from the previous case would otherwise still be set and could decide this one.
        test::clear_proxy_env();
        for (auto& [name, value] : c.env) ::setenv(name, value.c_str(), 1);
        options.proxy = c.choice;
        auto r = get("/ok");
        // The request must succeed in each case: without the proxy it goes straight to the server.
        ASSERT_TRUE(r.head) << r.head.error().message;
        EXPECT_EQ(r.body, "ok");
        auto connects = proxy.connects();
        EXPECT_EQ(connects.size() - before, c.used ? 1u : 0u) << c.env[0].first;
        if (c.used) {
            // The tunnel is asked for by the server's host and port.
            EXPECT_EQ(connects.back(), target);
        }
        before = connects.size();
    }
}

}  // namespace
}  // namespace velto::platform::http
