#include <gtest/gtest.h>

#include <string>

#include "platform/paths.hpp"
#include "transfer/safepath.hpp"

namespace {

using namespace std::string_literals;

struct confineCase {
    std::string client;
    std::string joined;
    bool ok;
};

std::ostream& operator<<(std::ostream& os, const confineCase& c) { return os << "'" << c.client << "'"; }

class windowsConfinement : public testing::TestWithParam<confineCase> {};

TEST_P(windowsConfinement, joinsBelowTheRootOrRefuses) {
    const auto& c = GetParam();
    auto got = transfer::safePathWindows(R"(D:\Shared)", c.client);
    EXPECT_EQ(got.path, c.joined);
    EXPECT_EQ(got.ok, c.ok);
}

INSTANTIATE_TEST_SUITE_P(table, windowsConfinement, testing::Values(
    confineCase{"a/b.txt", R"(D:\Shared\a\b.txt)", true},
    confineCase{R"(a\b.txt)", R"(D:\Shared\a\b.txt)", true},
    confineCase{"a//b///c.txt", R"(D:\Shared\a\b\c.txt)", true},
    confineCase{"./a/./b.txt", R"(D:\Shared\a\b.txt)", true},
    confineCase{"a/b/", R"(D:\Shared\a\b)", true},
    confineCase{"../x", R"(D:\Shared\x)", true},
    confineCase{"a/../../x", R"(D:\Shared\x)", true},
    confineCase{R"(..\..\x)", R"(D:\Shared\x)", true},
    confineCase{"", R"(D:\Shared)", false},
    confineCase{".", R"(D:\Shared)", false},
    confineCase{"..", R"(D:\Shared)", false},
    confineCase{"a/..", R"(D:\Shared)", false},
    confineCase{"/", R"(D:\Shared)", false},
    confineCase{"/a/b.txt", R"(D:\Shared\a\b.txt)", true},
    confineCase{"//server/share/x", R"(D:\Shared\server\share\x)", true},
    confineCase{"/../x", R"(D:\x)", false},
    confineCase{R"(\..\x)", R"(D:\x)", false},
    confineCase{"/../Shared/x", R"(D:\Shared\x)", true},
    confineCase{"/../shared/x", R"(D:\shared\x)", false},
    confineCase{"/../Shared2/x", R"(D:\Shared2\x)", false},
    confineCase{"C:/x", R"(D:\Shared\C:\x)", true},
    // Names that open devices, wherever they stand and however spelled.
    confineCase{"CON", R"(D:\Shared\CON)", false},
    confineCase{"a/nul.txt", R"(D:\Shared\a\nul.txt)", false},
    confineCase{R"(Aux\b.txt)", R"(D:\Shared\Aux\b.txt)", false},
    confineCase{"com1", R"(D:\Shared\com1)", false},
    confineCase{"LPT9.tar.gz", R"(D:\Shared\LPT9.tar.gz)", false},
    confineCase{"prn. .", R"(D:\Shared\prn. .)", false},
    confineCase{"x/CON  ", R"(D:\Shared\x\CON  )", false},
    confineCase{"COM\u00b9", "D:\\Shared\\COM\u00b9", false},
    confineCase{"conout$", R"(D:\Shared\conout$)", false},
    // Names that merely resemble them.
    confineCase{"CONSOLE.txt", R"(D:\Shared\CONSOLE.txt)", true},
    confineCase{"COM10", R"(D:\Shared\COM10)", true},
    confineCase{"a.con", R"(D:\Shared\a.con)", true},
    confineCase{"LPT", R"(D:\Shared\LPT)", true},
    // A NUL byte would cut the name short at the system call.
    confineCase{"a\0.txt"s, "D:\\Shared\\a\0.txt"s, false}));

class posixConfinement : public testing::TestWithParam<confineCase> {};

TEST_P(posixConfinement, joinsBelowTheRootOrRefuses) {
    const auto& c = GetParam();
    auto got = transfer::safePathPosix("/srv/Shared", c.client);
    EXPECT_EQ(got.path, c.joined);
    EXPECT_EQ(got.ok, c.ok);
}

// Without share names a ".." can never climb above the front, so the rows
// that Windows refuses by its share rule land inside the root here.
INSTANTIATE_TEST_SUITE_P(table, posixConfinement, testing::Values(
    confineCase{"a/b.txt", "/srv/Shared/a/b.txt", true},
    confineCase{R"(a\b.txt)", "/srv/Shared/a/b.txt", true},
    confineCase{"a//b///c.txt", "/srv/Shared/a/b/c.txt", true},
    confineCase{"./a/./b.txt", "/srv/Shared/a/b.txt", true},
    confineCase{"a/b/", "/srv/Shared/a/b", true},
    confineCase{"../x", "/srv/Shared/x", true},
    confineCase{"a/../../x", "/srv/Shared/x", true},
    confineCase{R"(..\..\x)", "/srv/Shared/x", true},
    confineCase{"", "/srv/Shared", false},
    confineCase{".", "/srv/Shared", false},
    confineCase{"..", "/srv/Shared", false},
    confineCase{"a/..", "/srv/Shared", false},
    confineCase{"/", "/srv/Shared", false},
    confineCase{R"(\)", "/srv/Shared", false},
    confineCase{"/a/b.txt", "/srv/Shared/a/b.txt", true},
    confineCase{"//server/share/x", "/srv/Shared/server/share/x", true},
    confineCase{"/../x", "/srv/Shared/x", true},
    confineCase{R"(\..\x)", "/srv/Shared/x", true},
    confineCase{"/../Shared/x", "/srv/Shared/Shared/x", true},
    confineCase{"/../Shared2/x", "/srv/Shared/Shared2/x", true},
    confineCase{"../../../etc/passwd", "/srv/Shared/etc/passwd", true},
    confineCase{"C:/x", "/srv/Shared/C:/x", true},
    // Device names mean nothing here.
    confineCase{"CON", "/srv/Shared/CON", true},
    confineCase{"a\0.txt"s, "/srv/Shared/a\0.txt"s, false}));

TEST(confinement, rootsThatAreNotInCleanForm) {
    struct row {
        const char* root;
        const char* client;
        bool ok;
    };
    // A root ending in a separator takes nothing; a bare drive takes its root folder.
    for (auto r : {row{R"(D:\Shared\)", "a.txt", false}, row{R"(D:\)", "a.txt", false},
                   row{"D:", "a.txt", true}, row{"D:", "", true}, row{"share", "a.txt", true},
                   row{R"(..\share)", "../a.txt", true}, row{"", "a.txt", false}}) {
        SCOPED_TRACE(std::string(r.root) + " + " + r.client);
        EXPECT_EQ(transfer::safePathWindows(r.root, r.client).ok, r.ok);
    }
    for (auto r : {row{"/srv/Shared/", "a.txt", false}, row{"/", "a.txt", false}, row{"share", "a.txt", true},
                   row{"../share", "../a.txt", true}, row{"", "a.txt", false}, row{"", "", false}}) {
        SCOPED_TRACE(std::string(r.root) + " + " + r.client);
        EXPECT_EQ(transfer::safePathPosix(r.root, r.client).ok, r.ok);
    }
    EXPECT_EQ(transfer::safePathWindows("D:", "").path, R"(D:\)");
    EXPECT_EQ(transfer::safePathWindows(R"(..\share)", "../a.txt").path, R"(..\share\a.txt)");
}

TEST(confinement, nativeFormFollowsTheSystemSeparator) {
    if (platform::nativepath::separator() == '/') {
        EXPECT_EQ(transfer::safePath("/srv/Shared", "CON").path, "/srv/Shared/CON");
        EXPECT_TRUE(transfer::safePath("/srv/Shared", "CON").ok);
    } else {
        EXPECT_EQ(transfer::safePath(R"(D:\Shared)", "a/b").path, R"(D:\Shared\a\b)");
        EXPECT_FALSE(transfer::safePath(R"(D:\Shared)", "CON").ok);
    }
}

struct pathCase {
    std::string in, out;
};

TEST(winpath, clean) {
    for (auto& c : std::initializer_list<pathCase>{
             // relative
             {"", "."}, {"abc", "abc"}, {"abc/def", R"(abc\def)"}, {".", "."}, {"..", ".."},
             {"../..", R"(..\..)"}, {"../../abc", R"(..\..\abc)"}, {"abc/", "abc"},
             {"abc//def//ghi", R"(abc\def\ghi)"}, {"abc/./def", R"(abc\def)"}, {"abc/def/..", "abc"},
             {"abc/def/../..", "."}, {"abc/def/../../..", ".."},
             {"abc/def/../../../ghi/jkl/../../../mno", R"(..\..\mno)"}, {R"(a\..\..)", ".."},
             // rooted
             {"/", R"(\)"}, {R"(\)", R"(\)"}, {"/abc", R"(\abc)"}, {"/abc/def/../..", R"(\)"},
             {"/abc/def/../../..", R"(\)"}, {"/../abc", R"(\abc)"}, {R"(\C:\x)", R"(\C:\x)"},
             // drives
             {"c:", "c:."}, {R"(c:\)", R"(c:\)"}, {R"(c:\abc)", R"(c:\abc)"}, {"c:/abc/", R"(c:\abc)"},
             {R"(c:abc\..\..\.\.\..\def)", R"(c:..\..\def)"}, {R"(c:\abc\def\..\..)", R"(c:\)"},
             {R"(c:\..\abc)", R"(c:\abc)"}, {R"(c:..\abc)", R"(c:..\abc)"}, {R"(\:x)", R"(\:x)"},
             // network shares: their two elements are never cleaned
             {R"(\\host\share\foo\..\bar)", R"(\\host\share\bar)"}, {"//host/share/foo/../baz", R"(\\host\share\baz)"},
             {R"(\\host\share\foo\..\..\..\..\bar)", R"(\\host\share\bar)"}, {R"(\\a\b)", R"(\\a\b)"},
             {R"(\\i\..\c$)", R"(\\i\..\c$)"}, {R"(\\i\..\i\c$)", R"(\\i\..\i\c$)"}, {"//abc", R"(\\abc)"},
             {"///abc", R"(\\\abc)"}, {"//abc//", R"(\\abc\\)"}, {R"(\\)", R"(\\)"},
             {R"(\\..\x)", R"(\\..\x)"}, {R"(\\..\Shared\x)", R"(\\..\Shared\x)"},
             {R"(\\\server\share\x)", R"(\\\server\share\x)"},
             // device paths
             {R"(\\.\C:\a\..\..\..\..\bar)", R"(\\.\C:\bar)"}, {R"(\\.\C:\\\\a)", R"(\\.\C:\a)"},
             {R"(\\?\C:\)", R"(\\?\C:\)"}, {R"(\\?\C:\..)", R"(\\?\C:\)"}, {R"(\??\C:\a\..\b)", R"(\??\C:\b)"},
             {"//./c:/x/../y", R"(\\.\c:\y)"}, {R"(\\.\)", R"(\\.\)"}, {R"(\\.)", R"(\\.)"}, {R"(\\?)", R"(\\?)"},
             {R"(\??)", R"(\??.)"}, {R"(\\.foo\bar\..)", R"(\\.foo\bar\)"},
             {R"(\\.\UNC\srv\share\..\x)", R"(\\.\UNC\srv\share\x)"}, {R"(\\.\unc\a\b\..\c)", R"(\\.\unc\a\b\c)"},
             {R"(\\.\UNCX\a\..\b)", R"(\\.\UNCX\b)"},
             // cleaning never makes a volume out of a path without one
             {R"(a\..\c:)", R"(.\c:)"}, {R"(.\c:)", R"(.\c:)"}, {R"(.\c:\foo)", R"(.\c:\foo)"},
             {R"(\a\..\??\x)", R"(\.\??\x)"}, {R"(\.\??\x)", R"(\.\??\x)"}, {"ab:c/x", R"(ab:c\x)"}}) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(platform::winpath::clean(c.in), c.out);
        EXPECT_EQ(platform::winpath::clean(c.out), c.out) << "cleaning twice changes nothing";
    }
    // A device volume with nothing after it gains a "." that then belongs to the volume.
    EXPECT_EQ(platform::winpath::clean(R"(\??\x)"), R"(\??\x.)");
}

