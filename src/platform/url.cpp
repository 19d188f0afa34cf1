/*
 * Turns raw text into a Url with normalised parts and writes one back out as a string. parse()
 * makes one forward pass with a single index: scheme, slashes, credentials, host, port, path,
 * query, fragment, and gives nullopt at the first part it can't accept. A host goes through
 * parse_host(), which picks the bracketed IPv6 reader or else percent-decoding, ICU's domain
 * mapping and, if the last label looks numeric, the IPv4 reader. The other parts are re-encoded
 * byte by byte with a set of characters chosen for each. The only state kept between calls is
 * ICU's domain-mapping object, made on first use.
 */
#include "platform/url.hpp"

#include <unicode/uidna.h>

#include "text.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace velto::platform::url {

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_hex(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked ascii_hex() first: any other character falls through to the last
// line and gives a meaningless number.
int hex_value(char c) {
    if (ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The percent-encode sets of the standard, for one byte (bytes above 0x7E are always encoded).
enum class Set { path, query_special, fragment, userinfo };

// Control bytes and everything outside printable ASCII are encoded whatever the set, so the switch
// only lists printable characters. '%' is in none of the sets, which lets escapes already present
// in the input pass through unchanged instead of being encoded twice.
bool in_set(unsigned char b, Set set) {
    if (b < 0x20 || b > 0x7E) return true;
    switch (set) {
        case Set::fragment: return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
        case Set::query_special: return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' || b == '\'';
        case Set::path:
            return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' || b == '?' || b == '`' || b == '{' ||
                   b == '}';
        case Set::userinfo:
            return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' || b == '?' || b == '`' || b == '{' ||
                   b == '}' || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || b == '[' || b == '\\' ||
                   b == ']' || b == '^' || b == '|';
    }
    return false;
}

// Appends to out, so the path loop can feed it one byte at a time. Multi-byte UTF-8 becomes one
// escape per byte: "é" (C3 A9) gives "%C3%A9".
void encode(std::string& out, std::string_view in, Set set) {
    static constexpr char digits[] = "0123456789ABCDEF";
    for (char ch : in) {
        auto b = static_cast<unsigned char>(ch);
        if (in_set(b, set)) {
            out += '%';
            out += digits[b >> 4];
            out += digits[b & 15];
        } else {
            out += ch;
        }
    }
}

// A '%' without two hex digits after it is kept literally: "%4" and "%zz" stay as they are, "%41"
// becomes "A". The result may hold arbitrary bytes, including invalid UTF-8.
std::string percent_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && ascii_hex(in[i + 1]) && ascii_hex(in[i + 2])) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// The parts are views into s and must not outlive it. There is at least one part, even for empty
// input, and a trailing separator yields a final empty one ("a." gives "a" and ""); the callers
// rely on this when they use parts.back() unchecked.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto at = s.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

// --- IPv4 ---

constexpr std::uint64_t TOO_BIG = std::uint64_t{1} << 40;

// Reads one part as hex ("0x7f"), octal ("017") or decimal. A bare "0x" counts as 0, while an
// empty part or a digit outside the radix ("08") gives nullopt.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : s) {
        int d;
        if (radix == 16 && ascii_hex(c))
            d = hex_value(c);
        else if (ascii_digit(c) && c - '0' < radix)
            d = c - '0';
        else
            return std::nullopt;
        value = value * radix + d;
        // The cap also keeps the next round from overflowing 64 bits, since 2^40 * 16 + 15 still
        // fits. It lies above the largest limit used in ipv4(), 2^32, so a capped value is still
        // refused there.
        if (value > TOO_BIG) value = TOO_BIG;  // saturate: only "too big" matters from here
    }
    return value;
}

// Decides whether a host must be an IPv4 address. One trailing dot is ignored, so "1.2.3.4."
// counts too.
bool ends_in_number(std::string_view domain) {
    auto parts = split(domain, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    auto last = parts.back();
    // An all-digit label counts even when it isn't a valid number: "09" fails as octal, yet "a.09"
    // must go to ipv4() and be refused there, not pass as a domain name.
    if (!last.empty() && std::all_of(last.begin(), last.end(), ascii_digit)) return true;
    return ipv4_number(last).has_value();
}

std::optional<std::string> ipv4(std::string_view domain) {
    auto parts = split(domain, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // With n parts the last one may take 5 - n bytes: below 256 for four parts, below 2^32 for
    // one. The sum below therefore can't carry into the earlier parts.
    std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!out.empty()) out += '.';
        out += std::to_string((address >> shift) & 255);
    }
    return out;
}

// --- IPv6 ---

std::optional<std::string> ipv6(std::string_view in) {
    // Starts zeroed, which matters twice: pieces not written stand for the "::" gap, and the
    // embedded IPv4 code builds each piece on top of its current value.
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    std::optional<int> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
    auto eof = [&] { return p >= in.size(); };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        // compress is the index of the first piece after the gap. The gap itself takes up one
        // piece here, and a second "::" is refused because compress is already set.
        compress = ++piece;
    }
    while (!eof()) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && !eof() && ascii_hex(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        // A dot means the digits just read as hex were the start of an embedded IPv4 address, so
        // the index steps back and they are read again as decimal. That address fills two pieces,
        // hence no more than six may come before it.
        if (!eof() && at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= length;
            if (piece > 6) return std::nullopt;
            int seen = 0;
            while (!eof()) {
                std::optional<unsigned> part;
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (eof() || !ascii_digit(at(p))) return std::nullopt;
                while (!eof() && ascii_digit(at(p))) {
                    unsigned digit = at(p) - '0';
                    if (!part)
                        part = digit;
                    else if (*part == 0)
                        return std::nullopt;
                    else
                        part = *part * 10 + digit;
                    if (*part > 255) return std::nullopt;
                    ++p;
                }
                // Two decimal parts share one 16-bit piece: for "192.168" it is first 0xC0, then
                // 0xC0 * 0x100 + 0xA8 = 0xC0A8. The piece index moves on after the second and
                // fourth part.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return std::nullopt;
            break;
        }
        if (!eof() && at(p) == ':') {
            ++p;
            // A single colon at the end ("1:") is refused. In "1::" the second colon is still
            // there, and the next round takes it as the gap.
            if (eof()) return std::nullopt;
        } else if (!eof()) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    // Moves the pieces after the gap to the end, last one first. For "1::2" the array holds 1, 0,
    // 2 with compress 2 and piece 3, so one swap puts the 2 at index 7 and leaves zeros between.
    // Without a gap exactly eight pieces are needed.
    if (compress) {
        int swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }

    // The first longest run of two or more zero pieces is written as "::".
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        // The strict comparison keeps the first of equally long runs, and best_len starting at 1
        // leaves a lone zero piece written as "0".
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    static constexpr char digits[] = "0123456789abcdef";
    bool skipping = false;
    for (int i = 0; i < 8; ++i) {
        if (skipping && address[i] == 0) continue;
        skipping = false;
        if (i == best) {
            // After an earlier piece its own colon is already written, so one more completes the
            // "::"; at the start both are needed.
            out += i == 0 ? "::" : ":";
            skipping = true;
            continue;
        }
        std::string h;
        unsigned v = address[i];
        do {
            h.insert(h.begin(), digits[v & 15]);
            v >>= 4;
        } while (v);
        out += h;
        if (i != 7) out += ':';
    }
    return out + "]";
}

// --- domains ---

bool forbidden_domain(unsigned char b) {
    if (b <= 0x20 || b == 0x7F) return true;
    switch (b) {
        case '#':
        case '%':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|': return true;
    }
    return false;
}

// UTS #46 ToASCII with the URL standard's options: CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength
// off, CheckBidi and CheckJoiners on, nontransitional. ICU reports the errors of the checks that are off
// as well; those are dropped here.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    // Opened once, on first use, and kept for the life of the process. If ICU can't open it, the
    // pointer stays null and every domain is refused.
    static const UIDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* made = uidna_openUTS46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
            &status);
        return U_SUCCESS(status) ? made : nullptr;
    }();
    if (!idna || domain.size() > 0x7fffffff) return std::nullopt;
    constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                      UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                                      out.data(), static_cast<int32_t>(out.size()), &info, &status);
        // On overflow ICU reports the length it needs, so the second attempt gets a buffer of that
        // size plus a terminator.
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<std::size_t>(length) + 1, '\0');
            continue;
        }
        // An empty result is refused here as well, because the empty-label error is among the
        // ignored ones.
        if (U_FAILURE(status) || (info.errors & ~ignored) != 0 || length <= 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return std::nullopt;
}

