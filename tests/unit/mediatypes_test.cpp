/*
 * Pins down five things: the content sniffer typeByContent, the extension table typeTable and its
 * byName lookup, the process-wide typeByExtension, the media type parser and formatter, and
 * platform::parseMimeTypes for mime.types style text. The sniff tests are tables: each row names a
 * signature, gives the leading bytes and the exact type string expected. SCOPED_TRACE labels any
 * failure with that row's name. The typeTable tests build tables from registered extension and
 * type rows. They show which rows pass validation and how those rows rank against the built-in
 * ones.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/mediatypes.hpp"
#include "transfer/mediatypes.hpp"

using namespace std::string_literals;
using transfer::typeByContent;
using transfer::typeTable;

namespace {

// name serves only for failure traces; head is a std::string so embedded NUL bytes survive.
struct sniffCase {
    const char* name;
    std::string head;
    const char* want;
};

// Each int becomes one char, so a row can spell bytes from 0x80 up, or NULs that would end a plain
// string literal.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

TEST(Sniff, OneCasePerSignature) {
    // Rows holding a NUL use the "..."s literal; as a const char* the bytes after the first NUL
    // would be lost before typeByContent saw them.
    const sniffCase cases[] = {
        {"doctype", "<!DOCTYPE html>\n<title>x</title>", "text/html; charset=utf-8"},
        {"html after white space", " \t\r\n\f<HtMl>", "text/html; charset=utf-8"},
        {"h1 then space", "<h1 class=x>", "text/html; charset=utf-8"},
        {"anchor", "<a>", "text/html; charset=utf-8"},
        {"comment", "<!-- note -->", "text/html; charset=utf-8"},
        {"paragraph", "<P>", "text/html; charset=utf-8"},
        {"xml after white space", "\n  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"pdf", "%PDF-1.7\n", "application/pdf"},
        {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},
        {"utf-16be bom", bytes({0xFE, 0xFF, 0x00, 0x41}), "text/plain; charset=utf-16be"},
        {"utf-16le bom", bytes({0xFF, 0xFE, 0x41, 0x00}), "text/plain; charset=utf-16le"},
        {"utf-8 bom", bytes({0xEF, 0xBB, 0xBF, 0x41}), "text/plain; charset=utf-8"},
        {"icon", bytes({0x00, 0x00, 0x01, 0x00, 0x01}), "image/x-icon"},
        {"cursor", bytes({0x00, 0x00, 0x02, 0x00, 0x01}), "image/x-icon"},
        {"bmp", "BM\x36\x00", "image/bmp"},
        {"gif87a", "GIF87a\x01\x00", "image/gif"},
        {"gif89a", "GIF89a\x01\x00", "image/gif"},
        {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
        {"png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
        {"jpeg", bytes({0xFF, 0xD8, 0xFF, 0xE0}), "image/jpeg"},
        {"aiff", "FORM\x00\x00\x10\x00" "AIFFCOMM"s, "audio/aiff"},
        {"mp3 with id3", "ID3\x04\x00", "audio/mpeg"},
        {"ogg", "OggS\x00\x02"s, "application/ogg"},
        {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
        {"avi", "RIFF\x00\x10\x00\x00" "AVI LIST"s, "video/avi"},
        {"wave", "RIFF\x00\x10\x00\x00WAVEfmt "s, "audio/wave"},
        {"mp4 major brand", "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00isommp42"s, "video/mp4"},
        {"mp4 compatible brand", "\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00mp41isom"s, "video/mp4"},
        {"webm", bytes({0x1A, 0x45, 0xDF, 0xA3, 0x9F}), "video/webm"},
        {"embedded opentype", std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
        {"truetype", bytes({0x00, 0x01, 0x00, 0x00, 0x00}), "font/ttf"},
        {"opentype", "OTTO\x00\x01"s, "font/otf"},
        {"collection", "ttcf\x00\x01"s, "font/collection"},
        {"woff", "wOFF\x00\x01"s, "font/woff"},
        {"woff2", "wOF2\x00\x01"s, "font/woff2"},
        {"gzip", bytes({0x1F, 0x8B, 0x08, 0x00}), "application/x-gzip"},
        {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
        {"rar 4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
        {"rar 5", "Rar!\x1A\x07\x01\x00\x33"s, "application/x-rar-compressed"},
        {"wasm", "\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
        {"plain text", "hello, world\n", "text/plain; charset=utf-8"},
        {"empty", "", "text/plain; charset=utf-8"},
        {"binary", "\x00\x01\x02\x03zzzz"s, "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected type is compared as an exact string, charset parameter included.
        EXPECT_EQ(typeByContent(c.head), c.want);
    }
}

TEST(Sniff, EdgesOfTheRules) {
    // These rows sit just past each rule's boundary, so each expects the fallback a near miss
    // gets: text for printable input, octet-stream once a binary byte appears.
    const sniffCase cases[] = {
        // A tag needs a space or ">" after its name.
        {"tag without terminator", "<html", "text/plain; charset=utf-8"},
        {"longer tag name", "<htmlx>", "text/plain; charset=utf-8"},
        {"bold is not body", "<bx>", "text/plain; charset=utf-8"},
        // Only the markup rows skip white space; the others look at the first byte.
        {"pdf after a space", " %PDF-1.7", "text/plain; charset=utf-8"},
        {"png after a line feed", "\n\x89PNG\r\n\x1a\n", "application/octet-stream"},
        // A byte order mark counts only in four bytes or more.
        {"short utf-16 bom", bytes({0xFE, 0xFF}), "text/plain; charset=utf-8"},
        {"short utf-16le bom", bytes({0xFF, 0xFE, 0x41}), "text/plain; charset=utf-8"},
        // Binary control bytes after the leading white space; ESC (1B) is not one.
        {"nul after white space", " \t\x00"s, "application/octet-stream"},
        {"escape is text", "\x1b[1mbold\x1b[0m", "text/plain; charset=utf-8"},
        {"form feed is white space", "\x0cpage", "text/plain; charset=utf-8"},
        {"vertical tab is binary", "a\x0b", "application/octet-stream"},
        {"unit separator is binary", "a\x1f", "application/octet-stream"},
        {"high bytes are text", "caf\xc3\xa9", "text/plain; charset=utf-8"},
        // mp4: the box size must be a multiple of four and within the bytes read.
        {"mp4 odd box size", "\x00\x00\x00\x19" "ftypmp42\x00\x00\x00\x00isommp42\x00"s, "application/octet-stream"},
        {"mp4 box beyond bytes", "\x00\x00\x01\x04" "ftypmp42\x00\x00\x00\x00isom"s, "application/octet-stream"},
        {"mp4 brand only in version", "\x00\x00\x00\x14" "ftypisommp42isomisom"s, "application/octet-stream"},
        {"riff of another kind", "RIFF\x00\x10\x00\x00" "CDXA"s, "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(typeByContent(c.head), c.want);
    }
}

TEST(Sniff, LooksAtNoMoreThan512Bytes) {
    // The NUL sits at index 512, just past the window, so only text is seen.
    std::string text(512, 'a');
    EXPECT_EQ(typeByContent(text + std::string(1, '\0')), "text/plain; charset=utf-8");
    // Moving the NUL to index 511, the last byte inside the window, turns the answer to
    // octet-stream.
    text[511] = '\0';
    EXPECT_EQ(typeByContent(text), "application/octet-stream");
}

TEST(TypeTable, BuiltInRowsAndLetterCase) {
    // With no registered rows only the built-in table answers.
    typeTable t({});
    const struct {
        const char* name;
        const char* want;  // nullptr: no type
    } cases[] = {
        {"photo.jpg", "image/jpeg"},
        {"PHOTO.JPG", "image/jpeg"},
        {"page.HTM", "text/html; charset=utf-8"},
        {"a.css", "text/css; charset=utf-8"},
        {"app.mjs", "text/javascript; charset=utf-8"},
        {"mod.wasm", "application/wasm"},
        {"feed.xml", "text/xml; charset=utf-8"},
        {"Résumé final.pdf", "application/pdf"},
        {"README", nullptr},
        {"trailing.", nullptr},
        {"archive.tar.gz", nullptr},
        {"pic.avif", "image/avif"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The lookup ignores letter case of the extension and uses only the last one, so
        // "archive.tar.gz" finds no built-in ".gz" row; spaces and non-ASCII letters elsewhere in
        // the name do not matter.
        auto got = t.byName(c.name);
        if (c.want == nullptr) {
            // gtest streams the message only on failure, which here means got holds a value, so
            // the dereference is never evaluated on an empty optional.
            EXPECT_FALSE(got.has_value()) << *got;
        } else {
            // ASSERT ends the row before *got could touch an empty optional.
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, c.want);
        }
    }
}

TEST(TypeTable, RegisteredRows) {
    // Registered rows with no usable extension, such as "noDot" and ".", add nothing, as the
    // x.noDot case below shows.
    typeTable t({
        {".js", "text/plain"},                    // a known Windows mistake: skipped
        {".mjs", "text/plain; charset=utf-8"},    // the rule is for ".js" alone
        {".txt", "text/plain"},                   // text gets its charset
        {".tsv", "text/tab-separated-values; header=present"},
        {".ini", "text/x-ini; charset=latin1"},   // a charset of its own stays
        {".gz", "application/gzip"},
        {".pdf", "not a type"},                   // invalid: the built-in row stays
        {".bad", "image/"},
        {".bad2", "image/png; q"},
        {".crlf", "application/x-q; a=\"1\r\nX-Injected: yes\""},  // would add a header line
        {".lf", "application/x-q;\n a=1"},
        {".nul", std::string("application/x-q; a=\"1\0\"", 23)},
        {".xml", "application/xml"},              // replaces the built-in row
        {".PNG", "image/x-custom"},
        {".Raw", "Image/X-Raw"},                  // kept as written
        {"noDot", "text/plain"},
        {".", "text/plain"},
    });
    // Added charsets are placed in parameter order, so ".tsv" gives "charset=utf-8" before
    // "header=present"; rows refused as invalid leave no entry unless a built-in row exists, as
    // for ".pdf".
    const struct {
        const char* name;
        const char* want;
    } cases[] = {
        {"app.js", "text/javascript; charset=utf-8"},
        {"mod.mjs", "text/plain; charset=utf-8"},
        {"notes.txt", "text/plain; charset=utf-8"},
        {"data.tsv", "text/tab-separated-values; charset=utf-8; header=present"},
        {"setup.ini", "text/x-ini; charset=latin1"},
        {"archive.tar.gz", "application/gzip"},
        {"doc.pdf", "application/pdf"},
        {"x.bad", nullptr},
        {"x.bad2", nullptr},
        {"x.crlf", nullptr},
        {"x.lf", nullptr},
        {"x.nul", nullptr},
        {"feed.xml", "application/xml"},
        // Exact form first: the built-in ".png" still answers for ".png".
        {"a.png", "image/png"},
        {"a.PNG", "image/x-custom"},
        {"a.Png", "image/x-custom"},
        {"shot.raw", "Image/X-Raw"},
        {"x.noDot", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = t.byName(c.name);
        if (c.want == nullptr) {
            EXPECT_FALSE(got.has_value()) << *got;
        } else {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, c.want);
        }
    }
}

TEST(TypeTable, ProcessTableAnswersTheBuiltInsAndSniffs) {
    // Whatever the system registers, these stay as they are on every system we ship to.
    EXPECT_EQ(transfer::typeByExtension("PHOTO.JPG").value_or(""), "image/jpeg");
    EXPECT_FALSE(transfer::typeByExtension("README").has_value());
    EXPECT_FALSE(transfer::typeByExtension("").has_value());
}

TEST(MediaTypeForm, ParseAndFormat) {
    const struct {
        const char* in;
        // Canonical form lowercases type, subtype and parameter names but not values, sorts
        // parameters by name ("z=1; a=..." becomes "a=...; z=1"), drops a trailing ";", and keeps
        // quotes only where a value needs them; names that differ only in case count as duplicates
        // and fail.
        const char* canonical;  // nullptr: invalid
    } cases[] = {
        {"text/plain", "text/plain"},
        {"TEXT/Plain ; Charset=UTF-8", "text/plain; charset=UTF-8"},
        {"text/plain;", "text/plain"},
        {"a/b; z=1; a=\"two words\"", "a/b; a=\"two words\"; z=1"},
        {"a/b; x=\"q\\\"uote\"", "a/b; x=\"q\\\"uote\""},
        {"", nullptr},
        {"text", nullptr},
        {"text/", nullptr},
        {"/plain", nullptr},
        {"text/plain garbage", nullptr},
        {"text/plain; a", nullptr},
        {"text/plain; a=", nullptr},
        {"text/plain; a=1; A=2", nullptr},
        {"text/plain; a=\"open", nullptr},
        {"te xt/plain", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto m = transfer::parseMediaType(c.in);
        if (c.canonical == nullptr) {
            EXPECT_FALSE(m.has_value());
        } else {
            ASSERT_TRUE(m.has_value());
            EXPECT_EQ(transfer::formatMediaType(*m), c.canonical);
        }
    }
}

TEST(MimeTypesFile, Rows) {
    // Each extension after a type gives its own row with a leading dot, so "txt text" makes two
    // rows; a type with no extensions, blank lines and words after "#" give none, and the last
    // line is read without a final line feed, for four rows in all.
    auto rows = platform::parseMimeTypes(
        "# a comment line\n"
        "text/plain\t\ttxt text\n"
        "application/x-lonely\n"
        "\n"
        "   \t \n"
        "image/png png # later words are a comment\n"
        "#image/gif gif\n"
        "font/woff2 woff2");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].ext, ".txt");
    EXPECT_EQ(rows[0].type, "text/plain");
    EXPECT_EQ(rows[1].ext, ".text");
    EXPECT_EQ(rows[2].ext, ".png");
    EXPECT_EQ(rows[2].type, "image/png");
    EXPECT_EQ(rows[3].ext, ".woff2");
    EXPECT_EQ(rows[3].type, "font/woff2");
}

}  // namespace
