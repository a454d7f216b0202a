#pragma once
// Serving a file's content: Last-Modified, conditional requests (RFC 7232),
// byte ranges (RFC 7233) with multipart answers, and the media type. Knows
// nothing of where the file comes from.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "platform/files.hpp"

namespace http {

// One piece of a Range value as written, before the size is known.
struct rangeSpec {
    enum class bound { none, number, malformed };
    std::optional<std::int64_t> first;  // none for a suffix range ("-n")
    bound lastForm = bound::none;       // what followed the "-"
    std::int64_t last = 0;              // last byte, or for a suffix range the count
};

// The pieces of a "bytes=" value; none when the value is malformed in a way
// that does not depend on the size.
std::optional<std::vector<rangeSpec>> parseRange(std::string_view value);

struct byteRange {
    std::int64_t start = 0;
    std::int64_t length = 0;
};

struct rangeResolution {
    enum class outcome { whole, ranges, malformed, noOverlap };
    outcome what = outcome::whole;
    std::vector<byteRange> ranges;  // for outcome::ranges, in the order asked
};

// Applies the parsed pieces to a file of the given size.
rangeResolution resolveRanges(const std::vector<rangeSpec>& specs, std::int64_t size);

// A modification time in whole seconds since the Unix epoch; none stands for
// the zero time (the system reports no time).
using modTime = std::optional<std::int64_t>;

struct preconditionResult {
    unsigned status = 0;     // 0 to go on, else 304 or 412
    bool keepRange = false;  // when going on: whether the Range header still counts
};

// RFC 7232 section 6, for a resource that never has an entity tag.
preconditionResult checkPreconditions(const request& req, modTime mtime);

// What the content serving needs to know of a file.
struct content {
    std::shared_ptr<platform::file> file;
    std::string name;  // gives the extension for the media type
    modTime mtime;
    // The length when the file's information already gave it; otherwise it is
    // learnt by moving to the end of the file.
    std::optional<std::int64_t> knownSize;
    // Type of the name's extension, or none.
    std::function<std::optional<std::string>(std::string_view name)> typeByName;
    // Type of the file's first bytes (up to sniffBytes of them).
    std::function<std::string(std::string_view head)> typeByContent;
    std::size_t sniffBytes = 512;
};

// Fills res with the answer to req for c: 200, 206, 304, 412, 416 or 500.
// The body is streamed from c.file; at most sniffBytes are read here.
void serveContent(response& res, const request& req, const content& c);

}  // namespace http
