/*
 * Tests normalize() and the URL parser under it in two ways: against a table of inputs with known
 * results, and against a Node script over a corpus file plus 4000 generated addresses.
 * normalized() turns each refusal into an empty optional, so both tests compare plain optionals.
 * The comparison hands the whole list to one Node process and then pairs inputs with answers by
 * index, so order and length have to match. It needs `node` to be runnable from the shell and the
 * fixtures to be present in the source tree.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "llm.hpp"
#include "platform/url.hpp"
#include "support/https_server.hpp"

namespace velto::llm {
namespace {

// Built from the source directory set at compile time, so the tests do not depend on the working
// directory. File names are appended directly, hence the trailing slash.
const std::string FIXTURES = std::string(VELTO_SOURCE_DIR) + "/tests/fixtures/url/";

// Folds the result into an optional that can be compared with a table entry or with a missing
// answer from Node. Every refusal passing through here must also carry ADDRESS_MESSAGE, so a
// parser error with its own wording fails the test even where a refusal was expected.
std::optional<std::string> normalized(std::string_view in) {
    auto r = normalize(in);
    if (!r) {
        EXPECT_EQ(r.error(), ADDRESS_MESSAGE);
        return std::nullopt;
    }
    return *r;
}

TEST(Address, Rules) {
    // Cannot be confused with a real result, as an accepted address starts with its scheme.
    const std::string same = "=";
    // Rows pin the order of steps as well as the results. Dot segments are resolved before the
    // endpoint suffix is removed: "/%2e%2E/chat/completions" becomes "/chat/completions", then
    // nothing. The suffix is removed repeatedly and with exact case. "/v1" is added only when
    // api.openai.com is left with no path; port 8443 or a trailing dot on the host prevents it. A
    // default port disappears even when written ":0443".
    const struct {
        const char* in;
        std::optional<std::string> out;  // "=" for unchanged, none for refused
    } cases[] = {
        {"https://example.com/v1/chat/completions", "https://example.com/v1"},
        {"https://example.com/v1/chat/completions/", "https://example.com/v1"},
        {"https://example.com/chat/completions/chat/completions", "https://example.com"},
        {"https://api.openai.com/chat/completions/chat/completions", "https://api.openai.com/v1"},
        {"https://api.openai.com", "https://api.openai.com/v1"},
        {"https://api.openai.com:8443", same},
        {"https://api.openai.com./", "https://api.openai.com."},
        {"https://EXAMPLE.com:443/v1/chat/completions/", "https://example.com/v1"},
        {"\u3000 https://h.com/v1 \u3000", "https://h.com/v1"},
        {"HtTpS://h.com", "https://h.com"},
        {"https://h.com/a@b", same},
        {"https://H.COM:0443/v1", "https://h.com/v1"},
        {"https://h.com:/v1", "https://h.com/v1"},
        {"https://0x7f.1/v1", "https://127.0.0.1/v1"},
        {"https://[0:0:0:0:0:0:0:1]/v1", "https://[::1]/v1"},
        {"https://%61pi.openai.com", "https://api.openai.com/v1"},
        {"https://\uff41pi.openai.com", "https://api.openai.com/v1"},
        {"https://\u4f8b\u5b50.\u6d4b\u8bd5/v1", "https://xn--fsqu00a.xn--0zwm56d/v1"},
        {"https://\u2603.example", "https://xn--n3h.example"},
        {"https://XN--N3H.example/v1/", "https://xn--n3h.example/v1"},
        {"https://\u00e9b--c.com", "https://xn--b--c-9oa.com"},  // hyphens are not checked
        {"https://a\u200db.com", {}},                            // a joiner out of context
        {"https://\u05d0a.com", {}},                             // bidi rule
        {"https://h.com/a{b}`c\"d<e>f", "https://h.com/a%7Bb%7D%60c%22d%3Ce%3Ef"},
        {"https://h.com/\u00e9t\u00e9", "https://h.com/%C3%A9t%C3%A9"},
        {"https://h.com/%2e%2E/chat/completions", "https://h.com"},
        {"https://h.com/v1/../chat/completions", "https://h.com"},
        {"https://h.com/Chat/Completions", same},
        {"https://h.com/x/chat/completionsX", same},
        // Refused, though a URL parser alone would take several of them.
        {"http://h.com", {}},
        {"https:/h.com", {}},
        {"https:///h.com/v1", {}},
        {"https:h.com", {}},
        {"httpss://h.com", {}},
        {"https://u@h.com", {}},
        {"https://h.com:443@x/", {}},
        {"https://h.com/v1?", {}},
        {"https://h.com/v1#", {}},
        {"https://h .com", {}},
        {"https://h.com/a b", {}},
        {"https://h.com/a\u00a0b", {}},
        {"https://h.com/a\\b", {}},
        {"https://h.com/a\u0085b", {}},
        {"https://h.com/\u0085", "https://h.com"},  // trimmed first
        {"https://1.2.3.256/", {}},
        {"https://[fe80::1%25eth0]/", {}},
        {"https://h|.com/", {}},
        {"https://h.com:65536/", {}},
        {"https://h.com/\xff", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        // The optional is tested before it is dereferenced, since refused rows hold none. A "="
        // row then expects its own input back, byte for byte.
        auto expected = c.out && *c.out == same ? std::optional<std::string>(c.in) : c.out;
        EXPECT_EQ(normalized(c.in), expected) << c.in;
    }
}

// Random addresses built from pieces that stress each step of the parser.
std::vector<std::string> generated(std::size_t count) {
    const std::vector<std::string> schemes = {"https://", "https://", "https://",  "HTTPS://",   "hTTps://", "http://",
                                              "https:/",  "https:",   "https:///", "https:\\\\", "wss://",   "ftp://"};
    // Blank in 4 of 10 slots, because user information such as "u@" leads to a refusal and hides
    // what the host and path would have done.
    const std::vector<std::string> users = {"", "", "", "", "u@", "u:p@", ":@", "@", "u%40:p@", "a@b@"};
    // Covers several spellings of one host. "127.1", "0x7f.1" and "2130706433" (127 * 16777216 +
    // 1) are all the IPv4 address 127.0.0.1. A last label that is numeric makes the host an IPv4
    // candidate, so "a.09" and "09.com" take different routes. The rest exercise IPv6,
    // percent-decoding, and the mapping of international names.
    const std::vector<std::string> hosts = {"example.com",
                                            "EXAMPLE.com",
                                            "api.openai.com",
                                            "api.openai.com.",
                                            "127.1",
                                            "0x7f.1",
                                            "2130706433",
                                            "1.2.3.256",
                                            "1.2.3.08",
                                            "0x",
                                            "1.2.3.4.5",
                                            "09.com",
                                            "a.09",
                                            "[::1]",
                                            "[0:0::1]",
                                            "[::ffff:127.0.0.1]",
                                            "[1:2:3:4:5:6:7:8]",
                                            "[fe80::1%25eth0]",
                                            "[::1.2.3]",
                                            "%61pi.openai.com",
                                            "\uff41pi.openai.com",
                                            "\u4f8b\u5b50.\u6d4b\u8bd5",
                                            "\u4f8b\u5b50\u3002\u6d4b\u8bd5",
                                            "xn--fsqu00a.com",
                                            "h|.com",
                                            "a..b",
                                            "ab--c.com",
                                            "-a.com",
                                            "",
                                            "h_.com",
                                            "\u00c9cole.fr",
                                            "h%2e.com",
                                            "h%zz.com",
                                            "H.%43OM",
                                            "h\u00ad.com",
                                            "\u2603.example",
                                            "xn--n3h.example",
                                            "\u05d0\u05d1.com",
                                            "a\u200db.com"};
    // 65535 is the largest valid port and 65536 the first one out of range. An empty port and
    // ":0443" both mean the https default.
    const std::vector<std::string> ports = {"", "", "", ":443", ":8443", ":", ":0443", ":65536", ":65535", ":x", ":80"};
    // Mixes plain and percent-encoded dot segments, backslashes, doubled slashes, queries and
    // fragments, so that path resolution and removal of the endpoint suffix meet in many
    // combinations.
    const std::vector<std::string> paths = {"",
                                            "/",
                                            "/v1",
                                            "/v1/chat/completions",
                                            "/v1/chat/completions/",
                                            "/chat/completions/chat/completions",
                                            "/a/../b",
                                            "/%2e%2E/x",
                                            "/./a/.",
                                            "/a b",
                                            "/a{b}`c\"d<e>f",
                                            "/\u00e9t\u00e9",
                                            "/a@b",
                                            "/a\\b",
                                            "//x//",
                                            "/%zz",
                                            "/x?",
                                            "/x#",
                                            "/x?q=1 'a'#f `g`",
                                            "/a%2fb",
                                            "/.../",
                                            "/Chat/Completions",
                                            "/v1/chat/completions//",
                                            "/\u00fc/..",
                                            "/a/%2e",
                                            "/a|b^c[d]",
                                            "/.%2E/chat/completions",
                                            "\\v1\\.."};
    // Drawn separately for each end, so an address may have white space on one side, both or
    // neither.
    const std::vector<std::string> edges = {"", "", "", " ", "\u3000", "\t", "\n"};
    // The fixed seed lets a failing run be repeated with the same build. The language leaves the
    // order of the pick() calls in the sum below open, so another compiler may build different
    // addresses from it. Adding a piece to a list also changes what is drawn.
    std::mt19937 rng(20261221);
    // The list must not be empty, as its size is the divisor.
    auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(pick(edges) + pick(schemes) + pick(users) + pick(hosts) + pick(ports) + pick(paths) +
                      pick(edges));
    return out;
}

// Each line of the file is a JSON string, so an entry can hold control characters or outer white
// space in escaped form. Blank lines and lines starting with "#" are skipped; a malformed line
// throws and fails the test.
std::vector<std::string> corpus() {
    std::vector<std::string> out;
    std::ifstream in(FIXTURES + "corpus.txt");
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#') out.push_back(nlohmann::json::parse(line).get<std::string>());
    return out;
}

// Passes the inputs in a file and reads the answers from the script's standard output as one JSON
// document. Failures are not reported here: they end as a value that is not an array, which the
// caller checks.
nlohmann::json oracle(const std::vector<std::string>& inputs) {
    test::TempDir dir;
    auto file = dir.path() / "inputs.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // node starts. dump() throws on invalid UTF-8, which is why an input such as "\xff" can only
    // be tested in the table above.
    std::ofstream(file) << nlohmann::json(inputs).dump();
    std::string command = "node '" + FIXTURES + "oracle.mjs' '" + file.string() + "'";
    // Declared after the directory and so destroyed first: pclose waits for node to exit while its
    // input file still exists. When popen fails the pointer is null and pclose is not called.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string text;
    char buffer[65536];
    for (std::size_t n; pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) text.append(buffer, n);
    // With exceptions turned off, empty or broken output gives a discarded value instead of
    // throwing.
    return nlohmann::json::parse(text, nullptr, false);
}

// The standard's bidi rule (RFC 5893, applied to every label of a domain holding a right-to-left
// character) refuses these; Node's parser checks right-to-left labels only, and not one that starts
// with an Arabic-Indic digit. Listed so that any change on either side shows.
const std::set<std::string> BIDI_DIVERGENT = {
    "https://\u0661\u0662.com/",
    "https://a\u0661.com/",
    "https://a\u05d0.com/",
};

TEST(Address, AgreesWithTheWhatwgOracle) {
    auto inputs = corpus();
    // A corpus file that cannot be opened reads as an empty list, which this catches.
    ASSERT_GT(inputs.size(), 100u);
    auto more = generated(4000);
    inputs.insert(inputs.end(), more.begin(), more.end());
    auto answers = oracle(inputs);
    ASSERT_TRUE(answers.is_array()) << "node did not answer";
    // The loop indexes both lists with the same i.
    ASSERT_EQ(answers.size(), inputs.size());
    int accepted = 0, mismatches = 0;
    std::size_t divergent = 0;
    // Stops after about 20 mismatches to keep the log readable. One input can add two, one for
    // parsing and one for normalising.
    for (std::size_t i = 0; i < inputs.size() && mismatches < 20; ++i) {
        const auto& in = inputs[i];
        // Here the two sides must disagree: Node accepts and this parser refuses. If either
        // changes its mind, the failing line tells which one.
        if (BIDI_DIVERGENT.contains(in)) {
            ++divergent;
            EXPECT_TRUE(answers[i]["href"].is_string()) << in;
            EXPECT_FALSE(platform::url::parse(in)) << in;
            EXPECT_FALSE(normalized(in)) << in;
            continue;
        }
        // Each answer needs both "href" and "normalized", null when refused, because indexing a
        // const object by a missing key is undefined.
        const auto& answer = answers[i];
        std::optional<std::string> href;
        if (answer["href"].is_string()) href = answer["href"].get<std::string>();
        // When Node accepts an address with some other scheme, only the parse comparison is
        // skipped; normalisation is still compared. When Node refuses, the parser must refuse too.
        bool ours_scheme = !href || href->starts_with("https:") || href->starts_with("http:") ||
                           href->starts_with("wss:") || href->starts_with("ws:") || href->starts_with("ftp:");
        if (ours_scheme) {
            auto parsed = platform::url::parse(in);
            auto ours = parsed ? std::optional<std::string>(parsed->href()) : std::nullopt;
            if (ours != href) ++mismatches;
            EXPECT_EQ(ours, href) << "parse " << nlohmann::json(in).dump();
        }
        std::optional<std::string> expected;
        if (answer["normalized"].is_string()) expected = answer["normalized"].get<std::string>();
        auto ours = normalized(in);
        if (ours != expected) ++mismatches;
        EXPECT_EQ(ours, expected) << "normalize " << nlohmann::json(in).dump();
        if (ours) {
            ++accepted;
            EXPECT_EQ(normalized(*ours), ours) << "not idempotent: " << nlohmann::json(in).dump();
        }
    }
    // The generator cannot produce the listed addresses, so the corpus must contain them. A loop
    // stopped early by mismatches can fail here as well.
    EXPECT_EQ(divergent, BIDI_DIVERGENT.size());
    EXPECT_GT(accepted, 300);  // the generator must keep reaching the accepting paths
}

}  // namespace
}  // namespace velto::llm
