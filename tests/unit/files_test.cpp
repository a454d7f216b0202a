// The file operations that uploads and downloads rest on, against a real
// temporary folder. The same cases run on every system the program builds for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/net.hpp"
#include "platform/paths.hpp"

namespace {

namespace fs = std::filesystem;
using platform::existence;
using platform::file;

// Copies through iterators so the bytes come out the same whether u8string returns std::string or
// std::u8string.
std::string utf8(const fs::path& p) {
    auto s = p.u8string();
    return std::string(s.begin(), s.end());
}

// The message part of an "op path: message" text must be the system's own,
// on one line and without the closing full stop.
void expectFailureText(const std::string& text, const std::string& opAndPath) {
    SCOPED_TRACE(text);
    // rfind starting at position 0 can only match at index 0, so this is a starts-with test for
    // "op path: ". Being an ASSERT, a failure returns at once, so the substr below never runs on a
    // text shorter than the prefix.
    ASSERT_EQ(text.rfind(opAndPath + ": ", 0), 0u);
    // Skips the prefix plus the two characters of ": ", leaving only the system's message.
    std::string message = text.substr(opAndPath.size() + 2);
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos);
    EXPECT_NE(message.back(), '.');
}

// Each test gets its own folder under the system temp folder, made in SetUp and removed with
// everything in it in TearDown.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // A random number in the name keeps runs that happen at the same time from sharing a
        // folder.
        dir_ = fs::temp_directory_path() / ("quorvel-files-" + std::to_string(rd()));
        fs::create_directory(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        // Uses the error_code overload so a failed cleanup is ignored instead of throwing out of
        // TearDown.
        fs::remove_all(dir_, ec);
    }
    // A path below the test folder in the running system's form.
    std::string at(std::string_view rel) const {
        return platform::nativepath::join({utf8(dir_), rel});
    }
    // Reads the whole file as raw bytes, with the UTF-8 string taken as a path through u8path. A
    // file that cannot be opened gives an empty string.
    static std::string slurp(const std::string& p) {
        std::ifstream in(fs::u8path(p), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // ofstream opened for output truncates by default, so any earlier content is replaced, not
    // kept.
    static void put(const std::string& p, const std::string& bytes) {
        std::ofstream out(fs::u8path(p), std::ios::binary);
        out << bytes;
    }
    fs::path dir_;
};

// openOrCreate must keep an existing file's bytes and create a missing one. identity must be equal
// for two handles on one file, here one from openOrCreate and one from openRead, and different for
// another file.
TEST_F(FilesTest, OpenOrCreateKeepsTheFileAndIdentityNamesIt) {
    put(at("kept.bin"), "abc");
    auto a = file::openOrCreate(at("kept.bin"));
    ASSERT_TRUE(a) << a.error();
    auto len = a->length();
    ASSERT_TRUE(len);
    EXPECT_EQ(*len, 3) << "opened, not truncated";
    auto b = file::openOrCreate(at("new.bin"));
    ASSERT_TRUE(b) << b.error();
    auto again = file::openRead(at("kept.bin"));
    ASSERT_TRUE(again);
    auto ia = a->identity(), ib = b->identity(), iAgain = again->identity();
    ASSERT_TRUE(ia && ib && iAgain);
    EXPECT_EQ(*ia, *iAgain);
    EXPECT_NE(*ia, *ib);
}

TEST_F(FilesTest, PartFileHasItsLengthAndTakesWritesAtAnyOffset) {
    auto f = file::create(at("part.bin"));
    ASSERT_TRUE(f) << f.error();
    ASSERT_TRUE(f->setLength(100));
    ASSERT_TRUE(f->writeAt("tail!", 5, 95));
    ASSERT_TRUE(f->writeAt("head", 4, 0));
    ASSERT_TRUE(f->writeAt("", 0, -1)) << "an empty write at a negative offset does nothing";

    std::string want(100, '\0');
    want.replace(0, 4, "head");
    want.replace(95, 5, "tail!");
    // The buffer holds 120 bytes, more than the file's 100, so the read has to report the shorter
    // count itself.
    std::string got(120, 'x');
    auto n = f->readAt(got.data(), got.size(), 0);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 100u) << "a read stops short only at the end";
    EXPECT_EQ(got.substr(0, 100), want);

    // Past the end: the file grows, the gap reads as zeros.
    ASSERT_TRUE(f->writeAt("far", 3, 200));
    auto len = f->length();
    ASSERT_TRUE(len);
    // Three bytes written at offset 200 end at 200 + 3 = 203. length and info->size must both
    // report it.
    EXPECT_EQ(*len, 203);
    auto info = f->info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->size, 203);
    EXPECT_FALSE(info->isDir);
    // Ten bytes asked for at 198 give only five: the unwritten bytes 198 and 199 as zeros, then
    // "far" at 200..202.
    n = f->readAt(got.data(), 10, 198);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(got.data(), *n), std::string("\0\0far", 5));
    // A read that starts past the end returns a count of 0, not an error.
    n = f->readAt(got.data(), 10, 500);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);

    // With one byte to write, a negative offset is refused with a fixed text, not a system
    // message. The empty write above passes at the same offset.
    auto neg = f->writeAt("x", 1, -1);
    ASSERT_FALSE(neg);
    EXPECT_EQ(neg.error(), "writeat " + at("part.bin") + ": negative offset");

    // After close the data must be on disk at the full 203 bytes. A second close fails with a
    // system message under the "close <path>" prefix.
    ASSERT_TRUE(f->close());
    EXPECT_FALSE(f->isOpen());
    EXPECT_EQ(slurp(at("part.bin")).size(), 203u);
    auto again = f->close();
    ASSERT_FALSE(again);
    expectFailureText(again.error(), "close " + at("part.bin"));
}

