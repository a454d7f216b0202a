/*
 * Builds the two kinds of reply body handlers use: plain-text errors and compact JSON. appendJSON
 * visits the value's variant, writing strings through appendJSONString and maps and records
 * through appendMembers, which recurses back into appendJSON for each value. appendJSONString
 * escapes HTML-sensitive bytes and line separators, and checks each non-ASCII sequence with
 * utf8Length. error and writeJSONText both drop any file and pieces, so the reply goes out from
 * body.
 */
#include "http/reply.hpp"

namespace http {

std::string_view reasonPhrase(unsigned status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 412: return "Precondition Failed";
        case 416: return "Requested Range Not Satisfiable";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        // Any code not listed here gets this phrase.
        default: return "Unknown";
    }
}

void error(response& res, std::string_view message, unsigned status) {
    res.status = status;
    // A length set for an earlier body would not fit the new message.
    res.headers.remove("Content-Length");
    res.headers.set("Content-Type", "text/plain; charset=utf-8");
    res.headers.set("X-Content-Type-Options", "nosniff");
    // Clearing file and pieces makes body the source of the reply.
    res.file.reset();
    res.pieces.clear();
    res.body.assign(message);
    res.body.push_back('\n');
}

namespace {

const char hexDigits[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8Length(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t n;
    unsigned lo = 0x80, hi = 0xBF;
    // C0 and C1 could only start overlong forms of ASCII, and bytes above F4 would pass U+10FFFF,
    // so they fall through to the final else and give 0.
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        // E0 followed by a second byte below A0 would be an overlong form.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        // F0 needs a second byte of at least 90 and F4 one of at most 8F, which keeps code points
        // within U+10000..U+10FFFF.
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else
        return 0;
    // A sequence cut off by the end of s counts as invalid.
    if (i + n > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return n;
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                // Escaping <, > and & lets the JSON sit inside HTML without closing a script
                // element or starting an entity.
                case '<': out += "\\u003c"; break;
                case '>': out += "\\u003e"; break;
                case '&': out += "\\u0026"; break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out.push_back(hexDigits[c >> 4]);
                        out.push_back(hexDigits[c & 15]);
                    } else
                        out.push_back(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        std::size_t n = utf8Length(s, i);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // E2 80 A8 and E2 80 A9 encode U+2028 and U+2029. They are valid inside JSON strings but
        // are line terminators in JavaScript.
        if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out.push_back('"');
}

// Shared by jsonMap, which yields its keys in byte order, and jsonRecord, which keeps the order
// given.
template <class M>
void appendMembers(std::string& out, const M& m) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, val] : m) {
        // A comma goes before every member except the first.
        if (!first) out.push_back(',');
        first = false;
        appendJSONString(out, key);
        out.push_back(':');
        appendJSON(out, val);
    }
    out.push_back('}');
}

void appendJSON(std::string& out, const jsonValue& v) {
    struct visitor {
        std::string& out;
        void operator()(const std::string& s) { appendJSONString(out, s); }
        void operator()(std::int64_t i) { out += std::to_string(i); }
        void operator()(const jsonArray& a) {
            out.push_back('[');
            for (std::size_t k = 0; k < a.size(); ++k) {
                if (k) out.push_back(',');
                appendJSON(out, a[k]);
            }
            out.push_back(']');
        }
        void operator()(const jsonMap& m) { appendMembers(out, m); }
        void operator()(const jsonRecord& r) { appendMembers(out, r); }
    };
    // Each alternative of the variant has its own overload, so a new alternative needs a matching
    // operator().
    std::visit(visitor{out}, v.v);
}

void writeJSONText(response& res, std::string encoded) {
    res.status = 200;
    res.headers.set("Content-Type", "application/json");
    res.file.reset();
    res.pieces.clear();
    res.body = std::move(encoded);
    // The body ends with one line feed after the JSON.
    res.body.push_back('\n');
}

void writeJSON(response& res, const jsonValue& v) {
    std::string out;
    appendJSON(out, v);
    writeJSONText(res, std::move(out));
}

}  // namespace http
