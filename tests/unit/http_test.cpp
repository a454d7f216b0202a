// The HTTP layer's pure parts: path cleaning and routing, query and cookie
// reading, the JSON form, HTTP dates.
#include <gtest/gtest.h>

#include "http/date.hpp"
#include "http/query.hpp"
#include "http/reply.hpp"
#include "http/router.hpp"
#include "run_handler.hpp"

namespace {

// Repeated slashes merge and "." and ".." are resolved, with ".." at the root staying at the root.
// A trailing slash survives only when it was written after a name, so "/a/b/../" keeps it and
// "/a/b/.." does not. Percent escapes are left alone, and an empty path becomes "/".
TEST(CleanPath, Table) {
    struct row {
        const char* in;
        const char* out;
    } rows[] = {
        {"/", "/"},           {"//", "/"},
        {"/f", "/f"},         {"//f", "/f"},
        {"/f/", "/f/"},       {"/a/../f/x", "/f/x"},
        {"/f//a.txt", "/f/a.txt"}, {"/f/./a.txt", "/f/a.txt"},
        {"/..", "/"},         {"/../../x", "/x"},
        {"/a/b/..", "/a"},    {"/a/b/../", "/a/"},
        {"/a/.", "/a"},       {"/%2e%2e/x", "/%2e%2e/x"},
        {"", "/"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(http::cleanPath(r.in), r.out);
    }
}

struct routed {
    std::string name;
};

class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each handler keeps its own copy of name and records which route ran, and with which
        // path.
        auto tag = [this](std::string name) -> http::handler {
            return [this, name](http::response& res, http::request& req) -> boost::asio::awaitable<void> {
                hit = name;
                seenPath = req.path;
                res.body = name;
                co_return;
            };
        };
        r.handle("/", tag("page"));
        r.handle("/api/info", tag("info"));
        r.handle("/f/", tag("file"));
        r.handle("/api/start", tag("start"));
    }
    http::response route(std::string method, std::string rawPath, std::string query = "") {
        // Clearing hit first means a request that reaches no handler leaves it as "".
        hit.clear();
        auto req = makeRequest(std::move(method), std::move(rawPath), std::move(query));
        return runHandler([this](http::response& res, http::request& q) { return r(res, q); }, req);
    }
    http::router r;
    std::string hit, seenPath;
};

