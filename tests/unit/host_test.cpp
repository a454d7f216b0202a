// The access gate, the wrong-key throttle and start-up's small rules.
#include <gtest/gtest.h>

#include "host/gate.hpp"
#include "host/startup.hpp"
#include "host/throttle.hpp"
#include "run_handler.hpp"

namespace {

// Builds a GET request for /api/info with no query, so that only the peer address changes between
// rows.
http::request withPeer(std::string peer) { return makeRequest("GET", "/api/info", "", std::move(peer)); }

TEST(IsLocal, PeerTable) {
    struct row {
        const char* peer;
        bool local;
    } rows[] = {
        {"127.0.0.1:5000", true},        {"127.200.3.4:1", true},        {"[::1]:5000", true},
        {"[::ffff:127.0.0.1]:5000", true}, {"192.168.1.7:51234", false}, {"[fe80::1%eth0]:5000", false},
        {"[::2]:5000", false},           {"128.0.0.1:5000", false},      {"localhost:80", false},
        {"", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.peer);
        EXPECT_EQ(host::isLocal(withPeer(r.peer)), r.local);
    }
}

// Besides a loopback peer, a Host header, if present, must be localhost in any case or a loopback
// address, with or without a port. A name that only starts with one of these fails. An Origin of
// "null", another host or another port than Host's fails.
TEST(IsTrustedLocal, HostAndOriginMustBeOurs) {
    struct row {
        const char* peer;
        std::vector<std::pair<const char*, const char*>> headers;
        bool trusted;
    } rows[] = {
        {"127.0.0.1:1", {}, true},
        {"127.0.0.1:1", {{"Host", "localhost:8787"}}, true},
        {"127.0.0.1:1", {{"Host", "LOCALHOST"}}, true},
        {"127.0.0.1:1", {{"Host", "127.0.0.1:8787"}}, true},
        {"127.0.0.1:1", {{"Host", "127.9.9.9"}}, true},
        {"[::1]:1", {{"Host", "[::1]:8787"}}, true},
        {"127.0.0.1:1", {{"Host", "localhost:8787"}, {"Origin", "http://localhost:8787"}}, true},
        {"127.0.0.1:1", {{"Host", "evil.example:8787"}}, false},           // DNS rebinding
        {"127.0.0.1:1", {{"Host", "localhost.evil.example"}}, false},
        {"127.0.0.1:1", {{"Host", "127.0.0.1.evil.example"}}, false},
        {"127.0.0.1:1", {{"Host", "localhost:8787"}, {"Origin", "http://evil.example"}}, false},
        {"127.0.0.1:1", {{"Host", "localhost:8787"}, {"Origin", "null"}}, false},
        {"127.0.0.1:1", {{"Host", "localhost:8787"}, {"Origin", "http://localhost:9999"}}, false},
        {"192.168.1.7:1", {{"Host", "localhost:8787"}}, false},
    };
    for (const auto& r : rows) {
        auto req = withPeer(r.peer);
        std::string trace = r.peer;
        // Headers are added in row order and copied into the trace, so a failing row shows its
        // headers.
        for (auto [n, v] : r.headers) {
            req.headers.add(n, v);
            trace += std::string(" ") + n + "=" + v;
        }
        SCOPED_TRACE(trace);
        EXPECT_EQ(host::isTrustedLocal(req), r.trusted);
    }
}

// Keys must match in length and in every byte: a change of case, a prefix, an extension or an
// empty value all fail.
TEST(SameKey, ByteForByte) {
    EXPECT_TRUE(host::sameKey("0a1b2c3d", "0a1b2c3d"));
    EXPECT_FALSE(host::sameKey("0a1b2c3d", "0A1B2C3D"));
    EXPECT_FALSE(host::sameKey("0a1b2c3d", "0a1b2c3"));
    EXPECT_FALSE(host::sameKey("0a1b2c3d", "0a1b2c3d0"));
    EXPECT_FALSE(host::sameKey("0a1b2c3d", ""));
}

class GateTest : public ::testing::Test {
protected:
    // ran is reset before each call, so after it ran shows whether the wrapped handler ran for
    // this request alone.
    http::response call(http::request req) {
        ran = false;
        return runHandler(g.auth([this](http::response& res, http::request&) -> boost::asio::awaitable<void> {
                              ran = true;
                              res.body = "inner";
                              co_return;
                          }),
                          req);
    }
    http::response page(http::request req) { return runHandler(g.page("<html>"), req); }
    bool ran = false;
    host::gate g{"0a1b2c3d", nullptr};
};

// auth passes a request carrying the exact key in query k or cookie k, or one from a loopback
// peer. Only the first k in a query or cookie counts, so a wrong first value fails even when a
// right one follows. A quoted cookie value is unwrapped.
TEST_F(GateTest, AuthPassesKeyCookieOrLocal) {
    struct row {
        const char* peer;
        const char* query;
        const char* cookie;
        bool pass;
    } rows[] = {
        {"192.168.1.7:1", "k=0a1b2c3d", nullptr, true},
        {"192.168.1.7:1", "k=0A1B2C3D", nullptr, false},
        {"192.168.1.7:1", "k=wrong&k=0a1b2c3d", nullptr, false},
        {"192.168.1.7:1", "", "k=0a1b2c3d", true},
        {"192.168.1.7:1", "", "k=wrong; k=0a1b2c3d", false},
        {"192.168.1.7:1", "", "k=\"0a1b2c3d\"", true},
        {"192.168.1.7:1", "", nullptr, false},
        {"127.0.0.1:1", "", nullptr, true},
    };
    for (const auto& r : rows) {
        auto req = withPeer(r.peer);
        req.rawQuery = r.query;
        if (r.cookie) req.headers.add("Cookie", r.cookie);
        SCOPED_TRACE(std::string(r.peer) + " " + r.query + " " + (r.cookie ? r.cookie : ""));
        auto res = call(req);
        EXPECT_EQ(ran, r.pass);
        if (!r.pass) {
            EXPECT_EQ(res.status, 403u);
            EXPECT_EQ(res.body, "Open the full link shown on the computer running Quorvel.\n");
            EXPECT_EQ(res.headers.get("Content-Type").value_or(""), "text/plain; charset=utf-8");
        }
        // auth never sets a cookie, even for a request let in by its key.
        EXPECT_FALSE(res.headers.has("Set-Cookie"));
    }
}

// Only a right key in the query makes page send the cookie, even for a loopback peer. A right
// cookie with a wrong query key is let in without a new cookie, and a wrong key alone gets 403.
TEST_F(GateTest, PageSetsCookieOnlyForTheQueryKey) {
    auto withKey = makeRequest("GET", "/", "k=0a1b2c3d");
    auto res = page(withKey);
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.headers.all("Set-Cookie"), std::vector<std::string_view>{"k=0a1b2c3d; Path=/; HttpOnly; SameSite=Strict"});
    EXPECT_EQ(res.headers.get("Content-Type").value_or(""), "text/html; charset=utf-8");
    EXPECT_EQ(res.body, "<html>");