TEST(winpath, join) {
    using platform::winpath::join;
    EXPECT_EQ(join({"a", "b"}), R"(a\b)");
    EXPECT_EQ(join({"a", ""}), "a");
    EXPECT_EQ(join({"", "b"}), "b");
    EXPECT_EQ(join({"", ""}), "");
    EXPECT_EQ(join({"/", "a"}), R"(\a)");
    EXPECT_EQ(join({"/", "//a"}), R"(\a)");
    EXPECT_EQ(join({R"(C:\Windows\)", "System32"}), R"(C:\Windows\System32)");
    EXPECT_EQ(join({R"(C:\Windows\)", ""}), R"(C:\Windows)");
    EXPECT_EQ(join({"C:", "a"}), "C:a");
    EXPECT_EQ(join({"C:", "", "", "b"}), "C:b");
    EXPECT_EQ(join({"C:", ""}), "C:.");
    EXPECT_EQ(join({"C:", R"(\a)"}), R"(C:\a)");
    EXPECT_EQ(join({"C:.", "a"}), "C:a");
    EXPECT_EQ(join({"C:a", "b", "d"}), R"(C:a\b\d)");
    EXPECT_EQ(join({R"(\\host\share)", "foo"}), R"(\\host\share\foo)");
    EXPECT_EQ(join({"//", "host", "share", "foo"}), R"(\\host\share\foo)");
    EXPECT_EQ(join({R"(C:\Users\me)", "Downloads", "Fenlo"}), R"(C:\Users\me\Downloads\Fenlo)");
    EXPECT_EQ(join({"", "Downloads", "Fenlo"}), R"(Downloads\Fenlo)");
    EXPECT_EQ(join({R"(D:\Shared)", R"(\\\server\share\x)"}), R"(D:\Shared\server\share\x)");
    EXPECT_EQ(join({R"(D:\Shared)", R"(\\..\x)"}), R"(D:\x)");
    // "\" then "??" stays a relative element, not a device path.
    EXPECT_EQ(join({R"(\)", "??", "a"}), R"(\.\??\a)");
    EXPECT_EQ(join({R"(\)", R"(\??\a)"}), R"(\.\??\a)");
}

