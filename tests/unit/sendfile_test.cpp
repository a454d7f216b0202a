// Sending a file straight to a socket whose peer has gone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/files.hpp"

namespace {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;

TEST(SendFileTo, PeerThatResetReportsFailureAndTheProcessGoesOn) {
    std::random_device rd;
    fs::path dir = fs::temp_directory_path() / ("quorvel-sendfile-" + std::to_string(rd()));
    fs::create_directory(dir);
    std::string path = (dir / "data.bin").string();
    std::ofstream(path, std::ios::binary) << std::string(1 << 16, 'x');
    auto f = platform::file::openRead(path);
    ASSERT_TRUE(f);

    boost::asio::io_context ioc;
    tcp::acceptor acc(ioc, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    tcp::socket client(ioc), server(ioc);
    client.connect(acc.local_endpoint());
    acc.accept(server);
    server.non_blocking(true);
    // An abortive close: the peer answers every later segment with a reset.
    client.set_option(boost::asio::socket_base::linger(true, 0));
    client.close();

    // The first send after the reset fails with it; later ones meet a broken
    // pipe, which must come back as a failure rather than a signal.
    int failures = 0;
    bool unsupported = false;
    for (int i = 0; i < 200 && failures < 3; ++i) {
        auto r = platform::sendFileTo(static_cast<std::intptr_t>(server.native_handle()), *f, 0, 4096);
        if (r.unsupported) {
            unsupported = true;
            break;
        }
        if (r.failed) {
            ++failures;
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    f->close();
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (unsupported) GTEST_SKIP() << "this system sends files by copying";
    EXPECT_EQ(failures, 3);
}

}  // namespace
