// Path cleaning, percent decoding and routing of any request path.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "check.hpp"
#include "http/router.hpp"

namespace {

// Clean: rooted, no empty, "." or ".." element; only a final "/" may follow
// the last element.
void checkClean(const std::string& c) {
    FUZZ_CHECK(!c.empty() && c[0] == '/', "clean path is rooted");
    FUZZ_CHECK(c.find("//") == std::string::npos, "clean path has no empty element");
    // Elements start after the root slash. A final slash ends the loop at c.size(), so an empty
    // last element is never checked.
    std::size_t i = 1;
    while (i < c.size()) {
        std::size_t j = c.find('/', i);
        if (j == std::string::npos) j = c.size();
        std::string_view e(c.data() + i, j - i);
        FUZZ_CHECK(e != "." && e != "..", "clean path has no dot element");
        i = j + 1;
    }
}

// Cleared before each route and set by a handler, so an empty value after routing means no handler
// ran.
std::string gHit;  // the pattern whose handler ran

const http::router& table() {
    // Built once on first use; each pattern gets a handler that only records its own name.
    static const http::router r = [] {
        http::router t;
        for (const char* p : {"/", "/api/info", "/f/", "/api/start", "/api/chunk", "/api/done"}) {
            std::string name = p;
            t.handle(p, [name](http::response&, http::request&) -> boost::asio::awaitable<void> {
                gHit = name;
                co_return;
            });
        }
        return t;
    }();
    return r;
}

// Runs the io_context until it has no more work, so the detached coroutine has finished and res is
// final on return.
http::response route(std::string rawPath, std::string rawQuery) {
    gHit.clear();
    http::request req;
    req.method = "GET";
    req.rawPath = std::move(rawPath);
    req.rawQuery = std::move(rawQuery);
    req.hasQuery = !req.rawQuery.empty();
    http::response res;
    boost::asio::io_context ioc;
    boost::asio::co_spawn(ioc, table()(res, req), boost::asio::detached);
    ioc.run();
    return res;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view in = asText(data, size);
    auto q = in.find('?');
    // Input before the first "?" becomes the path behind a leading slash, and the rest becomes the
    // query; "a/../b?x=1" routes "/a/../b" with query "x=1".
    std::string path = "/" + std::string(in.substr(0, q));
    std::string query = q == std::string_view::npos ? std::string() : std::string(in.substr(q + 1));

    std::string c = http::cleanPath(path);
    checkClean(c);
    FUZZ_CHECK(http::cleanPath(c) == c, "cleaning is idempotent");
    FUZZ_CHECK(c.size() <= path.size(), "cleaning never lengthens");
    // Except for the root, the cleaned path ends in a slash exactly when the raw path does.
    if (c != "/") FUZZ_CHECK((c.back() == '/') == (path.back() == '/'), "a final slash is kept, and only then");

    std::string out;
    // Only input that decodes is checked: each "%" starts three input bytes that become one, so
    // the length drops by two per escape.
    if (http::percentDecode(in, out)) {
        std::size_t escapes = 0;
        for (char ch : in) escapes += ch == '%';
        FUZZ_CHECK(out.size() + 2 * escapes == in.size(), "each escape decodes to one byte");
    }
    // Encoding every byte makes any input decodable, including its own "%" signs.
    FUZZ_CHECK(http::percentDecode(percentEncodeAll(in), out) && out == in, "decoding undoes full encoding");

    http::response res = route(path, query);
    if (!gHit.empty()) {
        // A handler ran, so the path it was given must already have been clean.
        FUZZ_CHECK(http::cleanPath(path) == path, "a handler sees only clean paths");
        FUZZ_CHECK(res.status == 200, "a handler's probe answers 200");
    } else if (res.status == 301) {
        // The redirect target, without its query, must itself be a clean path.
        std::string loc(*res.headers.get("Location"));
        std::string locPath = loc.substr(0, loc.find('?'));
        checkClean(locPath);
        // Following the redirect lands: no loops, no second hop.
        http::response again = route(locPath, query);
        FUZZ_CHECK(again.status != 301, "a redirect's target does not redirect again");
        // The HTML body holds the location escaped: one element, two quotes.
        if (!res.body.empty()) {
            std::size_t lt = 0, quotes = 0;
            for (char ch : res.body) {
                lt += ch == '<';
                quotes += ch == '"';
            }
            FUZZ_CHECK(lt == 2 && quotes == 2, "the redirect body cannot be broken out of");
        }
    } else {
        // "/" catches every path, so reaching this branch means neither a handler nor a redirect
        // answered.
        FUZZ_CHECK(false, "every path reaches a handler or a redirect, since \"/\" takes the rest");
    }
    return 0;
}
