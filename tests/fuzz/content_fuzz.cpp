// Content serving of a real file under any Range and conditional headers:
// every answer announces exactly the bytes it will send, and every range it
// sends lies within the file.
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "check.hpp"
#include "http/content.hpp"

namespace {

// One file is shared by every input, and each run changes only its length, so the server always
// reads a real file of the chosen size.
std::shared_ptr<platform::file> gFile;
std::string gPath;

// Registered with atexit, so the temporary file is removed when the fuzzer exits normally.
void removeFile() { ::unlink(gPath.c_str()); }

const char* const fields[] = {"Range", "If-Range", "If-Match", "If-None-Match", "If-Modified-Since",
                              "If-Unmodified-Since"};
const char* const methods[] = {"GET", "HEAD", "POST", "PUT"};

// Any byte that is not a digit fails the run, so Content-Length must be plain decimal digits.
std::int64_t number(std::string_view s) {
    std::int64_t v = 0;
    for (char c : s) {
        FUZZ_CHECK(c >= '0' && c <= '9', "a decimal number");
        v = v * 10 + (c - '0');
    }
    return v;
}

// "bytes a-b/size" for a range of the file.
void checkContentRange(std::string_view cr, std::int64_t start, std::int64_t length, std::int64_t size) {
    // Ranges are inclusive, so the last byte is start + length - 1; start 10 and length 5 of a
    // 100-byte file give "bytes 10-14/100".
    std::string want = "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
                       std::to_string(size);
    FUZZ_CHECK(cr == want, "Content-Range names the bytes sent");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/quorvel-content-fuzz-XXXXXX";
    // mkstemp only reserves a unique name; the descriptor is closed and the file is reopened
    // through platform::file::create.
    int fd = ::mkstemp(tmpl);
    FUZZ_CHECK(fd >= 0, "a temporary file");
    ::close(fd);
    gPath = tmpl;
    std::atexit(removeFile);
    auto f = platform::file::create(gPath);
    FUZZ_CHECK(static_cast<bool>(f), "the file opens");
    gFile = std::make_shared<platform::file>(std::move(*f));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size < 4) return 0;
    // The first byte and the low four bits of the second give the size; bytes 0x10 and 0x23 give
    // 0x310, which is 784.
    const std::int64_t fileSize = data[0] | (data[1] & 0x0f) << 8;  // 0 to 4095
    // Bits 4 and 5 of the second byte pick the method.
    const char* method = methods[data[1] >> 4 & 3];
    const std::int64_t times[] = {0, 784111777, 784111778, 1};
    http::modTime mtime;
    // The top two bits choose a modification time; zero leaves mtime unset.
    if (data[1] >> 6) mtime = times[data[1] >> 6];
    FUZZ_CHECK(static_cast<bool>(gFile->setLength(fileSize)), "the file takes its length");

    http::request req;
    req.method = method;
    // Lines: a byte naming the field, then its value.
    std::string_view rest = asText(data + 2, size - 2);
    // Each line after the first two bytes becomes one header. Its first byte, taken modulo the six
    // names, picks the field, so any byte maps to some field and fields may repeat.
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.empty()) continue;
        req.headers.add(fields[static_cast<unsigned char>(line[0]) % std::size(fields)], line.substr(1));
    }

    http::response res;
    http::content c;
    c.file = gFile;
    c.name = "file.bin";
    c.mtime = mtime;
    c.typeByName = [](std::string_view) { return std::optional<std::string>("application/octet-stream"); };
    c.typeByContent = [](std::string_view) { return std::string("text/plain"); };
    http::serveContent(res, req, c);

    const unsigned s = res.status;
    // Content serving may answer only with these statuses.
    FUZZ_CHECK(s == 200 || s == 206 || s == 304 || s == 412 || s == 416, "one of the content answers");
    bool conditional = false;
    for (auto f : {"If-Match", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since"})
        conditional = conditional || req.headers.has(f);
    if (s == 304) FUZZ_CHECK(req.method == "GET" || req.method == "HEAD", "304 only to GET and HEAD");
    // If-Range does not count as a precondition here, so a 304 or 412 needs one of the other four
    // fields.
    if (s == 304 || s == 412) FUZZ_CHECK(conditional, "no precondition, no 304 or 412");
    if (!req.headers.has("Range")) FUZZ_CHECK(s != 206 && s != 416, "no Range, no 206 or 416");
    if (s == 416) {
        auto cr = res.headers.get("Content-Range");
        // A 416 need not carry Content-Range, but when it does it must give the full size in the
        // unsatisfied form.
        if (cr) FUZZ_CHECK(*cr == "bytes */" + std::to_string(fileSize), "416 names the size");
    }
    // Only 200 and 206 carry a body, so the checks below apply to those alone.
    if (s != 200 && s != 206) return 0;

    std::int64_t total = 0;
    for (const auto& p : res.pieces) {
        FUZZ_CHECK(p.offset >= 0 && p.length >= 0 && p.offset + p.length <= fileSize, "a piece lies within the file");
        // A piece adds its literal bytes plus the file bytes it points at, and the sum must equal
        // Content-Length.
        total += static_cast<std::int64_t>(p.bytes.size()) + p.length;
    }
    auto cl = res.headers.get("Content-Length");
    FUZZ_CHECK(cl && number(*cl) == total, "Content-Length is exactly the body");
    // A 200 is a single piece covering the whole file, even when the size is zero.
    if (s == 200) {
        FUZZ_CHECK(res.pieces.size() == 1 && res.pieces[0].offset == 0 && res.pieces[0].length == fileSize,
                   "200 sends the whole file");
        return 0;
    }
    // A 206 must send something, so a file of size zero can never give one.
    FUZZ_CHECK(fileSize > 0 && total > 0, "206 sends some bytes of a file that has some");
    std::string type(*res.headers.get("Content-Type"));
    // A single range names itself in the Content-Range header instead of in a part head.
    if (res.pieces.size() == 1) {
        checkContentRange(*res.headers.get("Content-Range"), res.pieces[0].offset, res.pieces[0].length, fileSize);
        return 0;
    }
    // multipart/byteranges: a 60-digit boundary, each part names its range.
    const std::string prefix = "multipart/byteranges; boundary=";
    FUZZ_CHECK(type.starts_with(prefix) && type.size() == prefix.size() + 60, "a multipart type with its boundary");
    std::string boundary = type.substr(prefix.size());
    std::int64_t sum = 0;
    // Every piece except the last is a part: literal bytes hold the boundary line and the
    // Content-Range head, and the file range follows. Only the first part lacks the leading CRLF.
    for (std::size_t i = 0; i + 1 < res.pieces.size(); ++i) {
        const auto& p = res.pieces[i];
        std::string head = (i ? "\r\n--" : "--") + boundary + "\r\nContent-Range: ";
        FUZZ_CHECK(p.bytes.starts_with(head) && p.bytes.ends_with("\r\n\r\n") && p.length > 0, "a part's head");
        auto line = std::string_view(p.bytes).substr(head.size());
        checkContentRange(line.substr(0, line.find("\r\n")), p.offset, p.length, fileSize);
        sum += p.length;
    }
    // Overlapping ranges therefore cannot add more file bytes than the file holds.
    FUZZ_CHECK(sum <= fileSize, "the parts add up to no more than the file");
    // The last piece holds only the closing boundary and no file bytes.
    FUZZ_CHECK(res.pieces.back().bytes == "\r\n--" + boundary + "--\r\n" && res.pieces.back().length == 0,
               "the closing boundary");
    return 0;
}