// A pattern ending in "/" takes every path below it. The others match only exactly, and anything
// unmatched falls to "/", so "/api/info/" and "/api/infox" reach page. Matching uses the decoded
// path, so "/%66/x" reaches file, while an encoded slash in "/f%2Fx" does not split the path.
TEST_F(RouterTest, LongestMatchWins) {
    struct row {
        const char* path;
        const char* handler;
    } rows[] = {
        {"/f/x/y.txt", "file"}, {"/f/", "file"},     {"/api/info", "info"}, {"/api/info/", "page"},
        {"/api/infox", "page"}, {"/api", "page"},    {"/index.html", "page"}, {"/favicon.ico", "page"},
        {"/", "page"},          {"/f%2Fx", "page"},  {"/%66/x", "file"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        auto res = route("GET", row.path);
        EXPECT_EQ(hit, row.handler);
        EXPECT_EQ(res.status, 200u);
    }
}

// Percent escapes are decoded before the handler sees req.path, so %20 becomes a space and %23
// becomes "#".
TEST_F(RouterTest, HandlerSeesDecodedPath) {
    route("GET", "/f/a%20b/c%23d.txt");
    EXPECT_EQ(seenPath, "/f/a b/c#d.txt");
}

// "/f" is sent to "/f/" because "/f/" is registered as a subtree. Unclean paths are sent to their
// cleanPath form, for any method, with the query kept and without running a handler.
TEST_F(RouterTest, Redirects) {
    struct row {
        const char* method;
        const char* path;
        const char* query;
        const char* location;
    } rows[] = {
        {"GET", "/f", "", "/f/"},
        {"GET", "/f", "k=abcd1234", "/f/?k=abcd1234"},
        {"GET", "//f", "", "/f/"},
        {"GET", "//", "", "/"},
        {"GET", "/a/../f/x", "", "/f/x"},
        {"GET", "/f//a.txt", "k=1", "/f/a.txt?k=1"},
        {"POST", "/f/./a.txt", "", "/f/a.txt"},
        {"GET", "/a/../api/info", "", "/api/info"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        auto res = route(row.method, row.path, row.query);
        EXPECT_EQ(hit, "");
        EXPECT_EQ(res.status, 301u);
        EXPECT_EQ(res.headers.get("Location").value_or(""), row.location);
    }
}

// GET and HEAD get the same small HTML body. Other methods, here PUT, get no body and no
// Content-Type.
TEST_F(RouterTest, RedirectBodyByMethod) {
    auto get = route("GET", "/f");
    EXPECT_EQ(get.headers.get("Content-Type").value_or(""), "text/html; charset=utf-8");
    EXPECT_EQ(get.body, "<a href=\"/f/\">Moved Permanently</a>.\n\n");
    auto head = route("HEAD", "/f");
    EXPECT_EQ(head.headers.get("Content-Type").value_or(""), "text/html; charset=utf-8");
    EXPECT_EQ(head.body, get.body);  // never sent; it gives HEAD the length of GET's
    auto put = route("PUT", "/f");
    EXPECT_FALSE(put.headers.has("Content-Type"));
    EXPECT_EQ(put.body, "");
}

// The first well-formed pair wins. "+" decodes to a space and %2B to "+". A bad escape or a ";"
// makes the whole pair skipped. The key is decoded too, so "%6b" matches k. A bare key gives "",
// and an absent key gives nullopt, which queryValue turns into "".
TEST(Query, FirstValueDecoded) {
    struct row {
        const char* query;
        const char* key;
        std::optional<std::string> value;
    } rows[] = {
        {"k=abc", "k", "abc"},
        {"k=abc&k=def", "k", "abc"},
        {"a=1&k=%41b", "k", "Ab"},
        {"k=a+b", "k", "a b"},
        {"k=%2B5", "k", "+5"},
        {"k=%zz&k=second", "k", "second"},   // a malformed escape skips the pair
        {"k=a;b&k=second", "k", "second"},   // so does a ";"
        {"x=1", "k", std::nullopt},
        {"k", "k", ""},
        {"k=", "k", ""},
        {"", "k", std::nullopt},
        {"%6b=v", "k", "v"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.query);
        EXPECT_EQ(http::queryFirst(r.query, r.key), r.value);
    }
    EXPECT_EQ(http::queryValue("x=1", "k"), "");
}

// All Cookie lines are searched in order, and the first well-formed pair whose name matches
// exactly, case included, wins. Quotes are removed, a bare name gives "", and stray ";" and spaces
// are ignored.
TEST(Cookie, FirstWellFormed) {
    struct row {
        std::vector<const char*> lines;
        std::optional<std::string> value;
    } rows[] = {
        {{"k=abc"}, "abc"},
        {{"a=1; k=abc; k=def"}, "abc"},
        {{"a=1", "k=second-line"}, "second-line"},
        {{"k=\"quoted\""}, "quoted"},
        {{"k=bad\\value; k=good"}, "good"},   // a value with a disallowed byte is passed over
        {{"k=wrong", "k=right"}, "wrong"},
        {{"K=upper"}, std::nullopt},
        {{"kk=1; k"}, ""},
        {{";;  k=x ;"}, "x"},
        {{}, std::nullopt},
    };
    for (const auto& r : rows) {
        http::headerList h;
        std::string trace;
        for (auto l : r.lines) {
            h.add("Cookie", l);
            trace += std::string(l) + " | ";
        }
        SCOPED_TRACE(trace);
        EXPECT_EQ(http::cookieValue(h, "k"), r.value);
    }
}

TEST(JSON, StringEscapes) {
    struct row {
        std::string in;
        std::string out;
    } rows[] = {
        {"a<b", "\"a\\u003cb\""},
        {"<>&", "\"\\u003c\\u003e\\u0026\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
        {"/é€😀", "\"/é€😀\""},
        {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
        {"a\xffz", "\"a\\ufffdz\""},
        {"\xc3", "\"\\ufffd\""},               // cut short
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate is not UTF-8
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},    // overlong
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        std::string out;
        http::appendJSONString(out, r.in);
        EXPECT_EQ(out, r.out);
    }
}

// Keys are put in at random order and come out sorted as dir, files, host, link, while a record
// keeps the order it was given. writeJSON sets status 200, replaces Content-Type and ends the body
// with one "\n".
TEST(JSON, MapsSortedRecordsInOrderOneLineFeed) {
    http::jsonMap m;
    m.emplace("link", "l");
    m.emplace("host", "h");
    m.emplace("files", http::jsonArray{http::jsonRecord{{"path", "a<b"}, {"size", std::int64_t{5}}}});
    m.emplace("dir", "d");
    http::response res;
    res.headers.set("Content-Type", "text/plain");
    http::writeJSON(res, m);
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.headers.get("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(res.body, "{\"dir\":\"d\",\"files\":[{\"path\":\"a\\u003cb\",\"size\":5}],\"host\":\"h\",\"link\":\"l\"}\n");
}

// error sets the status and removes Content-Length. It replaces Content-Type, adds nosniff, keeps
// unrelated headers such as Content-Disposition, and ends the message with "\n".
TEST(ErrorForm, ReplacesTypeDropsLengthKeepsOthers) {
    http::response res;
    res.headers.set("Content-Length", "100");
    res.headers.set("Content-Type", "image/png");
    res.headers.set("Content-Disposition", "attachment");
    http::error(res, "404 page not found", 404);
    EXPECT_EQ(res.status, 404u);
    EXPECT_FALSE(res.headers.has("Content-Length"));
    EXPECT_EQ(res.headers.get("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(res.headers.get("X-Content-Type-Options").value_or(""), "nosniff");
    EXPECT_EQ(res.headers.get("Content-Disposition").value_or(""), "attachment");
    EXPECT_EQ(res.body, "404 page not found\n");
}

TEST(HttpDate, FormatsAndParsesTheThreeForms) {
    // 784111777 seconds after the epoch is Sun, 06 Nov 1994 08:49:37 GMT. The same moment appears
    // in all three parsed forms below.
    EXPECT_EQ(http::httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(http::httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    // Four-digit years are written by hand, longer ones by the general form.
    EXPECT_EQ(http::httpDate(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT");
    // 253402300799 is the last second of the year 9999, so one second later gives a five-digit
    // year.
    EXPECT_EQ(http::httpDate(253402300800), "Sat, 01 Jan 10000 00:00:00 GMT");
    struct row {
        const char* text;
        std::optional<std::int64_t> t;
    } rows[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Sun Nov 16 08:49:37 1994", 784111777 + 10 * 86400},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:49:37 GMT", std::nullopt},
        {"06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"", std::nullopt},
    };
    // The RFC 1123, RFC 850 and asctime forms all parse, and the two-digit year 94 is read as
    // 1994. The weekday name is not checked: the 16 Nov row still says Sun and gives 10 * 86400
    // seconds more. A zone other than GMT, Feb 31, hour 24, a missing weekday and empty text give
    // nullopt.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(http::parseHttpDate(r.text), r.t);
    }
}

}  // namespace
