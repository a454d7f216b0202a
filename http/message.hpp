#pragma once
// The request and response as handlers see them. Handlers fill in a response;
// the connection sends it. Only handlers that stream touch the body stream.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/files.hpp"
#include "platform/splice.hpp"

namespace http {

// Header lines in arrival (or setting) order; names compare without regard to case.
class headerList {
public:
    // First value of the name, if any.
    std::optional<std::string_view> get(std::string_view name) const;
    std::vector<std::string_view> all(std::string_view name) const;
    bool has(std::string_view name) const { return get(name).has_value(); }
    // Replaces every earlier value of the name.
    void set(std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    const std::vector<std::pair<std::string, std::string>>& lines() const { return lines_; }

private:
    std::vector<std::pair<std::string, std::string>> lines_;
};

bool equalsNoCase(std::string_view a, std::string_view b);
// s without spaces, tabs, CR and LF at either end.
std::string_view trim(std::string_view s);

// The request body as a stream. read gives up to n bytes, 0 at its end.
class bodyReader {
public:
    struct chunk {
        std::size_t n = 0;
        std::string error;  // set when the body could not be read
    };
    virtual ~bodyReader() = default;
    virtual boost::asio::awaitable<chunk> read(char* buf, std::size_t n) = 0;
    // Whether readInto can give the next bytes: a body of declared length of
    // which the connection holds none already read.
    virtual bool direct() const { return false; }
    // Moves up to n bytes of the body from the connection into sink without
    // copying them through the program. Only when direct(). 0 at the body's
    // end, and when sink must be drained before it takes more.
    virtual boost::asio::awaitable<chunk> readInto(platform::spliceBuffer& sink, std::size_t n);
};

struct request {
    std::string method;   // as sent, letter case kept
    std::string target;   // the request-target as sent
    std::string path;     // decoded path, set by the router
    std::string rawPath;  // percent-encoded path part of the target
    std::string rawQuery; // after the first "?", without it; empty when none
    bool hasQuery = false;
    int version = 11;     // 10 or 11
    headerList headers;
    // Peer in host:port form: '192.168.1.7:51234', '[::1]:51234'; an IPv4
    // peer of the dual-stack listener is given in plain IPv4 form.
    std::string peer;
    bodyReader* body = nullptr;
};

// A piece of a streamed body: literal bytes, then a range of the response's file.
struct bodyPiece {
    std::string bytes;
    std::int64_t offset = 0;
    std::int64_t length = 0;
};

struct response {
    unsigned status = 200;
    headerList headers;
    std::string body;                      // used when file is empty
    std::shared_ptr<platform::file> file;  // streamed body source
    std::vector<bodyPiece> pieces;         // streamed body layout
    bool omitBody = false;                 // HEAD: headers as for GET, no body
};

using handler = std::function<boost::asio::awaitable<void>(response&, request&)>;

}  // namespace http
