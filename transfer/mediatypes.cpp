/*
 * Maps file names and file contents to media types for download replies. parseMediaType and
 * formatMediaType read and write "type/subtype; name=value" strings through a small forward-only
 * scanner. typeTable merges a built-in extension list with the system's registered types, adds a
 * UTF-8 charset to text types that lack one, and looks extensions up exactly first and then
 * ignoring ASCII case. typeByExtension builds one shared table on first use. typeByContent tries
 * an ordered signature list against the first sniffLength bytes and falls back to
 * application/octet-stream.
 */
#include "transfer/mediatypes.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>

#include "platform/paths.hpp"

namespace transfer {
namespace {

using namespace std::string_view_literals;

// Only ASCII A to Z are lowered; all other bytes, UTF-8 sequences included, pass through
// unchanged, so the result does not depend on locale.
std::string lowerASCII(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

struct builtinRow {
    std::string_view ext;
    std::string_view type;
};

// These rows are added before the system's rows, so a registered type for the same extension
// replaces the built-in one.
constexpr builtinRow builtinRows[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

// RFC 2045 token characters.
bool isTokenChar(unsigned char c) {
    // Space, control bytes, DEL and every byte above 0x7f are refused first; after that only the
    // special characters listed are excluded.
    if (c <= 0x20 || c >= 0x7f) return false;
    return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

bool isToken(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// Used while parsing parameters; unlike isWS in the sniffing code, it also accepts vertical tab.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// A cursor over s that only moves forward. A failed eat leaves i where it was, and token returns
// an empty view without moving when the current byte is not a token character; callers treat that
// empty view as a syntax error.
struct scanner {
    std::string_view s;
    std::size_t i = 0;
    void skipSpace() {
        while (i < s.size() && isSpace(s[i])) ++i;
    }
    std::string_view token() {
        std::size_t start = i;
        while (i < s.size() && isTokenChar(static_cast<unsigned char>(s[i]))) ++i;
        return s.substr(start, i - start);
    }
    bool eat(char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    bool atEnd() const { return i >= s.size(); }
    // A quoted-string, backslash escapes resolved; false when unterminated.
    bool quoted(std::string& out) {
        // On a false return, out may hold a partial value; parseMediaType then rejects the whole
        // string. A backslash as the last byte also counts as unterminated.
        if (!eat('"')) return false;
        while (i < s.size()) {
            char c = s[i++];
            if (c == '"') return true;
            if (c == '\\') {
                if (i >= s.size()) return false;
                c = s[i++];
            }
            out.push_back(c);
        }
        return false;
    }
};

}  // namespace

std::optional<mediaType> parseMediaType(std::string_view s) {
    scanner sc{s};
    sc.skipSpace();
    mediaType m;
    auto type = sc.token();
    // No space is allowed around "/". For example, " Text/HTML ; charset=UTF-8" gives type "text"
    // and subtype "html", and the loop skips the space before ";". The key "charset" is lowered,
    // but the value "UTF-8" keeps its case.
    if (type.empty() || !sc.eat('/')) return std::nullopt;
    auto sub = sc.token();
    if (sub.empty()) return std::nullopt;
    m.type = lowerASCII(type);
    m.subtype = lowerASCII(sub);
    for (;;) {
        sc.skipSpace();
        if (sc.atEnd()) break;
        // Anything other than ";" after the type or after a value refuses the whole string; for
        // example, "text/html x" fails here.
        if (!sc.eat(';')) return std::nullopt;
        sc.skipSpace();
        if (sc.atEnd()) break;  // a trailing ";" is harmless
        auto name = sc.token();
        if (name.empty()) return std::nullopt;
        sc.skipSpace();
        if (!sc.eat('=')) return std::nullopt;
        sc.skipSpace();
        std::string value;
        if (!sc.atEnd() && sc.s[sc.i] == '"') {
            if (!sc.quoted(value)) return std::nullopt;
        } else {
            auto v = sc.token();
            if (v.empty()) return std::nullopt;
            value.assign(v);
        }
        // Names are compared in lower case, so "Charset" and "charset" in the same string count as
        // a duplicate.
        std::string key = lowerASCII(name);
        for (const auto& p : m.params)
            if (p.first == key) return std::nullopt;  // a parameter given twice
        m.params.emplace_back(std::move(key), std::move(value));
    }
    // Sorting by name and then by value makes formatMediaType write parameters in byte order,
    // whatever order the input used.
    std::sort(m.params.begin(), m.params.end());
    return m;
}

std::string formatMediaType(const mediaType& m) {
    std::string out = m.type + "/" + m.subtype;
    for (const auto& [name, value] : m.params) {
        out += "; ";
        out += name;
        out += '=';
        // Token values are written bare. Any other value, including an empty one, is quoted with
        // '"' and '\' escaped; for example, a value of a b is written as "a b".
        if (isToken(value)) {
            out += value;
            continue;
        }
        out += '"';
        for (char c : value) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out;
}

typeTable::typeTable(const std::vector<platform::registeredType>& registered) {
    for (const auto& row : builtinRows) add(std::string(row.ext), std::string(row.type));
    for (const auto& row : registered) {
        // An extension needs a leading dot and at least one more character, so "." alone or "js"
        // without a dot is skipped.
        if (row.ext.size() < 2 || row.ext[0] != '.') continue;
        // Windows often records ".js" as plain text, which browsers refuse to run.
        if (row.ext == ".js" && (row.type == "text/plain" || row.type == "text/plain; charset=utf-8")) continue;
        auto parsed = parseMediaType(row.type);
        // Control characters (a line break inside quotes, or between
        // parameters) would end the header line and start another.
        if (!parsed || std::any_of(row.type.begin(), row.type.end(), [](char c) {
                return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
            }))
            continue;
        // The registered text is kept exactly as given unless a charset has to be supplied. Only
        // in that case is it rewritten, with its names lowered and sorted.
        std::string type = row.type;
        if (type.starts_with("text/")) {
            auto cs = std::find_if(parsed->params.begin(), parsed->params.end(),
                                   [](const auto& p) { return p.first == "charset"; });
            // For example, "text/plain" becomes "text/plain; charset=utf-8", and an empty charset
            // given as "" is set to utf-8. A non-empty charset keeps the original text untouched.
            if (cs == parsed->params.end()) {
                parsed->params.emplace_back("charset", "utf-8");
                std::sort(parsed->params.begin(), parsed->params.end());
                type = formatMediaType(*parsed);
            } else if (cs->second.empty()) {
                cs->second = "utf-8";
                type = formatMediaType(*parsed);
            }
        }
        add(row.ext, type);
    }
}

void typeTable::add(const std::string& ext, const std::string& type) {
    // exact_ keys the extension as given and lower_ keys its ASCII-lowered form; a later add
    // overwrites both.
    exact_[ext] = type;
    lower_[lowerASCII(ext)] = type;
}

std::optional<std::string> typeTable::lookup(std::string_view ext) const {
    if (ext.empty()) return std::nullopt;
    // The exact match is tried first, so a row registered under ".JPG" wins for ".JPG" over a
    // lower-case ".jpg" row. Any other case then falls back to the lowered table. An empty
    // extension finds nothing.
    if (auto it = exact_.find(std::string(ext)); it != exact_.end()) return it->second;
    if (auto it = lower_.find(lowerASCII(ext)); it != lower_.end()) return it->second;
    return std::nullopt;
}

std::optional<std::string> typeTable::byName(std::string_view fileName) const {
    return lookup(platform::nativepath::ext(fileName));
}

std::optional<std::string> typeByExtension(std::string_view fileName) {
    // call_once makes concurrent first callers wait for a single construction. The table is
    // allocated once and kept for the life of the process.
    static std::once_flag once;
    static const typeTable* table = nullptr;
    // Built at the first lookup, whichever request gets there first; read-only afterwards.
    std::call_once(once, [] { table = new typeTable(platform::registeredMediaTypes()); });
    return table->byName(fileName);
}

// ---- Sniffing ----

namespace {

// Whitespace for sniffing is tab, line feed, form feed, carriage return and space; unlike isSpace,
// vertical tab is not included.
bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == 0x0c || c == '\r' || c == ' '; }

enum class sigKind {
    exact,   // the pattern at the first byte
    masked,  // each byte and-ed with the mask equals the pattern
    html,    // a tag name, letters in any case, then " " or ">"
    mp4,     // an ISO media "ftyp" box naming an mp4 brand
    text,    // no binary control byte
};

// skipWS decides whether the signature sees the head from its first non-whitespace byte or from
// byte zero.
struct signature {
    sigKind kind;
    std::string_view pattern;
    std::string_view mask;
    bool skipWS;
    std::string_view type;
};

constexpr std::string_view htmlType = "text/html; charset=utf-8";

// HTML signatures skip leading whitespace and compare their letters in any case.
constexpr signature html(std::string_view tag) { return {sigKind::html, tag, {}, true, htmlType}; }
constexpr signature exact(std::string_view p, std::string_view t) { return {sigKind::exact, p, {}, false, t}; }
constexpr signature masked(std::string_view p, std::string_view m, std::string_view t, bool ws = false) {
    return {sigKind::masked, p, m, ws, t};
}

// Tried in this order; the first match wins (the WHATWG MIME Sniffing
// Standard's selection of resource signatures).
constexpr signature signatures[] = {
    html("<!DOCTYPE HTML"),
    html("<HTML"),
    html("<HEAD"),
    html("<SCRIPT"),
    html("<IFRAME"),
    html("<H1"),
    html("<DIV"),
    html("<FONT"),
    html("<TABLE"),
    html("<A"),
    html("<STYLE"),
    html("<TITLE"),
    html("<B"),
    html("<BODY"),
    html("<BR"),
    html("<P"),
    html("<!--"),
    masked("<?xml", "\xFF\xFF\xFF\xFF\xFF", "text/xml; charset=utf-8", true),
    exact("%PDF-", "application/pdf"),
    exact("%!PS-Adobe-", "application/postscript"),
    // Byte order marks count only in a file of at least four bytes.
    masked("\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    masked("\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"),
    masked("\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"),
    exact("\x00\x00\x01\x00"sv, "image/x-icon"),
    exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    exact("BM", "image/bmp"),
    exact("GIF87a", "image/gif"),
    exact("GIF89a", "image/gif"),
    masked("RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"),
    exact("\x89PNG\x0D\x0A\x1A\x0A", "image/png"),
    exact("\xFF\xD8\xFF", "image/jpeg"),
    masked("FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"),
    exact("ID3", "audio/mpeg"),
    exact("OggS\x00"sv, "application/ogg"),
    exact("MThd\x00\x00\x00\x06"sv, "audio/midi"),
    masked("RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"),
    masked("RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"),
    {sigKind::mp4, {}, {}, false, "video/mp4"},
    exact("\x1A\x45\xDF\xA3", "video/webm"),
    // Any 34 bytes, then "LP".
    masked(std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP", 36),
           std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF", 36),
           "application/vnd.ms-fontobject"),
    exact("\x00\x01\x00\x00"sv, "font/ttf"),
    exact("OTTO", "font/otf"),
    exact("ttcf", "font/collection"),
    exact("wOFF", "font/woff"),
    exact("wOF2", "font/woff2"),
    exact("\x1F\x8B\x08", "application/x-gzip"),
    exact("PK\x03\x04", "application/zip"),
    exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
    exact("\x00" "asm"sv, "application/wasm"),
    {sigKind::text, {}, {}, true, "text/plain; charset=utf-8"},
};

bool matchHTML(std::string_view data, std::string_view tag) {
    // One byte past the tag is needed for the terminator. For example, "<html>" matches the tag
    // "<HTML", but a bare "<p" with nothing after it fails.
    if (data.size() < tag.size() + 1) return false;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        unsigned char want = static_cast<unsigned char>(tag[i]);
        unsigned char got = static_cast<unsigned char>(data[i]);
        // Only data letters are folded, and only where the tag has an upper-case letter, so
        // non-letters such as those in "<!--" must match exactly.
        if (want >= 'A' && want <= 'Z' && got >= 'a' && got <= 'z') got = static_cast<unsigned char>(got - 'a' + 'A');
        if (got != want) return false;
    }
    char next = data[tag.size()];
    return next == ' ' || next == '>';
}

bool matchMP4(std::string_view data) {
    if (data.size() < 12) return false;
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
    // The first four bytes are read as a big-endian box length. For example, bytes 00 00 00 18
    // give 24, which must be a multiple of 4 and no larger than the data.
    std::uint64_t box = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
    if (box % 4 != 0 || box > data.size()) return false;
    if (data.substr(4, 4) != "ftyp") return false;
    // Four-byte brand slots are checked from offset 8 up to the box end, skipping offset 12. With
    // a box of 24, offsets 8, 16 and 20 are checked for "mp4".
    for (std::uint64_t at = 8; at < box; at += 4) {
        if (at == 12) continue;  // the major brand's version number
        if (data.substr(static_cast<std::size_t>(at), 3) == "mp4") return true;
    }
    return false;
}

bool matchText(std::string_view data) {
    for (char ch : data) {
        unsigned char c = static_cast<unsigned char>(ch);
        // Bytes 0x00–0x08, 0x0B, 0x0E–0x1A and 0x1C–0x1F count as binary. Tab, line feed, form
        // feed, carriage return, 0x1B and every byte above 0x1F pass. Empty data passes too, so a
        // file of only whitespace sniffs as text.
        if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) return false;
    }
    return true;
}

bool matches(const signature& sig, std::string_view data) {
    switch (sig.kind) {
        case sigKind::exact:
            return data.starts_with(sig.pattern);
        case sigKind::masked:
            // The pattern's length sets how many bytes are needed. For "<?xml", the all-0xFF mask
            // makes this an exact compare, but one made after leading whitespace.
            if (data.size() < sig.pattern.size()) return false;
            for (std::size_t i = 0; i < sig.pattern.size(); ++i)
                if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(sig.mask[i])) !=
                    static_cast<unsigned char>(sig.pattern[i]))
                    return false;
            return true;
        case sigKind::html:
            return matchHTML(data, sig.pattern);
        case sigKind::mp4:
            return matchMP4(data);
        case sigKind::text:
            return matchText(data);
    }
    // Reached only for a kind outside the enum.
    return false;
}

}  // namespace

std::string typeByContent(std::string_view head) {
    // Only the first sniffLength bytes are considered; a shorter head is used as it is.
    if (head.size() > sniffLength) head = head.substr(0, sniffLength);
    std::size_t firstNonWS = 0;
    while (firstNonWS < head.size() && isWS(static_cast<unsigned char>(head[firstNonWS]))) ++firstNonWS;
    // The first match in table order wins, and the text signature comes last. For example, "
    // <p>x" skips two spaces and matches "<P" as HTML. By contrast, " %PDF-" does not match the
    // PDF signature, because exact signatures never skip whitespace.
    for (const auto& sig : signatures)
        if (matches(sig, sig.skipWS ? head.substr(firstNonWS) : head)) return std::string(sig.type);
    // Reached when no signature matched, which includes any head holding a binary control byte.
    return "application/octet-stream";
}

}  // namespace transfer
