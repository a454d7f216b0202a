// The request parser the server uses, fed as the connection feeds it, then
// the gate and the router on whatever it accepts.
#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/error.hpp>

#include "check.hpp"
#include "host/gate.hpp"
#include "http/query.hpp"
#include "http/request_parser.hpp"
#include "http/router.hpp"

namespace {

enum class outcome { done, bad, more };

struct head {
    outcome state = outcome::more;
    http::request req;
    std::size_t used = 0;  // header bytes the parser took
    bool chunked = false;
    std::string body;       // chunked body bytes, read through the parser
    bool bodyBad = false;
};

// Feeds the bytes piece by piece into a buffer that the parser reads from,
// the way the connection does: the parser takes whole header blocks only.
head parse(std::string_view in, std::size_t piece) {
    head h;
    http::requestParser p(h.req);
    p.eager(false);
    std::string buf;
    std::size_t fed = 0;
    while (!p.is_header_done()) {
        if (!buf.empty()) {
            boost::system::error_code ec;
            std::size_t used = 0;
            try {
                used = p.put(boost::asio::buffer(buf), ec);
            } catch (...) {
                h.state = outcome::bad;
                return h;
            }
            if (ec && ec != boost::beast::http::error::need_more) {
                h.state = outcome::bad;
                return h;
            }
            h.used += used;
            buf.erase(0, used);
            if (p.is_header_done()) break;
        }
        if (fed == in.size()) return h;  // more is needed than there is
        std::size_t n = std::min(piece, in.size() - fed);
        buf.append(in.substr(fed, n));
        fed += n;
    }
    h.state = outcome::done;
    h.chunked = p.chunked();
    if (h.chunked) {
        buf.append(in.substr(fed));
        std::vector<char> dst(64);
        for (int rounds = 0; rounds < 10000 && !p.is_done(); ++rounds) {
            p.setTarget(dst.data(), dst.size());
            boost::system::error_code ec;
            std::size_t used = 0;
            try {
                used = p.put(boost::asio::buffer(buf), ec);
            } catch (...) {
                h.bodyBad = true;
                break;
            }
            FUZZ_CHECK(p.got() <= dst.size(), "the parser never writes past the body buffer");
            h.body.append(dst.data(), p.got());
            buf.erase(0, used);
            if (ec && ec != boost::beast::http::error::need_more) {
                h.bodyBad = true;
                break;
            }
            if (used == 0 && p.got() == 0) break;
        }
    }
    return h;
}

constexpr const char* key = "0123abcd";

bool hit = false;  // a gated probe ran

// A host name that this computer's loopback answers to, judged apart from
// the gate: "localhost", a 127.x dotted address, or a bracketed IPv6 literal.
bool looksLoopback(std::string_view host) {
    if (!host.empty() && host.front() == '[') return host.find(']') != std::string_view::npos;
    host = host.substr(0, host.find(':'));
    if (http::equalsNoCase(host, "localhost")) return true;
    return host.starts_with("127.") &&
           std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

const http::router& table() {
    static const host::gate g(key, nullptr);
    static const http::router r = [] {
        http::router t;
        t.handle("/", g.page("<html>page</html>"));
        auto probe = [](http::response&, http::request&) -> boost::asio::awaitable<void> {
            hit = true;
            co_return;
        };
        for (const char* p : {"/api/info", "/f/", "/api/start", "/api/chunk", "/api/done"}) t.handle(p, g.auth(probe));
        return t;
    }();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size < 1) return 0;
    unsigned char mode = data[0];
    std::string_view in = asText(data + 1, size - 1);

    head whole = parse(in, in.size() ? in.size() : 1);
    head pieces = parse(in, 1 + (mode & 15));
    // However the bytes arrive, the parser reads the same header. (A header
    // still incomplete may be refused early or only once it ends: the parser
    // checks what it has seen so far only when given enough at once.)
    FUZZ_CHECK((whole.state == outcome::done) == (pieces.state == outcome::done),
               "the outcome does not depend on how the bytes arrive");
    if (whole.state != outcome::done) return 0;
    FUZZ_CHECK(whole.used == pieces.used, "header length does not depend on the pieces");
    FUZZ_CHECK(whole.req.method == pieces.req.method && whole.req.target == pieces.req.target &&
                   whole.req.version == pieces.req.version && whole.req.headers.lines() == pieces.req.headers.lines(),
               "the header does not depend on the pieces");
    FUZZ_CHECK(whole.used <= in.size(), "the header lies within the input");
    FUZZ_CHECK(!whole.req.method.empty() && (whole.req.version == 10 || whole.req.version == 11),
               "a parsed request has a method and version 1.0 or 1.1");
    for (const auto& [n, v] : whole.req.headers.lines()) {
        FUZZ_CHECK(!n.empty(), "field names are not empty");
        FUZZ_CHECK(v.find_first_of("\r\n") == std::string::npos, "field values hold no line break");
    }
    if (whole.chunked && !whole.bodyBad && !pieces.bodyBad)
        FUZZ_CHECK(whole.body == pieces.body, "a chunked body does not depend on the pieces");

    http::request& req = whole.req;
    if (!http::splitTarget(req)) return 0;
    FUZZ_CHECK(!req.rawPath.empty() && req.rawPath[0] == '/', "a split path is rooted");
    std::string decoded;
    FUZZ_CHECK(http::percentDecode(req.rawPath, decoded), "a split path has only well-formed escapes");

    static const char* peers[] = {"192.168.1.7:51234", "127.0.0.1:40000", "[::1]:40000", "[::ffff:127.0.0.1]:1",
                                  "[fe80::1%eth0]:5", "10.0.0.2:1"};
    req.peer = peers[(mode >> 4) % 6];
    bool local = (mode >> 4) % 6 >= 1 && (mode >> 4) % 6 <= 3;
    hit = false;
    http::response res;
    boost::asio::io_context ioc;
    boost::asio::co_spawn(ioc, table()(res, req), boost::asio::detached);
    ioc.run();

    auto q = http::queryFirst(req.rawQuery, "k");
    auto c = http::cookieValue(req.headers, "k");
    bool keyed = (q && *q == key) || (c && *c == key);
    bool passed = hit || (res.status == 200 && res.body == "<html>page</html>");
    if (passed && !keyed) {
        FUZZ_CHECK(local, "a peer that is not loopback passes only with the key");
        auto hosts = req.headers.all("Host");
        FUZZ_CHECK(hosts.size() <= 1, "one Host at most");
        if (!hosts.empty()) FUZZ_CHECK(looksLoopback(hosts[0]), "a loopback peer passes only for a loopback Host");
        auto origins = req.headers.all("Origin");
        if (!origins.empty())
            FUZZ_CHECK(origins.size() == 1 && !hosts.empty() && origins[0] == "http://" + std::string(hosts[0]),
                       "a loopback peer passes only from its own origin");
    }
    for (auto sc : res.headers.all("Set-Cookie"))
        FUZZ_CHECK(q && *q == key && sc == std::string("k=") + key + "; Path=/; HttpOnly; SameSite=Strict",
                   "the cookie is set only for the link's key");
    return 0;
}