    auto local = makeRequest("GET", "/", "", "127.0.0.1:9");
    res = page(local);
    EXPECT_EQ(res.status, 200u);
    EXPECT_FALSE(res.headers.has("Set-Cookie"));

    auto localWithKey = makeRequest("GET", "/", "k=0a1b2c3d", "[::1]:9");
    EXPECT_TRUE(page(localWithKey).headers.has("Set-Cookie"));

    auto wrongKeyRightCookie = makeRequest("GET", "/", "k=ffffffff");
    wrongKeyRightCookie.headers.add("Cookie", "k=0a1b2c3d");
    res = page(wrongKeyRightCookie);
    EXPECT_EQ(res.status, 200u);
    EXPECT_FALSE(res.headers.has("Set-Cookie"));

    EXPECT_EQ(page(makeRequest("GET", "/", "k=ffffffff")).status, 403u);
    // A loopback peer is not enough when the Host header names another host.
    auto rebound = makeRequest("GET", "/", "", "127.0.0.1:9");
    rebound.headers.add("Host", "evil.example");
    EXPECT_EQ(page(rebound).status, 403u);
}

// These requests carry no key, yet they get 404 rather than 403, so the path is checked before any
// key.
TEST_F(GateTest, PageAnswers404BeforeAnyKeyTest) {
    for (const char* p : {"/nothing", "/index.html", "/api/info/"}) {
        SCOPED_TRACE(p);
        auto res = page(makeRequest("GET", p));
        EXPECT_EQ(res.status, 404u);
        EXPECT_EQ(res.body, "404 page not found\n");
    }
}

