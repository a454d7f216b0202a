/*
 * Tests transfer::list, which turns a root path into Path and Size entries, and the JSON that
 * transfer::infoJSON and the transfer::info handler build from such entries. Each fixture test
 * gets a fresh directory under the system temp path. put fills that directory and TearDown removes
 * it. flat cuts entries down to pairs, so a whole listing compares in one EXPECT_EQ.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "run_handler.hpp"
#include "transfer/listing.hpp"

namespace {

namespace fs = std::filesystem;

class listingTest : public testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // The random suffix keeps concurrent runs apart; create_directory returns false if the
        // name already exists, so the ASSERT stops the test instead of sharing a directory.
        dir_ = fs::temp_directory_path() / ("quorvel-list-" + std::to_string(rd()));
        ASSERT_TRUE(fs::create_directory(dir_));
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(dir_, ec);
    }
    void put(const std::string& rel, std::string_view data) {
        // Missing parent folders are made first, so a nested path such as "share/x.txt" works in
        // the empty fixture directory.
        fs::create_directories((dir_ / rel).parent_path());
        std::ofstream(dir_ / rel, std::ios::binary) << data;
    }
    static std::vector<std::pair<std::string, std::int64_t>> flat(const std::vector<transfer::entry>& v) {
        std::vector<std::pair<std::string, std::int64_t>> r;
        for (auto& e : v) r.emplace_back(e.Path, e.Size);
        return r;
    }
    using listed = std::vector<std::pair<std::string, std::int64_t>>;
    fs::path dir_;
};

TEST_F(listingTest, aRootThatIsALinkIsFollowedOnlyWithATrailingSeparator) {
    put("share/x.txt", "xx");
    std::error_code ec;
    fs::create_directory_symlink("share", dir_ / "via", ec);
    // The Windows C++ library makes no links, and Wine's system call only pretends to.
    if (ec || !fs::is_symlink(dir_ / "via")) GTEST_SKIP() << "links cannot be made here: " << ec.message();
    const std::string via = (dir_ / "via").string();
    // Without a trailing separator the link is not followed: it is one "." entry of size 5, the
    // same count as the five bytes of its target "share", while with "/" its contents are listed.
    EXPECT_EQ(flat(transfer::list(via)), (listed{{".", 5}}));
    EXPECT_EQ(flat(transfer::list(via + "/")), (listed{{"x.txt", 2}}));
}

TEST_F(listingTest, aRootThatIsAFileIsOneEntry) {
    // Hidden by its own name like any other.
    put(".dotfile", "abc");
    put("plain", "abcd");
    EXPECT_EQ(flat(transfer::list((dir_ / "plain").string())), (listed{{".", 4}}));
    // A hidden name hides even when it is the root itself, so nothing is listed.
    EXPECT_TRUE(transfer::list((dir_ / ".dotfile").string()).empty());
}

TEST_F(listingTest, aMissingRootListsNothing) {
    EXPECT_TRUE(transfer::list((dir_ / "gone").string()).empty());
    // An empty root is handled like a missing one.
    EXPECT_TRUE(transfer::list("").empty());
}

TEST_F(listingTest, aDeepTreeIsWalkedToTheBottom) {
    std::string rel;
    // 150 levels of "d/" make a 300-byte prefix before "bottom.txt".
    for (int i = 0; i < 150; ++i) rel += "d/";
    put(rel + "bottom.txt", "1");
    put("top.txt", "22");
    auto got = transfer::list(dir_.string());
    ASSERT_EQ(got.size(), 2u);
    // Entries come back in byte order: "d/..." sorts before "top.txt" because 'd' is below 't'.
    EXPECT_EQ(got[0].Path, rel + "bottom.txt");
    EXPECT_EQ(got[1].Path, "top.txt");
}

TEST(infoJSON, membersInByteOrderWithEscapes) {
    // Members appear sorted by name (dir, files, host, link), and the backslash in the Windows
    // path is doubled.
    EXPECT_EQ(transfer::infoJSON(R"(D:\Shared)", {}, "", "http://192.168.1.5:8787/?k=0123abcd"),
              R"({"dir":"D:\\Shared","files":[],"host":"","link":"http://192.168.1.5:8787/?k=0123abcd"})");
    EXPECT_EQ(transfer::infoJSON("/srv/a&b", {{"x<y>.txt", 0}, {"big.bin", 5368709127}, {"\xff.txt", -1}}, "pc",
                                 "l"),
              R"({"dir":"/srv/a\u0026b","files":[{"path":"x\u003cy\u003e.txt","size":0},)"
              R"({"path":"big.bin","size":5368709127},{"path":"\ufffd.txt","size":-1}],"host":"pc","link":"l"})");
}

TEST_F(listingTest, theHandlerAnswersJSONWithALineFeed) {
    put("a.txt", "abc");
    auto h = transfer::info(dir_.string(), "http://10.0.0.2:8787/?k=00000000");
    // A POST with a query still gets 200, so the handler does not reject that method or extra
    // parameters.
    auto req = makeRequest("POST", "/api/info", "x=1");
    auto res = runHandler(h, req);
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.headers.get("Content-Type").value_or(""), "application/json");
    std::string want = R"("files":[{"path":"a.txt","size":3}],"host":)";
    EXPECT_NE(res.body.find(want), std::string::npos) << res.body;
    EXPECT_TRUE(res.body.starts_with(R"({"dir":)")) << res.body;
    // The body ends with a line feed after the closing brace.
    EXPECT_TRUE(res.body.ends_with(",\"link\":\"http://10.0.0.2:8787/?k=00000000\"}\n")) << res.body;
}

}  // namespace