TEST(winpath, relBaseDirExt) {
    using namespace platform::winpath;
    struct relCase {
        const char *from, *to, *want;  // want nullptr: cannot be made relative
    };
    for (auto c : {relCase{R"(D:\Shared)", R"(D:\Shared\a\b.txt)", R"(a\b.txt)"},
                   relCase{R"(D:\Shared)", R"(D:\Shared)", "."}, relCase{R"(C:\a\b)", R"(C:\a\c\d)", R"(..\c\d)"},
                   relCase{R"(C:\a\b\c)", R"(C:\a)", R"(..\..)"}, relCase{R"(C:\A\b)", R"(c:\a\B\x)", "x"},
                   relCase{R"(D:\Shared\)", R"(D:\Shared\x)", "x"}, relCase{"a", "a/b/c", R"(b\c)"},
                   relCase{".", "a", "a"}, relCase{R"(\\host\share)", R"(\\host\share\foo)", "foo"},
                   relCase{R"(\\host\share)", R"(\\host\share\)", "."}, relCase{R"(C:\a)", R"(D:\a)", nullptr},
                   relCase{"a", R"(\a)", nullptr}, relCase{"..", "a", nullptr}, relCase{"../a", "b", nullptr}}) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        std::string out;
        bool ok = rel(c.from, c.to, out);
        EXPECT_EQ(ok, c.want != nullptr);
        if (ok && c.want) EXPECT_EQ(out, c.want);
    }
    for (auto& c : std::initializer_list<pathCase>{{"", "."}, {R"(c:\a\b)", "b"}, {"a/b/", "b"}, {"c:", R"(\)"},
                                                   {R"(c:\)", R"(\)"}, {"c:x", "x"}, {R"(\\host\share\)", R"(\)"},
                                                   {R"(\\host\share\a)", "a"}, {"/", R"(\)"}}) {
        SCOPED_TRACE("base " + c.in);
        EXPECT_EQ(base(c.in), c.out);
    }
    for (auto& c : std::initializer_list<pathCase>{{"", "."}, {"a", "."}, {R"(c:\a\b)", R"(c:\a)"},
                                                   {"c:a/b", "c:a"}, {"c:", "c:."}, {R"(c:\)", R"(c:\)"},
                                                   {R"(\a)", R"(\)"}, {R"(\\host\share)", R"(\\host\share)"},
                                                   {"//host/share/a", R"(\\host\share\)"}, {R"(a\b\..\c\d)", R"(a\c)"}}) {
        SCOPED_TRACE("dir " + c.in);
        EXPECT_EQ(dir(c.in), c.out);
    }
    for (auto& c : std::initializer_list<pathCase>{{"a/b.txt", ".txt"}, {R"(a.b\c)", ""}, {"a.b/c", ""},
                                                   {"x.tar.gz", ".gz"}, {".env", ".env"}, {"a.", "."}, {"", ""}}) {
        SCOPED_TRACE("ext " + c.in);
        EXPECT_EQ(ext(c.in), c.out);
    }
}

