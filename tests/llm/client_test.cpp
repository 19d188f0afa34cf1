/*
 * Runs complete() and test_connection() against a local HTTPS server and a fake key store,
 * comparing the returned text or the exact error message. A test registers a scripted reply under
 * a name, and config() builds settings whose address ends in that name, which is how the server
 * finds the reply. Both the reply and the key must therefore be in place before the call. Server,
 * key store and transport belong to the fixture, so each test starts with new ones.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "llm.hpp"
#include "support/fake_keystore.hpp"
#include "support/https_server.hpp"
#include "support/llm_transport.hpp"

namespace velto::llm {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::HttpsServer;

// Several reply cases and the expected Authorization header spell this value out, so they must
// change along with it.
constexpr std::string_view KEY = "sk-test-123";
// Expected messages are compared byte for byte, so new wording in the client has to be repeated
// here. This one covers HTTP 408 and 504 as well as time-outs noticed locally.
constexpr std::string_view TIMEOUT = "请求超时，服务可能已计费，请确认后再重试。";
// Expected when no response arrives at all: a closed port, an untrusted certificate, or a
// connection that ends without a byte. A body that breaks off midway gives PARTIAL instead.
constexpr std::string_view CONNECT = "无法连接模型服务，请检查网络、证书和服务地址。";
constexpr std::string_view FORMAT = "服务响应格式无效，请检查是否兼容 Chat Completions。";
constexpr std::string_view TOO_LONG = "材料过长，超出模型或服务限制，请缩短材料或更换模型。";
constexpr std::string_view REJECTED = "模型服务拒绝了请求，请检查模型名和服务配置。";
constexpr std::string_view TRUNCATED = "模型回复被截断，请缩短材料或更换模型。";
constexpr std::string_view UNFINISHED = "模型未能完成回复，未采用此结果。";
constexpr std::string_view EMPTY = "模型返回了空内容。";
constexpr std::string_view LEAK = "回复中包含密钥，已丢弃。请核对服务地址并更换密钥。";
constexpr std::string_view TOO_BIG = "模型响应超过 8 MiB，未采用此结果。";
constexpr std::string_view REDIRECT = "服务要求重定向，已停止请求。请核对目标地址。";
constexpr std::string_view AUTH = "模型服务鉴权失败，请检查 API Key 和模型访问权限。";
constexpr std::string_view RATE = "请求过于频繁或额度不足，请检查配额后再试。";
constexpr std::string_view PARTIAL = "未能完整接收模型回复，请检查网络。";

// Builds a reply with one choice. The additional braces make "choices" an array holding one
// object; with a pair fewer the JSON library would build an object. Both parameters are JSON
// values, so a case can pass null or a number where a string belongs.
std::string choice(const json& content, const json& finish = "stop") {
    return json{{"choices", {{{"finish_reason", finish}, {"message", {{"content", content}, {"role", "assistant"}}}}}}}
        .dump();
}

class Client : public ::testing::Test {
protected:
    // The two limits are short so that the time-out cases finish quickly; the delays of 8 and 10
    // in those cases are meant to exceed them.
    void SetUp() override { transport = test::loopback_transport(server, keys, 2s, 1500ms); }
    // Environment variables outlive a test, and a leftover proxy setting would redirect the
    // requests of later tests in the same process.
    void TearDown() override { test::clear_proxy_env(); }

    // Settings whose address selects the server's reply by its first path segment.
    store::Config config(const std::string& name) {
        store::Config c{server.base() + "/" + name, "model-x", "c0ffee00-0000-4000-8000-000000000000"};
        // Files the key under the account that entry() derives from these settings, so that
        // complete() finds it. Settings altered afterwards may point to another account, which
        // StepsBeforeTheRequest uses to provoke a missing key.
        keys.items[{"Velto", entry(c)->account}] = std::string(KEY);
        return c;
    }
    // Registers the reply first, then makes the call that fetches it.
    Result<std::string> ask(const std::string& name, const json& spec) {
        server.reply(name, spec);
        return complete(config(name), Prompt{"sys", "user"}, transport);
    }
    Result<std::string> body(const std::string& name, const std::string& text, int status = 200) {
        return ask(name, {{"status", status}, {"body", text}});
    }

    // Members are destroyed in reverse order, so the transport goes before the key store it points
    // to.
    HttpsServer server;
    test::FakeKeyStore keys;
    Transport transport;
};

// Wraps a message as a failed result, so one expected column can hold both successes and failures.
// A reply whose text merely equals an error message would not match.
Result<std::string> message(std::string_view m) { return fail(std::string(m)); }

TEST_F(Client, SendsTheRequestAsSpecified) {
    auto r = body("ok", choice("  hello  "));
    EXPECT_EQ(r, "  hello  ");  // returned exactly as received
    auto log = server.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["target"], "/ok/chat/completions");
    // Compared as an ordered list of pairs, so an added, missing or reordered header fails. 114 is
    // the length in bytes of the body checked next and changes with the prompts or the model name.
    EXPECT_EQ(log[0]["headers"],
              json::parse(R"([["Host","127.0.0.1:)" + std::to_string(server.port()) +
                          R"("],["Authorization","Bearer sk-test-123"],["Content-Type","application/json"],)"
                          R"(["Content-Length","114"]])"));
    EXPECT_EQ(HttpsServer::body(log[0]),
              R"({"messages":[{"content":"sys","role":"system"},{"content":"user","role":"user"}],)"
              R"("model":"model-x","stream":false})");
}

TEST_F(Client, RequestBodyInTheMaterialsForm) {
    auto b = request_body("m\u00e9", Prompt{"q\"\\\t\n\r\b\f\x01\x1f/\x7f\u4e2d", "{\"a\":1}"});
    EXPECT_EQ(b,
              "{\"messages\":[{\"content\":\"q\\\"\\\\\\t\\n\\r\\b\\f\\u0001\\u001f/\x7f\u4e2d\",\"role\":\"system\"},"
              "{\"content\":\"{\\\"a\\\":1}\",\"role\":\"user\"}],\"model\":\"m\u00e9\",\"stream\":false}");
}

TEST_F(Client, StatusTable) {
    // Statuses decided without reading the body. 400 and 422 are absent because their message
    // depends on the body; ReplyChecks covers them.
    const struct {
        int status;
        std::string_view expected;
    } cases[] = {
        {301, REDIRECT},
        {302, REDIRECT},
        {307, REDIRECT},
        {308, REDIRECT},
        {300, REDIRECT},
        {399, REDIRECT},
        {401, AUTH},
        {403, AUTH},
        {408, TIMEOUT},
        {504, TIMEOUT},
        {413, TOO_LONG},
        {429, RATE},
        {402, "模型服务返回 HTTP 402，请检查服务地址和模型名。"},
        {404, "模型服务返回 HTTP 404，请检查服务地址和模型名。"},
        {500, "模型服务返回 HTTP 500，请检查服务地址和模型名。"},
        {502, "模型服务返回 HTTP 502，请检查服务地址和模型名。"},
    };
    for (const auto& c : cases) {
        // The body would be a valid reply, and the location a valid service: neither is used.
        std::string name = "s" + std::to_string(c.status);
        // A client that followed the redirect would return "followed" instead of the expected
        // message.
        server.reply("ok", {{"status", 200}, {"body", choice("followed")}});
        EXPECT_EQ(
            ask(name,
                {{"status", c.status}, {"headers", {{"Location", server.base() + "/ok"}}}, {"body", choice("hi")}}),
            message(c.expected))
            << c.status;
    }
    // Must come before the request below, which would add one to the count.
    EXPECT_EQ(server.requests().size(), std::size(cases));  // no redirect was followed

    // A refused status answers at once: waiting for the announced body would end in the time-out message.
    EXPECT_EQ(ask("hang", {{"status", 401}, {"content_length", 100}, {"stall", 10}}), message(AUTH));
}

TEST_F(Client, Transport) {
    test::SilentPort tarpit;
    // Separates a slow reply from a stalled one. The "drip" body is 86 bytes, sent in 8 pieces of
    // at most 12, and must succeed because data keeps arriving; "silent" must time out. "short"
    // announces 1000 bytes but ends early, which is a partial reply and not a format error.
    const struct {
        const char* name;
        json spec;
        Result<std::string> expected;
    } cases[] = {
        {"late", {{"status", 200}, {"body", choice("x")}, {"head_delay", 8}}, message(TIMEOUT)},
        {"silent", {{"status", 200}, {"body", choice("x")}, {"stall", 8}}, message(TIMEOUT)},
        {"drip", {{"status", 200}, {"body", choice("slow")}, {"chunk_size", 12}, {"drip", 0.5}}, "slow"},
        {"short", {{"status", 200}, {"body", choice("x")}, {"content_length", 1000}}, message(PARTIAL)},
        {"nothing", {{"raw", ""}}, message(CONNECT)},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(c.name, c.spec), c.expected) << c.name;

    // Stores a key for the other address too; without it the call would stop at the key lookup and
    // never try to connect.
    auto elsewhere = [&](int port) {
        store::Config c{"https://127.0.0.1:" + std::to_string(port) + "/v1", "m", "c1"};
        keys.items[{"Velto", entry(c)->account}] = "k";
        return complete(c, Prompt{}, transport);
    };
    // Shortens the wait for the port that never answers. The transport belongs to this test alone,
    // so later tests keep their own limits.
    transport.http.connect_timeout = 1s;
    EXPECT_EQ(elsewhere(tarpit.port()), message(TIMEOUT));  // TLS handshake never answered
    EXPECT_EQ(elsewhere(test::closed_port()), message(CONNECT));

    // Production settings trust the system roots only, not the test CA.
    server.reply("ok", {{"status", 200}, {"body", choice("hi")}});
    Transport production;
    // Without a key store the call could not get as far as the certificate check.
    production.keys = &keys;
    EXPECT_EQ(complete(config("ok"), Prompt{}, production), message(CONNECT));
}

TEST_F(Client, ProxyFromTheEnvironment) {
    test::ConnectProxy proxy;
    server.reply("ok", {{"status", 200}, {"body", choice("hi")}});
    ::setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
    // Success shows that the request was tunnelled: the proxy sees only the host and port, while
    // TLS runs end to end with the test server.
    EXPECT_EQ(complete(config("ok"), Prompt{}, transport), "hi");
    ASSERT_EQ(proxy.connects().size(), 1u);
    EXPECT_EQ(proxy.connects()[0], "127.0.0.1:" + std::to_string(server.port()));

    ::setenv("NO_PROXY", "127.0.0.1", 1);
    // HTTPS_PROXY is still set, so an unchanged connect count proves the exemption won. The same
    // transport serves both calls, so the environment is not fixed when it is made.
    EXPECT_EQ(complete(config("ok"), Prompt{}, transport), "hi");
    EXPECT_EQ(proxy.connects().size(), 1u);
}

TEST_F(Client, ReplySizeCap) {
    const std::size_t cap = 8 * 1024 * 1024;
    std::string exact = choice("x");
    // Pads a valid reply to exactly the cap: choice("x") is 83 bytes, so 8388525 spaces are added
    // to reach 8388608. White space there is legal JSON, so the reply still parses and only its
    // size is under test.
    exact.insert(exact.size() - 1, std::string(cap - exact.size(), ' '));  // JSON white space before the last "}"
    ASSERT_EQ(exact.size(), cap);
    auto file = server.dir() / "big";
    // A chunked reply carries no Content-Length, so the cap has to be enforced while bytes are
    // counted. Each size is tried both ways for that reason.
    const struct {
        std::string text;
        bool chunked;
        Result<std::string> expected;
    } cases[] = {
        {exact, false, "x"},
        {exact, true, "x"},
        {exact + " ", false, message(TOO_BIG)},
        {exact + " ", true, message(TOO_BIG)},
        {std::string(cap + 1, '{'), false, message(TOO_BIG)},  // the size wins over the format
    };
    for (const auto& c : cases) {
        // Rewritten for each case and closed at the end of the statement, so the server reads the
        // complete new text.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
        EXPECT_EQ(ask("big", {{"status", 200}, {"body_file", file.string()}, {"chunked", c.chunked}}), c.expected)
            << c.text.size() << (c.chunked ? " chunked" : "");
    }
}

TEST_F(Client, ReplyChecks) {
    const std::string deep_error = "{\"error\":" + std::string(200'000, '[') + std::string(200'000, ']') + "}";
    // This nesting sits inside the content string, where the depth limit of the reply does not
    // apply, so the text must come back whole.
    const std::string deep_content = std::string(1'000'000, '[') + std::string(1'000'000, ']');
    // The reply object is depth 1; 512 in all is the most a reply may nest.
    auto nesting = [](std::size_t n) {
        // The object around it adds one level: nesting(511) reaches 512 and is accepted,
        // nesting(512) reaches 513 and is refused.
        return R"({"choices":[{"message":{"content":"hi"}}],"x":)" + std::string(n, '[') + std::string(n, ']') + "}";
    };
    // Rows also fix which check wins. An "error" member rejects the reply even when it is null or
    // empty, and before the finish reason is read. The finish reason comes before the content, so
    // "length" with empty text reports truncation; a finish reason that is not a string is
    // ignored. Only the first choice is read. The key is also looked for in string values of
    // content that is itself JSON, after unescaping, at any depth shown here.
    const struct {
        int status;
        std::string body;
        Result<std::string> expected;
    } cases[] = {
        {400, "oops", message(FORMAT)},
        {400, "{}", message(REJECTED)},
        {422, "[1]", message(REJECTED)},
        {400, R"({"error":{"message":"maximum Context Length is 8k"}})", message(TOO_LONG)},
        {422, R"({"error":"上下文长度超限"})", message(TOO_LONG)},
        {200, R"({"error":"TOO LONG"})", message(TOO_LONG)},
        {200, R"({"error":{"code":"Too_Many_Tokens"}})", message(REJECTED)},  // "too_many", not "too many"
        {200, R"({"error":null,"choices":[{"message":{"content":"hi"}}]})", message(REJECTED)},
        {200, R"({"error":{},"choices":[{"finish_reason":"length","message":{"content":""}}]})", message(REJECTED)},
        {200, "[]", message(FORMAT)},
        {200, "\"x\"", message(FORMAT)},
        {200, "{}", message(FORMAT)},
        {200, R"({"choices":[]})", message(FORMAT)},
        {200, R"({"choices":[1]})", message(FORMAT)},
        {200, R"({"choices":{"message":{"content":"hi"}}})", message(FORMAT)},
        {200, choice(nullptr), message(FORMAT)},
        {200, choice(5), message(FORMAT)},
        {200, R"({"choices":[{"message":{}}]})", message(FORMAT)},
        {200, "{\"choices\":[]} x", message(FORMAT)},
        {200, choice("", "length"), message(TRUNCATED)},
        {200, choice("hi", "content_filter"), message(UNFINISHED)},
        {200, choice("hi", ""), message(UNFINISHED)},
        {200, choice("hi", nullptr), "hi"},
        {200, choice("hi", 5), "hi"},
        {200, R"({"choices":[{"message":{"content":"hi"}}],"usage":{}})", "hi"},
        {201, R"({"choices":[{"message":{"content":"hi"}},{"bad":1}]})", "hi"},
        {200, choice(" \n\u3000"), message(EMPTY)},
        {200, choice("x sk-test-123 y"), message(LEAK)},
        {200, choice("sk-test-1234"), message(LEAK)},
        {200, choice(R"({"a":["x\u0073k-test-123"]})"), message(LEAK)},
        {200, choice(R"({"a":{"b":[["\u0073k-test-123"]]}})"), message(LEAK)},
        {200, choice(R"({"\u0073k-test-123":1})"), R"({"\u0073k-test-123":1})"},
        {200, R"({"choices":[{"message":{"content":"ok"}},{"message":{"content":"sk-test-123"}}]})", "ok"},
        {200, deep_error, message(FORMAT)},
        {200, nesting(511), "hi"},
        {200, nesting(512), message(FORMAT)},
        {200, "\xEF\xBB\xBF" + choice("hi"), "hi"},  // a byte order mark is passed over
        {200, choice(deep_content), deep_content},
    };
    int i = 0;
    for (const auto& c : cases) {
        // A name of its own for each case keeps one case from receiving the reply of another.
        auto name = "r" + std::to_string(i++);
        // The label is cut because some bodies run to hundreds of thousands of characters.
        EXPECT_EQ(body(name, c.body, c.status), c.expected) << c.status << " " << c.body.substr(0, 120);
    }
}

// Checks the order in which a call can be refused: address, credential, key lookup, and only then
// the network. The log of requests stays empty until the connection test.
TEST_F(Client, StepsBeforeTheRequest) {
    server.reply("ok", {{"status", 200}, {"body", choice("hi")}});
    auto c = config("ok");
    using Kind = platform::keystore::Error::Kind;

    // Two faults at once, so the message shows which check runs first.
    auto bad = c;
    bad.base_url = "http://127.0.0.1/v1";
    bad.credential = " ";
    EXPECT_EQ(complete(bad, Prompt{}, transport), message(ADDRESS_MESSAGE));  // the address wins

    auto blank = c;
    blank.credential = " \u3000";
    // Cleared so that the next check sees only this call: a blank credential must be refused
    // without touching the key store.
    keys.calls.clear();
    EXPECT_EQ(complete(blank, Prompt{}, transport), message("请先配置 API Key。"));
    EXPECT_TRUE(keys.calls.empty());

    auto missing = c;
    missing.credential = "other";
    EXPECT_EQ(complete(missing, Prompt{}, transport), message("系统凭据库中没有此服务的密钥，请重新输入 API Key。"));
    // The connection test below uses the same settings and must succeed, so the test relies on
    // this failure not lasting beyond one read.
    keys.fail_read = Kind::locked;
    EXPECT_EQ(complete(c, Prompt{}, transport), message(KEYSTORE_MESSAGE));
    EXPECT_TRUE(server.requests().empty());

    // The scripted reply is "hi", not the "OK" the prompt asks for: the connection test accepts
    // it, while the blank reply further down is refused as empty.
    auto tested = test_connection(c, transport);
    EXPECT_TRUE(tested) << tested.error();
    auto log = server.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(
        json::parse(HttpsServer::body(log[0]))["messages"],
        json::parse(R"([{"content":"这是一次连接测试。","role":"system"},{"content":"仅回复 OK。","role":"user"}])"));
    server.reply("ok", {{"status", 200}, {"body", choice(" ")}});
    tested = test_connection(c, transport);
    ASSERT_FALSE(tested);
    EXPECT_EQ(tested.error(), EMPTY);
}

}  // namespace
}  // namespace velto::llm
