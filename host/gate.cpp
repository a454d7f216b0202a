/*
 * Decides for each request whether it may reach a gated handler. A matching "k" query parameter or
 * "k" cookie lets it through, and so does a loopback peer whose Host and Origin also name
 * loopback. judge gives the verdict and consults the shared keyThrottle first. auth and page both
 * wrap judge, and only page turns a query key into a cookie. The returned handlers capture this,
 * so the gate must outlive them.
 */
#include "host/gate.hpp"

#include <boost/asio/ip/address.hpp>

#include "host/throttle.hpp"
#include "http/query.hpp"
#include "http/reply.hpp"

namespace host {
namespace {

// Splits "host:port" or "[v6]:port" and returns the host without brackets.
std::string_view hostPart(std::string_view hp) {
    // A bracketed form yields the text between the brackets, so "[::1]:8787" gives "::1". A
    // missing "]" yields empty text, which no address parse accepts.
    if (!hp.empty() && hp.front() == '[') {
        auto close = hp.find(']');
        if (close == std::string_view::npos) return {};
        return hp.substr(1, close - 1);
    }
    auto colon = hp.rfind(':');
    return colon == std::string_view::npos ? hp : hp.substr(0, colon);
}

bool loopbackAddress(std::string_view text) {
    if (text.find('%') != std::string_view::npos) return false;  // zoned addresses are never loopback
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(std::string(text), ec);
    if (ec) return false;
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
    return a.to_v6().is_loopback();
}

// A Host header value that names this computer's loopback interface.
bool loopbackHost(std::string_view host) {
    std::string_view name = host;
    if (!name.empty() && name.front() == '[') {
        auto close = name.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view rest = name.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        return loopbackAddress(name.substr(1, close - 1));
    }
    auto colon = name.find(':');
    if (colon != std::string_view::npos) name = name.substr(0, colon);
    if (http::equalsNoCase(name, "localhost")) return true;
    // Only a dotted IPv4 address here; names that merely look local do not count.
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address_v4(std::string(name), ec);
    return !ec && (a.to_uint() >> 24) == 127;
}

}  // namespace

bool isLocal(const http::request& req) { return loopbackAddress(hostPart(req.peer)); }

bool isTrustedLocal(const http::request& req) {
    if (!isLocal(req)) return false;
    auto hosts = req.headers.all("Host");
    // Two Host fields are refused outright; a missing Host is allowed only when no Origin comes
    // either.
    if (hosts.size() > 1) return false;
    std::string_view host = hosts.empty() ? std::string_view{} : hosts.front();
    if (!hosts.empty() && !loopbackHost(host)) return false;
    auto origins = req.headers.all("Origin");
    if (origins.empty()) return true;
    if (origins.size() > 1 || hosts.empty()) return false;
    return origins.front() == std::string("http://") + std::string(host);
}

bool sameKey(std::string_view a, std::string_view b) {
    // Runs over the whole of a whatever b holds; only the lengths leak, and
    // the key's length is public.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(a[i]) ^ y;
    }
    return diff == 0;
}

gate::verdict gate::judge(const http::request& req) const {
    // Loopback peers are never counted or blocked, and neither is a peer whose network does not
    // parse.
    bool counted = throttle_ && !isLocal(req);
    std::string network = counted ? keyThrottle::networkOf(req.peer) : std::string{};
    if (network.empty()) counted = false;
    // The block is checked before any key, so a blocked network is refused even with the right key
    // until its oldest wrong values leave the window.
    if (counted && throttle_->blocked(network)) return verdict::throttled;
    auto q = http::queryFirst(req.rawQuery, "k");
    // The query key is tried before the local check so that page still sets the cookie for a
    // loopback visitor who came by the link.
    if (q && sameKey(key_, *q)) return verdict::passByQueryKey;
    if (isTrustedLocal(req)) return verdict::pass;
    auto c = http::cookieValue(req.headers, "k");
    if (c && sameKey(key_, *c)) return verdict::pass;
    if (counted) {
        // Empty values are not counted; a wrong query key and a wrong cookie in one request are
        // each offered to the throttle.
        if (q && !q->empty()) throttle_->wrong(network, *q);
        if (c && !c->empty()) throttle_->wrong(network, *c);
    }
    return verdict::refuse;
}

namespace {
void refuse(http::response& res, bool throttled) {
    if (throttled)
        http::error(res, "Too many wrong keys from this device. Wait a few minutes, then open the full link again.", 429);
    else
        http::error(res, refusal, 403);
}
}  // namespace

http::handler gate::auth(http::handler h) const {
    return [this, h = std::move(h)](http::response& res, http::request& req) -> boost::asio::awaitable<void> {
        auto v = judge(req);
        if (v == verdict::refuse || v == verdict::throttled) {
            refuse(res, v == verdict::throttled);
            co_return;
        }
        co_await h(res, req);
    };
}

http::handler gate::page(std::string_view html) const {
    return [this, html](http::response& res, http::request& req) -> boost::asio::awaitable<void> {
        // Other paths get 404 before judge runs, so they are neither refused nor counted against
        // the throttle.
        if (req.path != "/") {
            http::error(res, "404 page not found", 404);
            co_return;
        }
        auto v = judge(req);
        if (v == verdict::refuse || v == verdict::throttled) {
            refuse(res, v == verdict::throttled);
            co_return;
        }
        if (v == verdict::passByQueryKey)
            res.headers.add("Set-Cookie", "k=" + key_ + "; Path=/; HttpOnly; SameSite=Strict");
        res.headers.set("Content-Type", "text/html; charset=utf-8");
        res.body.assign(html);
        co_return;
    };
}

}  // namespace host