TEST(winpath, volumeNames) {
    for (auto& c : std::initializer_list<pathCase>{
             {R"(c:\x)", "c:"}, {"x", ""}, {R"(\x)", ""}, {R"(\\srv\share\x)", R"(\\srv\share)"},
             {"//srv/share", "//srv/share"}, {R"(\\.\UNC\srv\share\x)", R"(\\.\UNC\srv\share)"},
             {R"(\\.\unc\srv\share)", R"(\\.\unc\srv\share)"}, {R"(\\?\C:\x)", R"(\\?\C:)"},
             {R"(\??\C:\x)", R"(\??\C:)"}, {R"(\\.\pipe)", R"(\\.\pipe)"}, {R"(\\.)", R"(\\.)"}}) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.in.substr(0, platform::winpath::volumeNameLength(c.in)), c.out);
    }
}

TEST(posixpath, cleanAndJoin) {
    for (auto& c : std::initializer_list<pathCase>{{"", "."}, {"a//b/./c/..", "a/b"}, {"/../a", "/a"},
                                                   {"../../a", "../../a"}, {"a/../..", ".."}, {"//a//", "/a"},
                                                   {"/", "/"}, {R"(a\..\b)", R"(a\..\b)"}}) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(platform::posixpath::clean(c.in), c.out);
    }
    EXPECT_EQ(platform::posixpath::join({"/srv/Shared", "/a/../../x"}), "/srv/x");
    EXPECT_EQ(platform::posixpath::join({"", "a", "", "b"}), "a/b");
}

}  // namespace
