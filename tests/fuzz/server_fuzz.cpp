// The whole server in this process, with the program's own routes on a
// temporary shared folder: each input is written on a fresh loopback
// connection, which is then half-closed; the answer must be HTTP and the
// connection must end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "check.hpp"
#include "host/routes.hpp"
#include "http/server.hpp"

namespace {

unsigned short gPort = 0;
std::string gDir;

void removeDir() {
    std::error_code ec;
    std::filesystem::remove_all(gDir, ec);
}

void startServer() {
    char tmpl[] = "/tmp/quorvel-fuzz-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    FUZZ_CHECK(d != nullptr, "a temporary shared folder");
    gDir = d;
    std::atexit(removeDir);
    auto listener = http::server::listen(0);
    FUZZ_CHECK(static_cast<bool>(listener), "a listener");
    // Never destroyed: the serving thread runs until the process ends.
    static http::server* srv = listener.value().release();
    gPort = srv->port();
    static host::routes* routes =
        new host::routes(gDir, "0123abcd", "http://127.0.0.1:" + std::to_string(gPort) + "/?k=0123abcd");
    std::thread([] {
        http::limits l;
        l.headerTimeout = std::chrono::milliseconds(5000);
        srv->run(routes->handler(), l, 1);
    }).detach();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    startServer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    FUZZ_CHECK(s >= 0, "a client socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(gPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "the server accepts");
    std::size_t off = 0;
    while (off < size) {
        ssize_t n = ::send(s, data + off, size - off, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may answer and close early
        off += static_cast<std::size_t>(n);
    }
    ::shutdown(s, SHUT_WR);
    std::string out;
    char buf[65536];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        pollfd p{s, POLLIN, 0};
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        FUZZ_CHECK(left > 0 && ::poll(&p, 1, left) == 1, "the server ends a half-closed connection");
        ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(s);
    if (!out.empty()) {
        FUZZ_CHECK(out.starts_with("HTTP/1.1 "), "every answer is HTTP/1.1");
        auto end = out.find("\r\n\r\n");
        FUZZ_CHECK(end != std::string::npos, "an answer's header is complete");
    }
    return 0;
}
