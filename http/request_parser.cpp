/*
 * Feeds Beast's parser callbacks straight into a request. The start line and header fields are
 * copied into it, and body bytes, plain or chunked, are copied into whatever buffer setTarget last
 * named. A caller names a buffer with setTarget and reads got() for how much of it was filled.
 * splitTarget afterwards breaks the stored target into its raw path and query.
 */
#include "http/request_parser.hpp"

#include <algorithm>
#include <cstring>

namespace http {

requestParser::requestParser(request& r) : req_(r) {
    header_limit(UINT32_MAX);  // counted by the connection, byte-exactly
    // The parser gets no body size limit either.
    body_limit(boost::none);
}

void requestParser::setTarget(char* p, std::size_t cap) {
    dst_ = p;
    cap_ = cap;
    // Each new target starts empty; got() counts only the bytes placed in it.
    got_ = 0;
}

void requestParser::on_request_impl(boost::beast::http::verb, sv method, sv target, int version, ec_t&) {
    // The views point into the parser's buffer, so the text is copied.
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.version = version;
}

void requestParser::on_field_impl(boost::beast::http::field, sv name, sv value, ec_t&) {
    // Trailer fields are dropped (RFC 7230 4.1.2 allows it): handlers read
    // the headers while the body arrives and must not see them change.
    if (is_header_done()) return;
    req_.headers.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
}

std::size_t requestParser::take(sv body) {
    // Takes only what fits. The count returned is what the parser treats as consumed, so with no
    // room left nothing is taken.
    std::size_t n = std::min(body.size(), cap_ - got_);
    if (n) std::memcpy(dst_ + got_, body.data(), n);
    got_ += n;
    return n;
}

namespace {
bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
}  // namespace

bool splitTarget(request& r) {
    std::string_view t = r.target;
    if (t.empty()) return false;
    if (t[0] != '/') {
        // absolute-form: scheme "://" authority path
        auto scheme = t.find("://");
        // Targets such as '*' or 'host:443' have no '://' and are refused.
        if (scheme == std::string_view::npos || scheme == 0) return false;
        auto slash = t.find_first_of("/?", scheme + 3);
        t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
        if (!t.empty() && t[0] == '?') {
            r.rawPath = "/";
            r.hasQuery = true;
            r.rawQuery = std::string(t.substr(1));
            return true;
        }
    }
    auto q = t.find('?');
    std::string_view path = t.substr(0, q);
    if (q != std::string_view::npos) {
        r.hasQuery = true;
        r.rawQuery = std::string(t.substr(q + 1));
    }
    // Only the path's escapes are checked, so '%4' or '%zz' fails; the query is stored as sent.
    for (std::size_t i = 0; i < path.size(); ++i)
        if (path[i] == '%' && (i + 2 >= path.size() || !hexDigit(path[i + 1]) || !hexDigit(path[i + 2])))
            return false;
    r.rawPath = std::string(path);
    return true;
}

}  // namespace http
