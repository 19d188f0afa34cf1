#include "text.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velto::text {

std::optional<char32_t> decode(std::string_view text, std::size_t& i) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char b = s[i];
    if (b < 0x80) {
        ++i;
        return b;
    }
    // The second byte's range rules out overlong forms, surrogates and values past U+10FFFF.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t c = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        c = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        c = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        ++i;
        return std::nullopt;
    }
    std::size_t k = 1;
    while (k < len && i + k < text.size()) {
        const unsigned char next = s[i + k];
        if (k == 1 ? (next < lo || next > hi) : (next < 0x80 || next > 0xBF)) break;
        c = (c << 6) | (next & 0x3F);
        ++k;
    }
    i += k;
    if (k < len) return std::nullopt;
    return c;
}

void encode(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string repair(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t at = i;
        if (decode(bytes, i))
            out.append(bytes.substr(at, i - at));
        else
            encode(REPLACEMENT, out);
    }
    return out;
}

bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        const auto c = decode(text, next);
        if (!c || !white_space(*c)) break;
        begin = next;
    }
    return text.substr(begin);
}

std::string_view trim(std::string_view text) {
    text = trim_start(text);
    std::size_t end = text.size();
    while (end > 0) {
        // The lead byte of the last sequence: continuation bytes never start a scalar value.
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t next = start;
        const auto c = decode(text, next);
        if (!c || next != end || !white_space(*c)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::size_t length(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) decode(text, i);
    return n;
}

namespace {

#if defined(__SSE2__)

// Sixteen bytes at a time: a byte must be a continuation exactly when one of the three bytes
// before it opens a sequence that long, and the byte after E0, ED, F0 and F4 has a narrower
// range (no overlong form, no surrogate, nothing past U+10FFFF). C0, C1 and F5..FF never occur.
// Articles are mostly CJK text, where a byte-wise loop costs more than the statement itself.
struct Utf8Blocks {
    __m128i error = _mm_setzero_si128();
    __m128i prev = _mm_setzero_si128();
    __m128i prev_lead2 = _mm_setzero_si128();  // bytes >= C0
    __m128i prev_lead3 = _mm_setzero_si128();  // bytes >= E0
    __m128i prev_lead4 = _mm_setzero_si128();  // bytes >= F0

    static __m128i ge(__m128i v, unsigned char k) {
        const __m128i key = _mm_set1_epi8(static_cast<char>(k));
        return _mm_cmpeq_epi8(_mm_max_epu8(v, key), v);
    }
    static __m128i eq(__m128i v, unsigned char k) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(k))); }
    // The vector of the bytes `N` places earlier, taking the last ones of the previous block.
    template <int N>
    static __m128i earlier(__m128i now, __m128i before) {
        return _mm_or_si128(_mm_slli_si128(now, N), _mm_srli_si128(before, 16 - N));
    }

    void add(__m128i b) {
        const __m128i lead2 = ge(b, 0xC0), lead3 = ge(b, 0xE0), lead4 = ge(b, 0xF0);
        const __m128i cont = eq(_mm_and_si128(b, _mm_set1_epi8(static_cast<char>(0xC0))), 0x80);
        const __m128i must = _mm_or_si128(earlier<1>(lead2, prev_lead2),
                                          _mm_or_si128(earlier<2>(lead3, prev_lead3), earlier<3>(lead4, prev_lead4)));
        __m128i bad = _mm_xor_si128(must, cont);
        bad = _mm_or_si128(bad, _mm_or_si128(_mm_andnot_si128(ge(b, 0xC2), lead2), ge(b, 0xF5)));
        const __m128i p1 = earlier<1>(b, prev);
        const __m128i high_a0 = ge(b, 0xA0), high_90 = ge(b, 0x90);
        bad = _mm_or_si128(bad, _mm_andnot_si128(high_a0, eq(p1, 0xE0)));
        bad = _mm_or_si128(bad, _mm_and_si128(high_a0, eq(p1, 0xED)));
        bad = _mm_or_si128(bad, _mm_andnot_si128(high_90, eq(p1, 0xF0)));
        bad = _mm_or_si128(bad, _mm_and_si128(high_90, eq(p1, 0xF4)));
        error = _mm_or_si128(error, bad);
        prev = b;
        prev_lead2 = lead2;
        prev_lead3 = lead3;
        prev_lead4 = lead4;
    }
};

#endif

}  // namespace

bool valid_utf8(std::string_view bytes) {
#if defined(__SSE2__)
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    Utf8Blocks blocks;
    for (; end - p >= 16; p += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Plain ASCII after a block that left no sequence open.
        if (_mm_movemask_epi8(b) == 0 && _mm_movemask_epi8(blocks.prev) == 0) continue;
        blocks.add(b);
        if (_mm_movemask_epi8(blocks.error) != 0) return false;
    }
    // The rest, padded with zeros: a sequence still open at the end meets a zero and fails.
    alignas(16) unsigned char tail[16] = {};
    // An empty view may carry a null pointer, which memcpy must not see even for zero bytes.
    if (end != p) std::memcpy(tail, p, static_cast<std::size_t>(end - p));
    blocks.add(_mm_load_si128(reinterpret_cast<const __m128i*>(tail)));
    return _mm_movemask_epi8(blocks.error) == 0;
#else
    for (std::size_t i = 0; i < bytes.size();)
        if (!decode(bytes, i)) return false;
    return true;
#endif
}

}  // namespace velto::text
