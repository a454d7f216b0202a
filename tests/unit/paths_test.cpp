// The POSIX lexical path form.
#include <gtest/gtest.h>

#include "platform/paths.hpp"

namespace {
using namespace platform;

// A rooted "/../x" stays at the root, while a relative path keeps its surplus "..": "a/../../x"
// gives "../x", and an empty path gives ".".
TEST(PosixPath, Clean) {
    struct row {
        const char* in;
        const char* out;
    } rows[] = {
        {"", "."},         {"/", "/"},        {"//a//b/", "/a/b"},  {"a/./b", "a/b"},
        {"/../x", "/x"},   {"../x", "../x"},  {"a/../../x", "../x"}, {"a/..", "."},
        {"/a/b/../c", "/a/c"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(posixpath::clean(r.in), r.out);
    }
}

TEST(PosixPath, JoinRelBaseExt) {
    EXPECT_EQ(posixpath::join({"/home/me", "Downloads", "Fenlo"}), "/home/me/Downloads/Fenlo");
    EXPECT_EQ(posixpath::join({"", "Downloads", "Fenlo"}), "Downloads/Fenlo");
    std::string out;
    // rel returns success and writes into out; a relative target against an absolute base returns
    // false.
    ASSERT_TRUE(posixpath::rel("/srv/share", "/srv/share/a/b.txt", out));
    EXPECT_EQ(out, "a/b.txt");
    ASSERT_TRUE(posixpath::rel("/srv/share", "/srv/share", out));
    EXPECT_EQ(out, ".");
    EXPECT_FALSE(posixpath::rel("/srv/share", "rel/x", out));
    EXPECT_EQ(posixpath::base("/a/b.txt"), "b.txt");
    // Only the part after the last separator counts, so "docs.old/README" has no extension and
    // ".env" is its own.
    EXPECT_EQ(posixpath::ext("docs.old/README"), "");
    EXPECT_EQ(posixpath::ext("archive.tar.gz"), ".gz");
    EXPECT_EQ(posixpath::ext(".env"), ".env");
}

}  // namespace
