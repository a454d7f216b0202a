#include "http/content.hpp"

#include <limits>

#include "http/date.hpp"
#include "http/reply.hpp"
#include "platform/process.hpp"

namespace http {
namespace {

// A signed decimal number, nothing else; none when it does not fit 64 bits.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        if (v > (limit - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    if (negative) return v == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                        : -static_cast<std::int64_t>(v);
    return static_cast<std::int64_t>(v);
}

// RFC 7232 section 2.3: W/"..." or "..."; gives the rest after the tag, or
// none when s does not begin with a well-formed entity tag.
std::optional<std::string_view> skipEntityTag(std::string_view s) {
    s = trim(s);
    std::size_t start = s.starts_with("W/") ? 2 : 0;
    if (s.size() - start < 2 || s[start] != '"') return std::nullopt;
    for (std::size_t i = start + 1; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"') return s.substr(i + 1);
        if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return std::nullopt;
    }
    return std::nullopt;
}

// Whether a list of entity tags holds "*" before any malformed member. No
// entity tag can match, since these answers never carry one.
bool listHoldsStar(std::string_view list) {
    for (;;) {
        list = trim(list);
        if (list.empty()) return false;
        if (list[0] == ',') {
            list.remove_prefix(1);
            continue;
        }
        if (list[0] == '*') return true;
        auto rest = skipEntityTag(list);
        if (!rest) return false;
        list = *rest;
    }
}

bool usable(modTime t) { return t && *t != 0; }

// The first value of a request header; an empty field is still present.
std::optional<std::string_view> field(const request& req, std::string_view name) { return req.headers.get(name); }

bool isGetOrHead(const request& req) { return req.method == "GET" || req.method == "HEAD"; }

void serveError(response& res, std::string_view message, unsigned status) {
    for (auto name : {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified"}) res.headers.remove(name);
    error(res, message, status);
}

std::string contentRange(const byteRange& r, std::int64_t size) {
    return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
           std::to_string(size);
}

// 60 lower-case hexadecimal digits from 30 random bytes.
std::string newBoundary() { return platform::randomHex(30); }

}  // namespace

std::optional<std::vector<rangeSpec>> parseRange(std::string_view value) {
    constexpr std::string_view unit = "bytes=";
    if (!value.starts_with(unit)) return std::nullopt;
    value.remove_prefix(unit.size());
    std::vector<rangeSpec> specs;
    while (true) {
        auto comma = value.find(',');
        std::string_view piece = trim(value.substr(0, comma));
        if (!piece.empty()) {
            auto dash = piece.find('-');
            if (dash == std::string_view::npos) return std::nullopt;
            std::string_view a = trim(piece.substr(0, dash));
            std::string_view b = trim(piece.substr(dash + 1));
            rangeSpec r;
            if (a.empty()) {
                // "-n": the last n bytes.
                if (b.empty() || b[0] == '-') return std::nullopt;
                auto n = parseDecimal(b);
                if (!n || *n < 0) return std::nullopt;
                r.lastForm = rangeSpec::bound::number;
                r.last = *n;
            } else {
                auto first = parseDecimal(a);
                if (!first || *first < 0) return std::nullopt;
                r.first = *first;
                if (!b.empty()) {
                    // Whether it is good is only asked when the first byte lies in the file.
                    auto last = parseDecimal(b);
                    r.lastForm = last ? rangeSpec::bound::number : rangeSpec::bound::malformed;
                    r.last = last.value_or(0);
                }
            }
            specs.push_back(r);
        }
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return specs;
}

rangeResolution resolveRanges(const std::vector<rangeSpec>& specs, std::int64_t size) {
    rangeResolution out;
    using outcome = rangeResolution::outcome;
    bool leftOut = false;
    for (const auto& s : specs) {
        byteRange r;
        if (!s.first) {
            std::int64_t n = s.last > size ? size : s.last;
            // A suffix of no bytes ("-0", or any suffix of an empty file)
            // selects nothing: it is left out like a range past the end.
            if (n == 0) {
                leftOut = true;
                continue;
            }
            r.start = size - n;
            r.length = n;
        } else {
            std::int64_t a = *s.first;
            if (a >= size) {
                leftOut = true;
                continue;
            }
            r.start = a;
            if (s.lastForm == rangeSpec::bound::none) {
                r.length = size - a;
            } else {
                if (s.lastForm == rangeSpec::bound::malformed || s.last < a) {
                    out.what = outcome::malformed;
                    out.ranges.clear();
                    return out;
                }
                std::int64_t b = s.last >= size ? size - 1 : s.last;
                r.length = b - a + 1;
            }
        }
        out.ranges.push_back(r);
    }
    if (out.ranges.empty()) {
        // An empty file is served whole to any range, which some clients send on every request.
        out.what = leftOut && size > 0 ? outcome::noOverlap : outcome::whole;
        return out;
    }
    // Ranges that add up to more than the file are a confused or hostile client: serve it whole.
    std::int64_t sum = 0;
    for (const auto& r : out.ranges) {
        if (r.length > size - sum) {
            out.what = outcome::whole;
            out.ranges.clear();
            return out;
        }
        sum += r.length;
    }
    out.what = outcome::ranges;
    return out;
}

preconditionResult checkPreconditions(const request& req, modTime mtime) {
    preconditionResult out;
    // 1 and 2: If-Match, else If-Unmodified-Since.
    bool failed = false;
    if (auto im = field(req, "If-Match")) {
        failed = !listHoldsStar(*im);
    } else if (auto ius = field(req, "If-Unmodified-Since"); ius && usable(mtime)) {
        if (auto t = parseHttpDate(*ius)) failed = *mtime > *t;
    }
    if (failed) {
        out.status = 412;
        return out;
    }
    // 3 and 4: If-None-Match, else If-Modified-Since for GET and HEAD.
    if (auto inm = field(req, "If-None-Match")) {
        if (listHoldsStar(*inm)) {
            out.status = isGetOrHead(req) ? 304 : 412;
            return out;
        }
    } else if (isGetOrHead(req)) {
        if (auto ims = field(req, "If-Modified-Since"); ims && usable(mtime)) {
            if (auto t = parseHttpDate(*ims); t && *mtime <= *t) {
                out.status = 304;
                return out;
            }
        }
    }
    // 5: If-Range, for GET and HEAD only. An entity tag never matches.
    out.keepRange = true;
    if (isGetOrHead(req)) {
        if (auto ir = field(req, "If-Range")) {
            if (skipEntityTag(*ir) || !mtime) {
                out.keepRange = false;
            } else {
                auto t = parseHttpDate(*ir);
                out.keepRange = t && *t == *mtime;
            }
        }
    }
    return out;
}

void serveContent(response& res, const request& req, const content& c) {
    if (usable(c.mtime)) res.headers.set("Last-Modified", httpDate(*c.mtime));

    auto pre = checkPreconditions(req, c.mtime);
    if (pre.status == 412) {
        res.status = 412;
        return;
    }
    if (pre.status == 304) {
        res.status = 304;
        for (auto name : {"Content-Type", "Content-Length", "Content-Encoding"}) res.headers.remove(name);
        return;
    }
    // An empty Range field asks for no range.
    std::optional<std::string_view> rangeValue;
    if (pre.keepRange) rangeValue = field(req, "Range");
    if (rangeValue && rangeValue->empty()) rangeValue.reset();

    std::optional<std::string> type = c.typeByName(c.name);
    if (!type) {
        // Only the head of the file is read; the positional read leaves nothing to rewind.
        std::string head(c.sniffBytes, '\0');
        auto got = c.file->readAt(head.data(), head.size(), 0);
        head.resize(got ? *got : 0);
        type = c.typeByContent(head);
    }
    res.headers.set("Content-Type", *type);

    std::int64_t size = 0;
    if (c.knownSize) {
        size = *c.knownSize;
    } else {
        auto length = c.file->length();
        if (!length) {
            serveError(res, "seeker can't seek", 500);
            return;
        }
        size = *length;
    }
    if (size < 0) {
        serveError(res, "negative content size computed", 500);
        return;
    }

    rangeResolution ranges;
    if (rangeValue) {
        auto specs = parseRange(*rangeValue);
        if (!specs) {
            serveError(res, "invalid range", 416);
            return;
        }
        ranges = resolveRanges(*specs, size);
    }

    res.file = c.file;
    res.pieces.clear();
    std::int64_t sendSize = size;
    switch (ranges.what) {
        case rangeResolution::outcome::malformed:
            serveError(res, "invalid range", 416);
            return;
        case rangeResolution::outcome::noOverlap:
            res.headers.set("Content-Range", "bytes */" + std::to_string(size));
            serveError(res, "invalid range: failed to overlap", 416);
            return;
        case rangeResolution::outcome::whole:
            res.status = 200;
            res.pieces.push_back({{}, 0, size});
            break;
        case rangeResolution::outcome::ranges:
            res.status = 206;
            if (ranges.ranges.size() == 1) {
                const auto& r = ranges.ranges.front();
                res.headers.set("Content-Range", contentRange(r, size));
                res.pieces.push_back({{}, r.start, r.length});
                sendSize = r.length;
                break;
            }
            // multipart/byteranges (RFC 7233 appendix A), parts in the order asked.
            std::string boundary = newBoundary();
            sendSize = 0;
            for (std::size_t i = 0; i < ranges.ranges.size(); ++i) {
                const auto& r = ranges.ranges[i];
                std::string head = i == 0 ? "--" : "\r\n--";
                head += boundary;
                head += "\r\nContent-Range: " + contentRange(r, size);
                head += "\r\nContent-Type: " + *type + "\r\n\r\n";
                sendSize += static_cast<std::int64_t>(head.size()) + r.length;
                res.pieces.push_back({std::move(head), r.start, r.length});
            }
            std::string tail = "\r\n--" + boundary + "--\r\n";
            sendSize += static_cast<std::int64_t>(tail.size());
            res.pieces.push_back({std::move(tail), 0, 0});
            res.headers.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
            break;
    }
    res.headers.set("Accept-Ranges", "bytes");
    res.headers.set("Content-Length", std::to_string(sendSize));
}

}  // namespace http