TEST_F(FilesTest, ConcurrentWritesThroughOneHandleLandAtTheirOffsets) {
    // Six threads write 32 blocks of 64 KiB each, 6 * 32 * 65536 = 12 MiB, into a file sized to
    // that in advance.
    constexpr int threads = 6, blocks = 32, blockSize = 64 * 1024;
    auto f = file::create(at("shared.bin"));
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->setLength(std::int64_t{threads} * blocks * blockSize));
    std::vector<std::thread> pool;
    std::vector<int> failures(threads, 0);
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            // Interleaved blocks, written from the back, so that any shared
            // position would put bytes in the wrong place.
            for (int b = blocks - 1; b >= 0; --b) {
                // index = b * threads + t interleaves the threads' blocks: thread 0 gets 0, 6, 12
                // and so on, thread 1 gets 1, 7, 13. For b = 31 and t = 4, index = 190, at offset
                // 190 * 65536.
                std::int64_t index = std::int64_t{b} * threads + t;
                // The fill letter is 'A' + index % 26. Block 190 gets 'A' + 8, which is 'I', so a
                // block written at another block's offset shows the wrong letter.
                std::string block(blockSize, static_cast<char>('A' + index % 26));
                // Each thread counts only in its own slot, so the threads never write to the same
                // counter.
                if (!f->writeAt(block.data(), block.size(), index * blockSize)) ++failures[t];
            }
        });
    for (auto& th : pool) th.join();
    // Comparing whole vectors shows in one failure which threads had failed writes.
    EXPECT_EQ(failures, std::vector<int>(threads, 0));
    ASSERT_TRUE(f->close());
    std::string all = slurp(at("shared.bin"));
    ASSERT_EQ(all.size(), std::size_t{threads} * blocks * blockSize);
    // Checks each of the 192 blocks, 6 * 32, for holding only its own letter.
    for (std::size_t index = 0; index < std::size_t{threads} * blocks; ++index) {
        SCOPED_TRACE(index);
        std::string_view block(all.data() + index * blockSize, blockSize);
        ASSERT_EQ(block.find_first_not_of(static_cast<char>('A' + index % 26)), std::string_view::npos);
    }
}

