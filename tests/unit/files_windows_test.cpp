// What only the Windows side of the platform layer does: sharing rules of
// open files, devices, long paths, UTF-16 conversions and the environment.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <random>
#include <string>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text_windows.hpp"

namespace {

namespace fs = std::filesystem;
using platform::file;

std::string utf8(const fs::path& p) {
    auto s = p.u8string();
    return std::string(s.begin(), s.end());
}

class WindowsFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("quorvel-win-" + std::to_string(rd()));
        fs::create_directory(dir_);
        root_ = utf8(dir_);
        // Drops a trailing backslash so root_ + "\\name" never holds a doubled separator.
        if (!root_.empty() && root_.back() == '\\') root_.pop_back();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
    std::string root_;
};

// A handle from openRead must keep the file from being deleted or renamed while still letting
// other readers and writers open it.
TEST_F(WindowsFilesTest, ADownloadBlocksDeleteAndRenameButNotReadersOrWriters) {
    std::string p = root_ + "\\shared.txt";
    {
        auto w = file::create(p);
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->writeAt("data", 4, 0));
    }
    auto r = file::openRead(p);
    ASSERT_TRUE(r) << r.error();
    // The W Win32 calls take UTF-16, so the UTF-8 paths are widened first. The result is
    // dereferenced without a check.
    std::wstring wp = *platform::win::widen(p);
    std::wstring moved = *platform::win::widen(root_ + "\\moved.txt");

    EXPECT_FALSE(::DeleteFileW(wp.c_str()));
    // GetLastError is read straight after the failing call, before any other call can change it.
    EXPECT_EQ(::GetLastError(), DWORD{ERROR_SHARING_VIOLATION});
    EXPECT_FALSE(::MoveFileExW(wp.c_str(), moved.c_str(), 0));

    // Another download, and an upload's writer, may still open it.
    auto second = file::openRead(p);
    EXPECT_TRUE(second) << second.error();
    // Opening for writing with read and write sharing succeeds only if every open handle on the
    // file, including both from openRead, shares writing.
    HANDLE h = ::CreateFileW(wp.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);

    ASSERT_TRUE(r->close());
    ASSERT_TRUE(second->close());
    bool exists = false;
    // With both reading handles closed the rename goes through, so the earlier refusals came from
    // those handles.
    EXPECT_TRUE(platform::renameNoReplace(p, root_ + "\\moved.txt", exists));
}

TEST_F(WindowsFilesTest, DevicesAreNotFiles) {
    for (const char* name : {"NUL", "CON", "\\\\.\\NUL"}) {
        SCOPED_TRACE(name);
        // A name starting with a backslash is already a device path and is used as it is. NUL and
        // CON are put inside the test folder.
        std::string p = name[0] == '\\' ? std::string(name) : root_ + "\\" + name;
        EXPECT_FALSE(file::openRead(p));
        EXPECT_FALSE(file::create(p));
    }
}

TEST_F(WindowsFilesTest, PathsLongerThanTheClassicLimit) {
    std::string deep = root_;
    // Six levels of 50 letters each add 6 * 51 = 306 characters to the root, beyond the
    // 260-character limit of classic Windows paths.
    for (int i = 0; i < 6; ++i) deep += "\\" + std::string(50, static_cast<char>('a' + i));
    ASSERT_GT(deep.size(), 300u);
    ASSERT_TRUE(platform::makeDirs(deep));
    std::string p = deep + "\\" + std::string(60, 'z') + ".bin";
    std::string err;
    // Asking about a missing file on such a path must answer missing, not fail.
    EXPECT_EQ(platform::checkExists(p, err), platform::existence::missing);
    auto f = file::create(p + ".part");
    ASSERT_TRUE(f) << f.error();
    ASSERT_TRUE(f->setLength(10));
    // setLength(10) and then "abc" at offset 7 give seven zero bytes followed by "abc".
    ASSERT_TRUE(f->writeAt("abc", 3, 7));
    ASSERT_TRUE(f->close());
    bool exists = false;
    ASSERT_TRUE(platform::renameNoReplace(p + ".part", p, exists));
    EXPECT_EQ(platform::checkExists(p, err), platform::existence::exists) << err;
    auto r = file::openRead(p);
    ASSERT_TRUE(r) << r.error();
    char buf[16];
    auto n = r->readAt(buf, sizeof buf, 0);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), std::string(7, '\0') + "abc");
}

TEST(WindowsText, PathsWidenedToTheExtendedFormOnlyWhenLong) {
    const std::string longName(250, 'n');
    struct row {
        std::string in;
        std::optional<std::wstring> want;
    };
    const std::wstring wideName(250, L'n');
    const row rows[] = {
        {"C:\\short\\p\xc3\xa4th.txt", L"C:\\short\\p\u00e4th.txt"},
        {"C:\\x\\" + longName, L"\\\\?\\C:\\x\\" + wideName},
        {"C:/x/./" + longName + "/", L"\\\\?\\C:\\x\\" + wideName},
        {"C:\\x\\..\\" + longName, L"C:\\x\\..\\" + wideName},
        {"\\\\server\\share\\" + longName, L"\\\\?\\UNC\\server\\share\\" + wideName},
        {"\\\\?\\C:\\" + longName, L"\\\\?\\C:\\" + wideName},
        {"rel\\" + longName, L"rel\\" + wideName},
        {"C:\\bad\xff", std::nullopt},
        {std::string("C:\\a\0b", 6), std::nullopt},
    };
    for (const auto& r : rows) {
        // Only the first 20 characters go into the trace, so the 250-character names do not flood
        // the output.
        SCOPED_TRACE(r.in.substr(0, 20));
        EXPECT_EQ(platform::win::widenPath(r.in), r.want);
    }
}

TEST(WindowsText, SystemMessagesAreOneLineWithoutFullStop) {
    // The same rules as expectFailureText in the shared tests: not empty, one line, no closing
    // full stop.
    std::string m = platform::win::message(ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(m.empty());
    EXPECT_EQ(m.find_first_of("\r\n"), std::string::npos);
    EXPECT_NE(m.back(), '.');
    // Codes with the customer bit set have no system text.
    EXPECT_EQ(platform::win::message(0x2000ABCD), "error 536914893");
}

// homeFolder takes USERPROFILE and converts it to UTF-8. An empty value gives nullopt.
TEST(WindowsProcess, HomeFolderComesFromUserProfile) {
    wchar_t saved[4096];
    // n is 0 when the variable is unset, and then the restore below passes nullptr, which removes
    // it again.
    DWORD n = ::GetEnvironmentVariableW(L"USERPROFILE", saved, 4096);
    ASSERT_TRUE(::SetEnvironmentVariableW(L"USERPROFILE", L"C:\\Users\\Zo\u00eb"));
    EXPECT_EQ(platform::homeFolder(), std::optional<std::string>("C:\\Users\\Zo\xc3\xab"));
    ASSERT_TRUE(::SetEnvironmentVariableW(L"USERPROFILE", L""));
    EXPECT_EQ(platform::homeFolder(), std::nullopt);
    ::SetEnvironmentVariableW(L"USERPROFILE", n ? saved : nullptr);
}

}  // namespace
