/*
 * Tests for byte ranges, conditional requests, download name escaping and serving a real file.
 * Range values go through parseRange and then resolveRanges against a file size, and the outcome
 * and (start, length) pairs are compared with a table. checkPreconditions is driven by request
 * method and headers alone. The ServeContent fixture writes each file into a per-test temporary
 * folder and attaches type callbacks that count name lookups and record sniffed heads. It then
 * rebuilds the body from the response pieces exactly as a connection would send them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "http/content.hpp"
#include "http/message.hpp"
#include "platform/files.hpp"
#include "transfer/download.hpp"

namespace {

using http::byteRange;
using outcome = http::rangeResolution::outcome;

// One table row: the Range value, the file size it is resolved against, the expected outcome, and
// the expected ranges as (start, length) pairs, empty unless the outcome is ranges.
struct rangeCase {
    const char* value;
    std::int64_t size;
    outcome want;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;  // start, length
};

// Turns the outcome into text so that a failed EXPECT_EQ prints a readable name; "?" covers any
// value outside the four cases.
std::string describe(outcome o) {
    switch (o) {
        case outcome::whole: return "whole";
        case outcome::ranges: return "ranges";
        case outcome::malformed: return "malformed";
        case outcome::noOverlap: return "noOverlap";
    }
    return "?";
}

// Every value here parses, so each differing outcome comes from resolveRanges and the size. For
// example, "bytes=-1" at size 100 is a one-byte suffix, giving start 99 and length 1.
// "bytes=90-200" is cut at the end of the file, giving (90, 10). With size 0, even "bytes=-5"
// resolves to whole.
TEST(Ranges, ParseThenResolve) {
    const rangeCase cases[] = {
        {"bytes=0-0", 100, outcome::ranges, {{0, 1}}},
        {"bytes=-500", 100, outcome::ranges, {{0, 100}}},
        {"bytes=-1", 100, outcome::ranges, {{99, 1}}},
        {"bytes=90-", 100, outcome::ranges, {{90, 10}}},
        {"bytes=90-200", 100, outcome::ranges, {{90, 10}}},
        {"bytes=100-", 100, outcome::noOverlap, {}},
        {"bytes=100-", 0, outcome::whole, {}},
        {"bytes=-5", 0, outcome::whole, {}},
        {"bytes=-0", 100, outcome::noOverlap, {}},
        {"bytes=-0", 0, outcome::whole, {}},
        {"bytes=0-9,50-59", 100, outcome::ranges, {{0, 10}, {50, 10}}},
        {"bytes=50-59,0-9", 100, outcome::ranges, {{50, 10}, {0, 10}}},
        {"bytes=0-49,25-74", 100, outcome::ranges, {{0, 50}, {25, 50}}},
        {"bytes=0-50,50-99", 100, outcome::whole, {}},
        {"bytes=0-,0-", 100, outcome::whole, {}},
        {"bytes=200-,0-4", 100, outcome::ranges, {{0, 5}}},
        {"bytes=200-,300-", 100, outcome::noOverlap, {}},
        {"bytes= 0 - 9 ,\t20-\r\n", 100, outcome::ranges, {{0, 10}, {20, 80}}},
        {"bytes=,,0-0,,", 100, outcome::ranges, {{0, 1}}},
        {"bytes=", 100, outcome::whole, {}},
        {"bytes=, ,", 100, outcome::whole, {}},
        {"bytes=-9223372036854775807", 100, outcome::ranges, {{0, 100}}},
        {"bytes=+5-+9", 100, outcome::ranges, {{5, 5}}},
        // The last byte is only judged when the first one lies in the file.
        {"bytes=200-100", 100, outcome::noOverlap, {}},
        {"bytes=200-x", 100, outcome::noOverlap, {}},
        {"bytes=9-5", 100, outcome::malformed, {}},
        {"bytes=50-x", 100, outcome::malformed, {}},
        {"bytes=0--5", 100, outcome::malformed, {}},
        {"bytes=1-2-3", 100, outcome::malformed, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " size " + std::to_string(c.size));
        auto specs = http::parseRange(c.value);
        // ASSERT rather than EXPECT: dereferencing an empty result on the next line would be
        // undefined, so the test stops at the first value that fails to parse.
        ASSERT_TRUE(specs.has_value());
        auto got = http::resolveRanges(*specs, c.size);
        EXPECT_EQ(describe(got.what), describe(c.want));
        std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
        // Flattened into plain pairs so that the whole list compares in one EXPECT_EQ and prints
        // on failure.
        for (const auto& r : got.ranges) ranges.emplace_back(r.start, r.length);
        EXPECT_EQ(ranges, c.ranges);
    }
}

// Values rejected by parseRange itself, before any size is known. They include a wrong unit or
// case, a missing "=", a lone number, and a start beyond int64.
TEST(Ranges, MalformedWhateverTheSize) {
    const char* cases[] = {
        "items=0-9", "Bytes=0-9", "bytes 0-9", "", "bytes=5", "bytes=--5", "bytes=-", "bytes=- ",
        "bytes=x-5", "bytes=-x", "bytes=0-9,5", "bytes=99999999999999999999-", "bytes=1 2-3", "bytes=-+",
    };
    for (const char* v : cases) {
        SCOPED_TRACE(v);
        EXPECT_FALSE(http::parseRange(v).has_value());
    }
}

// Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::int64_t mtime = 784111777;

// Status 0 means no precondition produced an answer and serving goes on; keepRange then says
// whether a Range header may still be honoured. std::nullopt in mtime stands for a file with no
// known time.
struct preCase {
    const char* name;
    const char* method;
    std::vector<std::pair<const char*, const char*>> headers;
    http::modTime mtime;
    unsigned status;
    bool keepRange;
};

// Each row passes a method, headers and a modification time to checkPreconditions. When the status
// is 0, the row also checks whether the Range header survives. Method matching is case-sensitive:
// "get" with If-None-Match "*" gives 412, not 304.
TEST(Preconditions, InTheOrderOfRfc7232) {
    // The three dates sit one second before, at and after the mtime constant, so each comparison
    // is decided by a single second.
    const char* same = "Sun, 06 Nov 1994 08:49:37 GMT";
    const char* earlier = "Sun, 06 Nov 1994 08:49:36 GMT";
    const char* later = "Sun, 06 Nov 1994 08:49:38 GMT";
    const preCase cases[] = {
        {"nothing", "GET", {}, mtime, 0, true},
        {"if-match star", "GET", {{"If-Match", "*"}}, mtime, 0, true},
        {"if-match star after a tag", "PUT", {{"If-Match", "\"a\", W/\"b\" ,*"}}, mtime, 0, true},
        {"if-match tag", "GET", {{"If-Match", "\"abc\""}}, mtime, 412, false},
        {"if-match star after garbage", "GET", {{"If-Match", "abc, *"}}, mtime, 412, false},
        {"if-match empty holds no star", "GET", {{"If-Match", ""}}, mtime, 412, false},
        {"if-unmodified-since earlier", "GET", {{"If-Unmodified-Since", earlier}}, mtime, 412, false},
        {"if-unmodified-since same", "POST", {{"If-Unmodified-Since", same}}, mtime, 0, true},
        {"if-unmodified-since later", "GET", {{"If-Unmodified-Since", later}}, mtime, 0, true},
        {"if-unmodified-since garbage", "GET", {{"If-Unmodified-Since", "yesterday"}}, mtime, 0, true},
        {"if-unmodified-since on the epoch", "GET", {{"If-Unmodified-Since", earlier}}, 0, 0, true},
        {"if-match decides alone", "GET", {{"If-Match", "*"}, {"If-Unmodified-Since", earlier}}, mtime, 0, true},
        {"if-none-match star get", "GET", {{"If-None-Match", "*"}}, mtime, 304, false},
        {"if-none-match star head", "HEAD", {{"If-None-Match", "*"}}, mtime, 304, false},
        {"if-none-match star post", "POST", {{"If-None-Match", "*"}}, mtime, 412, false},
        {"if-none-match star lower-case method", "get", {{"If-None-Match", "*"}}, mtime, 412, false},
        {"if-none-match tag", "GET", {{"If-None-Match", "\"x\""}}, mtime, 0, true},
        {"if-none-match tag hides if-modified-since", "GET",
         {{"If-None-Match", "\"x\""}, {"If-Modified-Since", same}}, mtime, 0, true},
        {"if-none-match star after garbage", "GET", {{"If-None-Match", "x, *"}}, mtime, 0, true},
        {"if-none-match empty still hides if-modified-since", "GET",
         {{"If-None-Match", ""}, {"If-Modified-Since", same}}, mtime, 0, true},
        {"if-modified-since same", "GET", {{"If-Modified-Since", same}}, mtime, 304, false},
        {"if-modified-since same, rfc 850", "GET", {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}}, mtime,
         304, false},
        {"if-modified-since same, asctime", "HEAD", {{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}}, mtime, 304,
         false},
        {"if-modified-since later", "GET", {{"If-Modified-Since", later}}, mtime, 304, false},
        {"if-modified-since earlier", "GET", {{"If-Modified-Since", earlier}}, mtime, 0, true},
        {"if-modified-since on post", "POST", {{"If-Modified-Since", same}}, mtime, 0, true},
        {"if-modified-since garbage", "GET", {{"If-Modified-Since", "Sun, 06 Nov 1994"}}, mtime, 0, true},
        {"if-modified-since, epoch file", "GET", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 0, 0, true},
        {"if-modified-since, no time", "GET", {{"If-Modified-Since", same}}, std::nullopt, 0, true},
        {"if-range same", "GET", {{"If-Range", same}}, mtime, 0, true},
        {"if-range earlier", "GET", {{"If-Range", earlier}}, mtime, 0, false},
        {"if-range later", "GET", {{"If-Range", later}}, mtime, 0, false},
        {"if-range entity tag", "GET", {{"If-Range", "\"abc\""}}, mtime, 0, false},
        {"if-range garbage", "HEAD", {{"If-Range", "soon"}}, mtime, 0, false},
        {"if-range empty", "GET", {{"If-Range", ""}}, mtime, 0, false},
        {"if-range on post", "POST", {{"If-Range", earlier}}, mtime, 0, true},
        {"if-range on the epoch", "GET", {{"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 0, 0, true},
        {"if-range, no time", "GET", {{"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}}, std::nullopt, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::request req;
        req.method = c.method;
        for (const auto& [n, v] : c.headers) req.headers.add(n, v);
        auto got = http::checkPreconditions(req, c.mtime);
        EXPECT_EQ(got.status, c.status);
        // keepRange only matters when serving continues, so it is not compared for 304 or 412
        // answers.
        if (got.status == 0) EXPECT_EQ(got.keepRange, c.keepRange);
    }
}

// Every byte outside letters, digits and "-._~" becomes "%" and two upper-case hex digits. The "é"
// is two UTF-8 bytes and becomes "%C3%A9", a space becomes "%20", and "%" itself becomes "%25".
TEST(UrlEscape, FileNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"Résumé final.pdf", "R%C3%A9sum%C3%A9%20final.pdf"},
        {"a+b.txt", "a%2Bb.txt"},
        {"x_y-z~1.tar.gz", "x_y-z~1.tar.gz"},
        {"(1).txt", "%281%29.txt"},
        {"100% \"sure\";\r\n.txt", "100%25%20%22sure%22%3B%0D%0A.txt"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(transfer::urlEscape(in), want);
    }
}

// Serving from a real file: what reaches the connection, rebuilt from the pieces.
class ServeContent : public ::testing::Test {
protected:
    // The folder name joins the run's random seed and the test name, so each test gets its own
    // folder. data_ is 100 bytes cycling through A to Z, so byte 50 is 'A' + 50 % 26 = 'Y'.
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("content_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        for (int i = 0; i < 100; ++i) data_.push_back(static_cast<char>('A' + i % 26));
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The ofstream is a temporary, so it is flushed and closed at the end of its statement, before
    // openRead sees the file. The content carries the fixed mtime and both type callbacks.
    http::content open(const std::string& name, const std::string& bytes) {
        auto path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        auto f = platform::file::openRead(path);
        EXPECT_TRUE(f);
        http::content c;
        c.file = std::make_shared<platform::file>(std::move(*f));
        c.name = name;
        c.mtime = mtime;
        // Gives a type only for names ending in ".txt"; any other name yields nullopt, and
        // serveContent falls back to typeByContent.
        c.typeByName = [this](std::string_view n) -> std::optional<std::string> {
            ++byName_;
            if (n.ends_with(".txt")) return std::string("text/plain; charset=utf-8");
            return std::nullopt;
        };
        // Records each head it is handed, so tests can tell whether sniffing happened and on how
        // many bytes.
        c.typeByContent = [this](std::string_view head) {
            sniffed_.emplace_back(head);
            return std::string("application/x-sniffed");
        };
        return c;
    }

    // Each piece is its inline bytes followed by length bytes read from the file at offset.
    // Joining them in order yields what the connection would carry, multipart framing included.
    std::string body(const http::response& res) {
        std::string out;
        for (const auto& p : res.pieces) {
            out += p.bytes;
            std::string part(static_cast<std::size_t>(p.length), '\0');
            auto got = res.file->readAt(part.data(), part.size(), p.offset);
            EXPECT_TRUE(got);
            out += part;
        }
        return out;
    }

    static std::string header(const http::response& res, std::string_view name) {
        return std::string(res.headers.get(name).value_or("<none>"));
    }

    std::filesystem::path dir_;
    std::string data_;
    int byName_ = 0;
    std::vector<std::string> sniffed_;
};

TEST_F(ServeContent, WholeFile) {
    auto c = open("a.txt", data_);
    http::request req;
    req.method = "GET";
    http::response res;
    http::serveContent(res, req, c);
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(header(res, "Content-Length"), "100");
    EXPECT_EQ(header(res, "Accept-Ranges"), "bytes");
    EXPECT_EQ(header(res, "Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(header(res, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(body(res), data_);
    EXPECT_TRUE(sniffed_.empty());
}

// "README" gets no type from its name, so the content is sniffed once and only on its first 512 of
// 2000 bytes.
TEST_F(ServeContent, SniffsOnlyTheHeadWhenTheNameGivesNoType) {
    std::string big(2000, 'x');
    auto c = open("README", big);
    http::request req;
    req.method = "GET";
    http::response res;
    http::serveContent(res, req, c);
    ASSERT_EQ(sniffed_.size(), 1u);
    EXPECT_EQ(sniffed_[0], std::string(512, 'x'));
    EXPECT_EQ(header(res, "Content-Type"), "application/x-sniffed");
    // The whole file still follows from its first byte.
    EXPECT_EQ(body(res), big);
}

// For "bytes=0-9,50-59", each part carries its own Content-Range and the sniffed type, and the
// closing boundary ends with "--". Content-Length must equal the rebuilt body's size. The boundary
// is 60 lower-case hex digits captured by the regex.
TEST_F(ServeContent, MultipartLayoutAndLength) {
    auto c = open("a.bin", data_);
    http::request req;
    req.method = "GET";
    req.headers.add("Range", "bytes=0-9,50-59");
    http::response res;
    http::serveContent(res, req, c);
    EXPECT_EQ(res.status, 206u);
    std::string type = header(res, "Content-Type");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(type, m, std::regex("multipart/byteranges; boundary=([0-9a-f]{60})"))) << type;
    std::string b = m[1];
    std::string want = "--" + b +
                       "\r\nContent-Range: bytes 0-9/100\r\nContent-Type: application/x-sniffed\r\n\r\n"
                       "ABCDEFGHIJ\r\n--" +
                       b +
                       "\r\nContent-Range: bytes 50-59/100\r\nContent-Type: application/x-sniffed\r\n\r\n"
                       "YZABCDEFGH\r\n--" +
                       b + "--\r\n";
    std::string got = body(res);
    EXPECT_EQ(got, want);
    EXPECT_EQ(header(res, "Content-Length"), std::to_string(got.size()));

    // A fresh boundary for every answer.
    http::response again;
    // The same request served again must produce a different boundary, so the Content-Type headers
    // differ.
    http::serveContent(again, req, c);
    EXPECT_NE(header(again, "Content-Type"), type);
}

TEST_F(ServeContent, ErrorsDropCachingHeadersButKeepTheOthers) {
    auto c = open("a.txt", data_);
    http::request req;
    req.method = "GET";
    req.headers.add("Range", "bytes=100-");
    http::response res;
    res.headers.set("Content-Disposition", "attachment; filename*=UTF-8''a.txt");
    res.headers.set("Cache-Control", "no-cache");
    res.headers.set("Etag", "\"x\"");
    res.headers.set("Content-Encoding", "gzip");
    http::serveContent(res, req, c);
    EXPECT_EQ(res.status, 416u);
    EXPECT_EQ(res.body, "invalid range: failed to overlap\n");
    EXPECT_EQ(header(res, "Content-Range"), "bytes */100");
    EXPECT_EQ(header(res, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header(res, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(res, "Content-Disposition"), "attachment; filename*=UTF-8''a.txt");
    for (auto gone : {"Cache-Control", "Etag", "Content-Encoding", "Last-Modified", "Content-Length"}) {
        SCOPED_TRACE(gone);
        EXPECT_FALSE(res.headers.has(gone));
    }
    EXPECT_FALSE(res.file);
}

// A date equal to mtime gives 304, which keeps Last-Modified but has no type, length or file.
// If-Match with a tag gives 412 with an empty body. byName_ staying 0 shows both answers are
// reached before typeByName is called.
TEST_F(ServeContent, NotModifiedAndFailedAnswersCarryNoBody) {
    auto c = open("a.txt", data_);
    {
        http::request req;
        req.method = "GET";
        req.headers.add("If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT");
        http::response res;
        http::serveContent(res, req, c);
        EXPECT_EQ(res.status, 304u);
        EXPECT_FALSE(res.headers.has("Content-Type"));
        EXPECT_FALSE(res.headers.has("Content-Length"));
        EXPECT_EQ(header(res, "Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
        EXPECT_FALSE(res.file);
        EXPECT_EQ(res.body, "");
    }
    {
        http::request req;
        req.method = "DELETE";
        req.headers.add("If-Match", "\"v1\"");
        http::response res;
        http::serveContent(res, req, c);
        EXPECT_EQ(res.status, 412u);
        EXPECT_FALSE(res.headers.has("Content-Type"));
        EXPECT_FALSE(res.file);
        EXPECT_EQ(res.body, "");
    }
    EXPECT_EQ(byName_, 0);  // decided before the type is looked for
}

// Both an mtime of 0 and an absent mtime leave out Last-Modified, while the file is still served
// with 200.
TEST_F(ServeContent, NoLastModifiedForTheEpochOrNoTime) {
    for (http::modTime t : {http::modTime{0}, http::modTime{}}) {
        auto c = open("a.txt", data_);
        c.mtime = t;
        http::request req;
        req.method = "GET";
        http::response res;
        http::serveContent(res, req, c);
        EXPECT_EQ(res.status, 200u);
        EXPECT_FALSE(res.headers.has("Last-Modified"));
    }
}

}  // namespace
