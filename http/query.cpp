/*
 * Decodes form-style query strings and the Cookie header. queryFirst walks the raw query pair by
 * pair, decodes each key and value with queryUnescape, and returns the first value whose decoded
 * key equals the one asked for; queryValue reads a miss as empty. cookieValue walks the
 * semicolon-separated parts of each Cookie line in order. It checks names with isTokenChar and
 * values with cookieValueByte, and skips any part that fails rather than stopping.
 */
#include "http/query.hpp"

namespace http {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool queryUnescape(std::string_view in, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        // Here '+' is a blank, unlike in a path.
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            // An escape needs two more bytes, so a '%' or '%4' at the end makes the whole
            // component fail.
            if (i + 2 >= in.size()) return false;
            int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return true;
}

bool isTokenChar(unsigned char c) {
    if (c <= 0x20 || c >= 0x7f) return false;
    switch (c) {
        case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
        case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
            return false;
        default:
            return true;
    }
}

bool cookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

}  // namespace

std::optional<std::string> queryFirst(std::string_view q, std::string_view key) {
    std::string k, v;
    while (!q.empty()) {
        std::size_t amp = q.find('&');
        std::string_view pair = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
        // Empty pairs from '&&' or a trailing '&' are skipped.
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        std::size_t eq = pair.find('=');
        std::string_view rk = pair.substr(0, eq);
        // A pair without '=' has an empty value, so 'a&b=1' gives '' for a.
        std::string_view rv = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        if (!queryUnescape(rk, k) || !queryUnescape(rv, v)) continue;
        // Keys are compared after decoding, so 'a%62' matches key 'ab'. The first match wins, so
        // 'a=1&a=2' gives 1.
        if (k == key) return v;
    }
    return std::nullopt;
}

std::string queryValue(std::string_view rawQuery, std::string_view key) {
    return queryFirst(rawQuery, key).value_or(std::string{});
}

std::optional<std::string> cookieValue(const headerList& headers, std::string_view name) {
    for (std::string_view line : headers.all("Cookie")) {
        line = trim(line);
        while (!line.empty()) {
            std::size_t semi = line.find(';');
            std::string_view part = trim(line.substr(0, semi));
            line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
            if (part.empty()) continue;
            std::size_t eq = part.find('=');
            std::string_view n = part.substr(0, eq);
            std::string_view v = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
            if (n.empty()) continue;
            bool token = true;
            for (unsigned char c : n) token = token && isTokenChar(c);
            // Names compare with exact case. A name holding a separator or control byte makes that
            // part be skipped.
            if (!token || n != name) continue;
            // One pair of surrounding quotes is removed, so '"x"' gives x.
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            bool ok = true;
            // Spaces and commas pass. A quote, semicolon, backslash or control byte inside rejects
            // the value, and the search goes on to later parts.
            for (unsigned char c : v) ok = ok && cookieValueByte(c);
            if (!ok) continue;
            return std::string(v);
        }
    }
    return std::nullopt;
}

}  // namespace http