std::optional<std::string> parse_host(std::string_view in) {
    if (in.starts_with('[')) {
        if (!in.ends_with(']') || in.size() < 2) return std::nullopt;
        return ipv6(in.substr(1, in.size() - 2));
    }
    // The order matters: decoding can produce invalid UTF-8, so that is checked afterwards, and
    // the forbidden characters are checked after the ICU mapping, which can itself produce ASCII
    // such as "/" from a full-width slash.
    std::string domain = percent_decode(in);
    if (!text::valid_utf8(domain)) return std::nullopt;
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::nullopt;
    for (char c : *ascii)
        if (forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
    if (ends_in_number(*ascii)) return ipv4(*ascii);
    return ascii;
}

// Doubles as the list of accepted schemes: parse() refuses a scheme that has no entry here.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Also matches the escaped spellings, in either case, because the path buffer still holds "%2e"
// undecoded.
bool double_dot(std::string_view s) {
    if (s.size() < 2) return false;
    std::string l;
    for (char c : s) l += lower(c);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

// Host and port without the credentials, which href() adds itself. The port is present only when
// it differs from the scheme's default.
std::string Url::authority() const { return port ? host + ":" + std::to_string(*port) : host; }

std::string Url::href() const {
    std::string out = scheme + "://";
    if (!username.empty() || !password.empty()) {
        out += username;
        if (!password.empty()) out += ":" + password;
        out += "@";
    }
    out += authority() + path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::optional<Url> parse(std::string_view raw) {
    if (!text::valid_utf8(raw)) return std::nullopt;
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string in;
    // Done before any parsing, so a line break inside the scheme or host vanishes instead of
    // ending it.
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') in += c;

    Url url;
    std::size_t p = 0;
    if (in.empty() || !ascii_alpha(in[0])) return std::nullopt;
    while (p < in.size() && (ascii_alpha(in[p]) || ascii_digit(in[p]) || in[p] == '+' || in[p] == '-' || in[p] == '.'))
        url.scheme += lower(in[p++]);
    if (p >= in.size() || in[p] != ':') return std::nullopt;
    ++p;
    auto default_for = default_port(url.scheme);
    if (!default_for) return std::nullopt;

    auto slash = [](char c) { return c == '/' || c == '\\'; };
    while (p < in.size() && slash(in[p])) ++p;

    // Authority: up to the first "/", "\", "?" or "#"; credentials end at its last "@".
    std::size_t end = p;
    while (end < in.size() && !slash(in[end]) && in[end] != '?' && in[end] != '#') ++end;
    std::string_view authority = std::string_view(in).substr(p, end - p);
    p = end;
    // Taking the last "@" means "a@b@host" has the user "a@b", stored as "a%40b", and the host
    // "host". The first colon splits user and password, so later colons belong to the password.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        auto userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        auto colon = userinfo.find(':');
        encode(url.username, userinfo.substr(0, colon), Set::userinfo);
        if (colon != std::string_view::npos) encode(url.password, userinfo.substr(colon + 1), Set::userinfo);
        if (authority.empty()) return std::nullopt;
    }

    std::size_t colon = std::string_view::npos;
    bool brackets = false;
    // Colons inside brackets belong to an IPv6 address; the first one outside starts the port. In
    // "[::1]:8080" that is the one after "]".
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[')
            brackets = true;
        else if (authority[i] == ']')
            brackets = false;
        else if (authority[i] == ':' && !brackets) {
            colon = i;
            break;
        }
    }
    auto host_text = authority.substr(0, colon);
    if (host_text.empty()) return std::nullopt;
    auto host = parse_host(host_text);
    if (!host) return std::nullopt;
    url.host = std::move(*host);
    if (colon != std::string_view::npos) {
        auto port_text = authority.substr(colon + 1);
        if (!std::all_of(port_text.begin(), port_text.end(), ascii_digit)) return std::nullopt;
        // "host:" with nothing after the colon is accepted as having no port. The range check
        // within the loop stops long digit strings before they could overflow.
        if (!port_text.empty()) {
            std::uint32_t port = 0;
            for (char c : port_text) {
                port = port * 10 + (c - '0');
                if (port > 65535) return std::nullopt;
            }
            if (port != *default_for) url.port = static_cast<std::uint16_t>(port);
        }
    }

    // Path: segments between "/" or "\", dot segments resolved as they come.
    std::vector<std::string> segments;
    if (p < in.size() && slash(in[p])) ++p;
    std::string buffer;
    // The end of the path is handled as one more separator, so the last segment is stored too. An
    // empty path stores one empty segment and becomes "/".
    for (;; ++p) {
        bool at_end = p >= in.size() || in[p] == '?' || in[p] == '#';
        if (at_end || slash(in[p])) {
            if (double_dot(buffer)) {
                if (!segments.empty()) segments.pop_back();
                // A dot segment at the end leaves an empty segment, which keeps the trailing
                // slash: "/a/b/.." becomes "/a/". A ".." with nothing left to remove is simply
                // dropped.
                if (at_end) segments.emplace_back();
            } else if (single_dot(buffer)) {
                if (at_end) segments.emplace_back();
            } else {
                segments.push_back(buffer);
            }
            buffer.clear();
            if (at_end) break;
        } else {
            encode(buffer, std::string_view(&in[p], 1), Set::path);
        }
    }
    for (auto& s : segments) url.path += "/" + s;

    if (p < in.size() && in[p] == '?') {
        auto hash = in.find('#', p + 1);
        // Set even when nothing follows the "?", so href() can tell "/a?" from "/a" and writes the
        // bare "?" back. The fragment below works the same way.
        url.query.emplace();
        encode(*url.query, std::string_view(in).substr(p + 1, (hash == std::string::npos ? in.size() : hash) - p - 1),
               Set::query_special);
        p = hash == std::string::npos ? in.size() : hash;
    }
    if (p < in.size() && in[p] == '#') {
        url.fragment.emplace();
        encode(*url.fragment, std::string_view(in).substr(p + 1), Set::fragment);
    }
    return url;
}

}  // namespace velto::platform::url
