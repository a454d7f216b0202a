#pragma once
// Well-formed UTF-8 by the table of RFC 3629 section 4, kept apart from the
// code under test so that it can judge it.
#include <cstddef>
#include <string_view>

// Length of the well-formed sequence at s[i], or 0 when none begins there.
inline std::size_t wellFormedAt(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    auto in = [](unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
    std::size_t left = s.size() - i;
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    if (in(c, 0xC2, 0xDF)) return left >= 2 && in(b(i + 1), 0x80, 0xBF) ? 2 : 0;
    if (left < 3) return 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (in(c, 0xE0, 0xEF)) return in(b(i + 1), lo, hi) && in(b(i + 2), 0x80, 0xBF) ? 3 : 0;
    if (left < 4) return 0;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    if (in(c, 0xF0, 0xF4))
        return in(b(i + 1), lo, hi) && in(b(i + 2), 0x80, 0xBF) && in(b(i + 3), 0x80, 0xBF) ? 4 : 0;
    return 0;
}

inline bool wellFormed(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = wellFormedAt(s, i);
        if (!n) return false;
        i += n;
    }
    return true;
}
