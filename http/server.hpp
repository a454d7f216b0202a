#pragma once
// The HTTP/1.x server: a dual-stack listener, one coroutine per connection,
// the header time-out and size limit, streamed request and response bodies.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "http/message.hpp"
#include "platform/result.hpp"

namespace http {

struct limits {
    // Time to read a request's line and headers: from the connection's start,
    // and from the first byte of each later request.
    std::chrono::milliseconds headerTimeout{20000};
    // Largest header block; one more byte is answered 431.
    std::size_t maxHeaderBytes = 1048576 + 4096;
};

class server {
public:
    ~server();
    // Listens on every local address, IPv4 and IPv6 on one socket where the
    // system allows, else IPv4 alone. Port 0 lets the system pick.
    static platform::result<std::unique_ptr<server>> listen(unsigned short port);
    unsigned short port() const;
    // Serves with threads threads until accepting fails for good; returns that
    // failure's text. Transient failures are retried with a doubling pause.
    std::string run(handler h, limits l = {}, unsigned threads = 0);

private:
    struct impl;
    explicit server(std::unique_ptr<impl> p);
    std::unique_ptr<impl> p_;
};

}  // namespace http
