/*
 * Maps request paths to handlers. operator() cleans the raw path with cleanPath, splits it into
 * decoded elements, and asks match for the route with the longest pattern. Before any handler
 * runs, it answers with a 301 to the slash form of a subtree pattern or to the cleaned path.
 * Otherwise it sets req.path, then answers 404 or awaits the handler. Patterns are split and
 * decoded the same way when registered with handle, so an encoded slash stays inside one element
 * on both sides.
 */
#include "http/router.hpp"

#include "http/reply.hpp"

namespace http {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Elements of a clean absolute path, each decoded on its own, so that an
// encoded "/" never separates elements.
std::vector<std::string> decodedElements(std::string_view clean) {
    std::vector<std::string> out;
    // Starts past the leading '/' and skips empty elements, so '/a//b' gives a and b.
    std::size_t i = 1;
    while (i <= clean.size()) {
        std::size_t j = clean.find('/', i);
        if (j == std::string_view::npos) j = clean.size();
        if (j > i) {
            std::string e;
            // An element with a malformed escape is kept as written.
            if (!percentDecode(clean.substr(i, j - i), e)) e.assign(clean.substr(i, j - i));
            out.push_back(std::move(e));
        }
        i = j + 1;
    }
    return out;
}

std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

void redirect(response& res, const request& req, std::string location) {
    // The raw query is carried over unchanged onto the new location.
    if (!req.rawQuery.empty()) {
        location.push_back('?');
        location += req.rawQuery;
    }
    res.status = 301;
    res.headers.set("Location", location);
    if (req.method == "GET" || req.method == "HEAD") res.headers.set("Content-Type", "text/html; charset=utf-8");
    // HEAD gets the body too: the layer never sends it, but its length goes
    // out as Content-Length, which must be GET's.
    if (req.method == "GET" || req.method == "HEAD")
        res.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
}

}  // namespace

bool percentDecode(std::string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        // '+' stays as it is, unlike in a query. A truncated or non-hex escape fails the whole
        // decode.
        if (i + 2 >= in.size()) return false;
        int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

std::string cleanPath(std::string_view p) {
    if (p.empty()) return "/";
    std::vector<std::string_view> stack;
    std::size_t i = 0;
    while (i < p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view e = p.substr(i, j - i);
        // Empty elements from '//' and '.' are dropped. '..' pops one element and cannot climb
        // above the root, so '/..' gives '/'.
        if (e.empty() || e == ".") {
        } else if (e == "..") {
            if (!stack.empty()) stack.pop_back();
        } else
            stack.push_back(e);
        i = j + 1;
    }
    std::string out;
    for (auto e : stack) {
        out.push_back('/');
        out.append(e);
    }
    if (out.empty()) out = "/";
    // A trailing slash is kept, so '/a/./b/../c/' gives '/a/c/'.
    if (p.back() == '/' && out != "/") out.push_back('/');
    return out;
}

void router::handle(std::string pattern, handler h) {
    route r;
    // A pattern ending in '/' covers a subtree; any other pattern matches one path exactly.
    r.subtree = pattern.ends_with('/');
    r.elements = decodedElements(pattern);
    r.pattern = std::move(pattern);
    r.h = std::move(h);
    routes_.push_back(std::move(r));
}

const router::route* router::match(const std::vector<std::string>& elems, bool trailingSlash) const {
    const route* best = nullptr;
    for (const auto& r : routes_) {
        bool ok;
        if (r.subtree) {
            // Its own path ("/f/") and every path below it; "/" takes everything.
            ok = elems.size() >= r.elements.size() && std::equal(r.elements.begin(), r.elements.end(), elems.begin()) &&
                 (r.elements.empty() || elems.size() > r.elements.size() || trailingSlash);
        } else {
            // An exact pattern never matches a path with a trailing slash, so '/f' does not serve
            // '/f/'.
            ok = !trailingSlash && elems == r.elements;
        }
        // The longest pattern text wins. On equal length, the route registered first stays.
        if (ok && (!best || r.pattern.size() > best->pattern.size())) best = &r;
    }
    return best;
}

boost::asio::awaitable<void> router::operator()(response& res, request& req) const {
    std::string raw = req.rawPath.empty() ? std::string("/") : req.rawPath;
    // Adding the leading '/' keeps the comparison with the cleaned path below from redirecting
    // only because it was missing.
    if (raw[0] != '/') raw.insert(raw.begin(), '/');
    std::string clean = cleanPath(raw);
    bool trailing = clean.size() > 1 && clean.back() == '/';
    auto elems = decodedElements(clean);
    const route* r = match(elems, trailing);
    // With a route '/f/', a request for '/f' is redirected to '/f/' unless an exact route '/f'
    // matched.
    if (!trailing && clean != "/") {
        bool exact = r && !r->subtree;
        if (!exact) {
            auto withSlash = elems;
            for (const auto& cand : routes_)
                if (cand.subtree && cand.elements == withSlash && !cand.elements.empty()) {
                    redirect(res, req, clean + "/");
                    co_return;
                }
        }
    }
    // A path that cleaning changed, such as '/a//b' or '/a/../b', is redirected to its clean form
    // before any handler sees it.
    if (clean != raw) {
        redirect(res, req, clean);
        co_return;
    }
    // Handlers get the whole path decoded, where an encoded '/' does become a separator. A
    // malformed escape leaves the path raw.
    if (!percentDecode(raw, req.path)) req.path = raw;
    if (!r) {
        error(res, "404 page not found", 404);
        co_return;
    }
    co_await r->h(res, req);
}

}  // namespace http