// With these settings three distinct wrong values within 60 seconds block a network. Networks are
// counted apart from one another.
TEST(Throttle, CountsDistinctWrongValuesPerNetwork) {
    host::keyThrottle t({3, std::chrono::seconds(60), 8});
    // A fixed time point instead of the real clock lets the test move time in exact steps.
    auto t0 = host::keyThrottle::clock::time_point{} + std::chrono::hours(1);
    std::string a = host::keyThrottle::networkOf("192.168.1.7:5"), b = host::keyThrottle::networkOf("192.168.1.8:5");
    for (int i = 0; i < 50; ++i) t.wrong(a, "stale000", t0);  // the same stale value never adds up
    EXPECT_FALSE(t.blocked(a, t0));
    t.wrong(a, "guess001", t0);
    t.wrong(a, "guess002", t0 + std::chrono::seconds(10));
    // At t0 + 10 the network has three distinct values, stale000 and guess001 from t0 and guess002
    // from t0 + 10, which reaches the limit of 3.
    EXPECT_TRUE(t.blocked(a, t0 + std::chrono::seconds(10)));
    EXPECT_FALSE(t.blocked(b, t0 + std::chrono::seconds(10)));
    // The window slides: the first value falls out after 60 s.
    EXPECT_TRUE(t.blocked(a, t0 + std::chrono::seconds(59)));
    // At t0 + 60 the two values from t0 are 60 seconds old and no longer count, which leaves only
    // guess002.
    EXPECT_FALSE(t.blocked(a, t0 + std::chrono::seconds(60)));
}

// networkOf drops the port, unwraps an IPv4-mapped IPv6 address to plain IPv4, keeps only the
// first 64 bits of other IPv6 addresses, and gives "" for text it cannot read.
TEST(Throttle, NetworksAreIPv4AddressesAndIPv6Slash64) {
    EXPECT_EQ(host::keyThrottle::networkOf("10.0.0.1:80"), "10.0.0.1");
    EXPECT_EQ(host::keyThrottle::networkOf("[::ffff:10.0.0.1]:80"), "10.0.0.1");
    EXPECT_EQ(host::keyThrottle::networkOf("[2001:db8:1:2:aaaa::1]:80"), host::keyThrottle::networkOf("[2001:db8:1:2:bbbb::9]:1"));
    EXPECT_NE(host::keyThrottle::networkOf("[2001:db8:1:2::1]:80"), host::keyThrottle::networkOf("[2001:db8:1:3::1]:80"));
    EXPECT_EQ(host::keyThrottle::networkOf("nonsense"), "");
}

TEST(Throttle, TableIsBoundedAndDropsTheOldest) {
    // With a bound of 4, four other networks added at t0 + 1 to t0 + 4 push the blocked entry out
    // while its 600-second window is still running.
    host::keyThrottle t({2, std::chrono::seconds(600), 4});
    auto t0 = host::keyThrottle::clock::time_point{} + std::chrono::hours(1);
    t.wrong("victim", "x1", t0);
    t.wrong("victim", "x2", t0);
    EXPECT_TRUE(t.blocked("victim", t0));
    for (int i = 0; i < 4; ++i) t.wrong("rotating" + std::to_string(i), "y", t0 + std::chrono::seconds(1 + i));
    EXPECT_FALSE(t.blocked("victim", t0 + std::chrono::seconds(10)));  // pushed out, memory stays fixed
}

TEST(Startup, KeyIsEightLowercaseHexDigits) {
    // 64 draws make a fixed pattern that breaks the rule unlikely to go unnoticed.
    for (int i = 0; i < 64; ++i) {
        auto k = host::drawKey();
        ASSERT_EQ(k.size(), 8u);
        EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos) << k;
    }
}

TEST(Startup, FirstPrivateIPv4) {
    EXPECT_EQ(host::firstPrivateIPv4({"127.0.0.1", "::1", "fe80::1", "169.254.3.4", "8.8.4.4", "192.168.1.20", "10.0.0.2"}),
              "192.168.1.20");
    // 172.15 and 172.32 lie just outside 172.16 to 172.31, so only the third address counts.
    EXPECT_EQ(host::firstPrivateIPv4({"172.15.0.1", "172.32.0.1", "172.31.255.1"}), "172.31.255.1");
    EXPECT_EQ(host::firstPrivateIPv4({"::ffff:10.1.2.3"}), "10.1.2.3");
    EXPECT_EQ(host::firstPrivateIPv4({"fd00::1", "100.64.0.1"}), "");
}

TEST(Startup, BannerSevenLines) {
    // The link and the folder are put into the fixed text as given, and every line, the last
    // included, ends with a line feed.
    EXPECT_EQ(host::banner("http://192.168.1.20:8787/?k=0a1b2c3d", "/home/me/Downloads/Fenlo"),
              "Quorvel is running. Keep this window open.\n"
              "\n"
              "  On the other device (same Wi-Fi), open:\n"
              "  http://192.168.1.20:8787/?k=0a1b2c3d\n"
              "\n"
              "  Files are saved to / shared from: /home/me/Downloads/Fenlo\n"
              "  Press Ctrl+C to stop.\n");
}

}  // namespace