TEST_F(FilesTest, OpenReadCreateAndTheirFailures) {
    put(at("old.txt"), "previous content");
    auto c = file::create(at("old.txt"));
    ASSERT_TRUE(c);
    auto len = c->length();
    ASSERT_TRUE(len);
    // create on an existing file cuts it to 0 bytes instead of opening it with its old content.
    EXPECT_EQ(*len, 0) << "create truncates";
    ASSERT_TRUE(c->writeAt("new", 3, 0));
    ASSERT_TRUE(c->close());

    auto r = file::openRead(at("old.txt"));
    ASSERT_TRUE(r) << r.error();
    char buf[8];
    // The 8-byte buffer is larger than the 3 bytes in the file, so n must come back as 3.
    auto n = r->readAt(buf, sizeof buf, 0);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "new");
    auto info = r->info();
    ASSERT_TRUE(info);
    ASSERT_TRUE(info->hasTime);
    // The modification time must be within 120 seconds of the current clock, either way.
    EXPECT_LE(std::llabs(info->mtime - static_cast<std::int64_t>(std::time(nullptr))), 120);
    EXPECT_FALSE(r->writeAt("x", 1, 0)) << "a download's handle cannot write";

    auto missing = file::openRead(at("missing.txt"));
    ASSERT_FALSE(missing);
    // Both open failures, a missing file and a missing folder, use the "open <path>" prefix,
    // whether the call was openRead or create.
    expectFailureText(missing.error(), "open " + at("missing.txt"));
    auto noFolder = file::create(at("no/such/folder.txt"));
    ASSERT_FALSE(noFolder);
    expectFailureText(noFolder.error(), "open " + at("no/such/folder.txt"));
    // The explicit length 3 keeps the NUL inside the std::string, so the name holds a NUL byte
    // between "a" and "b".
    auto nul = file::create(at(std::string("a\0b", 3)));
    EXPECT_FALSE(nul) << "a NUL must not cut the name short";
}

// makeDirs creates every missing level at once and counts an existing folder as success, at any
// depth.
TEST_F(FilesTest, MakeDirsCreatesParentsAndRefusesFiles) {
    ASSERT_TRUE(platform::makeDirs(at("a/b/c")));
    EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "c"));
    EXPECT_TRUE(platform::makeDirs(at("a/b/c"))) << "an existing folder is success";
    EXPECT_TRUE(platform::makeDirs(at("a/b")));

    put(at("plain"), "x");
    // A plain file where a folder should be fails with the "mkdir <path>" prefix.
    auto onFile = platform::makeDirs(at("plain"));
    ASSERT_FALSE(onFile);
    expectFailureText(onFile.error(), "mkdir " + at("plain"));
    // A path below a plain file fails too, and nothing is left made under it.
    auto below = platform::makeDirs(at("plain/x/y"));
    ASSERT_FALSE(below);
    EXPECT_FALSE(fs::exists(dir_ / "plain" / "x"));
}

// checkExists reports a file and a folder alike as exists. A missing name, even under a missing
// folder, is missing, not an error, and err stays empty in every row.
TEST_F(FilesTest, ExistenceCheck) {
    put(at("f.txt"), "x");
    fs::create_directory(dir_ / "d");
    struct row {
        const char* rel;
        existence want;
    };
    const row rows[] = {
        {"f.txt", existence::exists},
        {"d", existence::exists},
        {"nothing.txt", existence::missing},
        {"no/such/file.txt", existence::missing},
        {"d/nothing.txt", existence::missing},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.rel);
        // err is declared fresh for each row, so an empty err shows that no row wrote to it.
        std::string err;
        EXPECT_EQ(platform::checkExists(at(r.rel), err), r.want);
        EXPECT_EQ(err, "");
    }
}

// renameNoReplace must refuse an existing target, set targetExists, and leave both files' contents
// as they were.
TEST_F(FilesTest, RenameNeverReplaces) {
    put(at("from.part"), "new");
    put(at("to.txt"), "old");
    bool targetExists = false;
    auto r = platform::renameNoReplace(at("from.part"), at("to.txt"), targetExists);
    ASSERT_FALSE(r);
    EXPECT_TRUE(targetExists);
    expectFailureText(r.error(), "rename " + at("from.part") + " " + at("to.txt"));
    EXPECT_EQ(slurp(at("to.txt")), "old");
    EXPECT_EQ(slurp(at("from.part")), "new");

    // targetExists is still true from the call above, so this also checks that a successful rename
    // clears it.
    ASSERT_TRUE(platform::renameNoReplace(at("from.part"), at("free.txt"), targetExists));
    EXPECT_FALSE(targetExists);
    EXPECT_EQ(slurp(at("free.txt")), "new");
    EXPECT_FALSE(fs::exists(dir_ / "from.part"));

    // from.part is gone after the rename above. The failure comes from the missing source, so
    // targetExists stays false.
    auto gone = platform::renameNoReplace(at("from.part"), at("other.txt"), targetExists);
    ASSERT_FALSE(gone);
    EXPECT_FALSE(targetExists);
}

TEST(Interfaces, ListTheLoopbackAddress) {
    auto list = platform::interfaceAddresses();
    // PrintToString puts the whole address list in the failure message.
    EXPECT_NE(std::find(list.begin(), list.end(), "127.0.0.1"), list.end()) << ::testing::PrintToString(list);
}

}  // namespace
