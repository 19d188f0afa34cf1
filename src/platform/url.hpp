#pragma once
// A URL parser following the WHATWG URL standard's basic parser for absolute URLs of the
// special network schemes (http, https, ws, wss, ftp), without a base URL. Other schemes
// (file, non-special ones) are outside what this program needs and are refused.
//
// Hosts go through the standard's host parser: IPv6 in brackets, the IPv4 forms (decimal,
// octal, hexadecimal, fewer than four parts), and domains through UTS #46 (ICU) with the options
// the standard names, then its forbidden code points.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto::platform::url {

struct Url {
    std::string scheme;    // lower case, without ":"
    std::string username;  // percent-encoded as serialized
    std::string password;
    std::string host;                   // serialized: ASCII domain, dotted IPv4 or "[" IPv6 "]"
    std::optional<std::uint16_t> port;  // absent when not given or equal to the scheme's default
    std::string path;                   // serialized, starts with "/", dot segments resolved
    std::optional<std::string> query;   // without "?"; present (maybe empty) when the input had one
    std::optional<std::string> fragment;

    // host, and ":" port when there is a port.
    std::string authority() const;
    std::string href() const;
};

// None when the standard's parser returns failure, when the input is not valid UTF-8, or when
// its scheme is outside the subset above.
std::optional<Url> parse(std::string_view input);

}  // namespace velto::platform::url
