/*
 * Unit tests for the upload helpers: offset parsing, numbered candidate names, upload ids, the
 * incremental start-request decoder checked against the one-shot decodeStart, and freeName's
 * search over a real temporary folder with a registry of held names. The table tests wrap each row
 * in SCOPED_TRACE, so a failing row names its input.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/paths.hpp"
#include "transfer/startrequest.hpp"
#include "transfer/upload.hpp"

namespace {

namespace fs = std::filesystem;
using transfer::candidateName;
using transfer::parseOffset;

TEST(UploadOffset, ParsesOnlySignedDecimalWithinInt64) {
    struct row {
        const char* text;
        std::optional<std::int64_t> want;
    };
    // The rows pin down the accepted form: one optional sign, then ASCII digits only, with leading
    // zeros allowed. The int64 bounds are exact and one past either bound fails. Spaces, hex,
    // separators, exponents, fractions, doubled signs and non-ASCII digits are all refused.
    const row rows[] = {
        {"0", 0},
        {"5", 5},
        {"+5", 5},
        {"-5", -5},
        {"-0", 0},
        {"007", 7},
        {"8388608", 8388608},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"0x10", std::nullopt},
        {"1_000", std::nullopt},
        {"1e3", std::nullopt},
        {"5.0", std::nullopt},
        {"++5", std::nullopt},
        {"+-5", std::nullopt},
        {"\xd9\xa5", std::nullopt},  // an Arabic-Indic digit five
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string("off=\"") + r.text + "\"");
        EXPECT_EQ(parseOffset(r.text), r.want);
    }
}

TEST(UploadNames, CandidatesPutTheNumberBeforeTheLastExtension) {
    struct row {
        const char* wanted;
        std::uint64_t n;
        const char* want;
    };
    // Number 0 gives back the wanted name unchanged. The number goes before the last dot of the
    // final path element only. So "archive.tar.gz" with 1 gives "archive.tar (1).gz", and a
    // leading dot counts as an extension, so ".env" becomes " (1).env". A dot in a folder name is
    // ignored with either separator.
    const row rows[] = {
        {"/s/b.txt", 0, "/s/b.txt"},
        {"/s/b.txt", 1, "/s/b (1).txt"},
        {"/s/b.txt", 2, "/s/b (2).txt"},
        {"/s/b.txt", 10, "/s/b (10).txt"},
        {"/s/archive.tar.gz", 1, "/s/archive.tar (1).gz"},
        {"/s/README", 1, "/s/README (1)"},
        {"/s/.env", 1, "/s/ (1).env"},
        {"/s/name.", 1, "/s/name (1)."},
        {"/s/photos", 1, "/s/photos (1)"},
        {"/s/docs.old/README", 1, "/s/docs.old/README (1)"},
        {"D:\\s\\docs.old\\README", 1, "D:\\s\\docs.old\\README (1)"},
        {"D:\\s\\a.b\\c.txt", 3, "D:\\s\\a.b\\c (3).txt"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.wanted) + " #" + std::to_string(r.n));
        EXPECT_EQ(candidateName(r.wanted, r.n), r.want);
    }
}

TEST(UploadIds, AreSixteenLowercaseHexDigitsAndDiffer) {
    // Only this one pair is checked for being different; the check says nothing about uniqueness
    // in general.
    std::string a = transfer::newUploadId(), b = transfer::newUploadId();
    for (const auto& id : {a, b}) {
        ASSERT_EQ(id.size(), 16u) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    }
    EXPECT_NE(a, b);
}

// Fed in pieces of every size, the decoder reaches the same verdict as for
// the whole body, and stops at the end of the first value.
TEST(UploadStartDecoder, SameOutcomeWhateverThePieces) {
    // The bodies are: a valid object with leading spaces and trailing text, a fractional size, a
    // nested "path" beside an upper-case "PATH", and a bare null.
    const std::string bodies[] = {
        R"(  {"path":"a\u00e9/b.txt","size":12345678901} trailing)",
        R"({"path":"x","size":1.5})",
        R"({"x":[[{"path":1}]],"PATH":"y","size":-0})",
        R"(null)",
    };
    for (const auto& body : bodies) {
        auto whole = transfer::decodeStart(body);
        // Piece sizes 1 to 7 cut escapes, keys and numbers at many positions. Feeding stops as
        // soon as feed reports the value settled, so trailing text is never fed, and finish is
        // called only when the body ran out first.
        for (std::size_t piece = 1; piece <= 7; ++piece) {
            SCOPED_TRACE(body + " in pieces of " + std::to_string(piece));
            transfer::startDecoder d;
            bool settled = false;
            for (std::size_t i = 0; i < body.size() && !settled; i += piece)
                settled = d.feed(std::string_view(body).substr(i, piece));
            if (!settled) d.finish();
            // Only the verdict and, on success, Path and Size are compared with the one-shot
            // result.
            ASSERT_EQ(d.ok(), whole.has_value());
            if (whole) {
                EXPECT_EQ(d.value().Path, whole->Path);
                EXPECT_EQ(d.value().Size, whole->Size);
            }
        }
    }
    auto first = transfer::decodeStart(R"(  {"path":"a\u00e9/b.txt","size":12345678901} trailing)");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Path, "a\xc3\xa9/b.txt");
    EXPECT_EQ(first->Size, 12345678901);
    EXPECT_FALSE(transfer::decodeStart(R"({"path":"x","size":1.5})"));
    // The "path" nested inside the array under "x" is not taken; the upper-case top-level "PATH"
    // is, and -0 reads as size 0.
    auto nested = transfer::decodeStart(R"({"x":[[{"path":1}]],"PATH":"y","size":-0})");
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->Path, "y");
    EXPECT_EQ(nested->Size, 0);
}

TEST(UploadStartDecoder, SettlesAtTheEndOfTheFirstValue) {
    transfer::startDecoder d;
    EXPECT_FALSE(d.feed(R"({"path":"a",)"));
    // The decoder settles at the first object's closing brace; the start of a second object in the
    // same piece leaves the value unchanged.
    EXPECT_TRUE(d.feed(R"("size":3}{"size":)"));
    EXPECT_TRUE(d.ok());
    EXPECT_EQ(d.value().Size, 3);
}

// A real folder, for the free-name search.
class UploadFreeName : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        fs::path p = fs::temp_directory_path() / ("quorvel-upload-" + std::to_string(rd()));
        ASSERT_TRUE(fs::create_directory(p));
        dir = p.string();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Writes one byte, so the name exists on disk as a file.
    void touch(const std::string& name) { std::ofstream(dir + "/" + name) << "x"; }
    std::string search(const std::string& name) {
        auto r = transfer::freeName(reg, dir + "/" + name);
        if (!r) return "error: " + r.error();
        // Strips the folder and one separator so that expectations read as relative names;
        // failures come back as "error: " followed by the message.
        return r->substr(dir.size() + 1);
    }
    std::string dir;
    transfer::uploadRegistry reg;
};

TEST_F(UploadFreeName, TakesTheFirstNameThatIsNeitherOnDiskNorHeld) {
    touch("b.txt");
    touch("archive.tar.gz");
    touch("README");
    touch(".env");
    fs::create_directory(dir + "/photos");
    EXPECT_EQ(search("new.txt"), "new.txt");
    EXPECT_EQ(search("b.txt"), "b (1).txt");
    // 'b (1).txt' is now held by the search above, as a pending upload would hold it.
    EXPECT_EQ(search("b.txt"), "b (2).txt");
    // Releasing the held name frees it again, so the next search for "b.txt" returns "b (1).txt",
    // since it is neither on disk nor held.
    transfer::release(reg, dir + "/b (1).txt");
    EXPECT_EQ(search("b.txt"), "b (1).txt");
    EXPECT_EQ(search("archive.tar.gz"), "archive.tar (1).gz");
    EXPECT_EQ(search("README"), "README (1)");
    EXPECT_EQ(search(".env"), " (1).env");
    // A folder takes its name just as a file does.
    EXPECT_EQ(search("photos"), "photos (1)");
    // A folder missing on the way: the name is free (its creation fails later).
    EXPECT_EQ(search("nowhere/x.txt"), "nowhere/x.txt");
}

TEST_F(UploadFreeName, StopsWhenTheExistenceCheckCannotTell) {
    // A name the file system rejects: one too long here, one with a "?" on
    // Windows (Wine reports an over-long name as missing instead).
    std::string name = platform::nativepath::separator() == '\\' ? "what?.txt" : std::string(300, 'a') + ".txt";
    std::string got = search(name);
    // rfind from position 0 checks only the prefix "stat ", the full path and ": ", which leaves
    // the system's own message free.
    EXPECT_EQ(got.rfind("error: stat " + dir + "/" + name + ": ", 0), 0u) << got;
    // A search that fails holds no name.
    EXPECT_TRUE(reg.held.empty());
}

}  // namespace
