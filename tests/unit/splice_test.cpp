/*
 * Exercises platform::spliceBuffer, which pulls bytes from a non-blocking socket into a buffer and
 * then writes them at a chosen offset of a file. The fixture connects two loopback sockets and
 * creates a part file in a fresh temporary folder. Each test writes on the sender, fills the
 * buffer from the receiver, drains it into the file, and checks both the file's bytes and the
 * buffer's size. Every test is skipped when make yields no buffer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <iterator>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "platform/splice.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

// A connected pair of loopback sockets, the receiving side non-blocking as
// the server keeps its sockets, and a part file in a temporary folder.
class SpliceBuffer : public ::testing::Test {
protected:
    void SetUp() override {
        buf = platform::spliceBuffer::make(1 << 20);
        if (!buf) GTEST_SKIP() << "no splice on this system";
        tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        sender.connect(acc.local_endpoint());
        acc.accept(receiver);
        // Non-blocking lets fill return wouldBlock with n of 0 instead of waiting, which the first
        // test checks before anything is sent.
        receiver.native_non_blocking(true);
        std::random_device rd;
        dir = (fs::temp_directory_path() / ("quorvel-splice-" + std::to_string(rd()))).string();
        ASSERT_TRUE(fs::create_directory(dir));
        auto f = platform::file::create(dir + "/part");
        ASSERT_TRUE(f) << f.error();
        part = std::move(*f);
    }
    void TearDown() override {
        // dir stays empty when SetUp skipped or stopped before creating the folder, so nothing is
        // removed then.
        if (!dir.empty()) fs::remove_all(dir);
    }
    // Fills until want bytes are held, waiting a bounded time for them to arrive.
    void fillUpTo(std::size_t want) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (buf->size() < want && std::chrono::steady_clock::now() < deadline) {
            // Asks only for the missing bytes. With 20000 bytes sent and want 15000, the buffer
            // stops at 15000 and leaves 5000 in the socket for the next call.
            auto r = buf->fill(socket(), want - buf->size());
            ASSERT_TRUE(r.error.empty()) << r.error;
            ASSERT_FALSE(r.ended);
            // Zero bytes means nothing has arrived yet; the short sleep avoids spinning until the
            // deadline.
            if (r.n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(buf->size(), want);
    }
    std::intptr_t socket() { return static_cast<std::intptr_t>(receiver.native_handle()); }
    std::string contents() {
        std::ifstream in(dir + "/part", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    asio::io_context io;
    tcp::socket sender{io}, receiver{io};
    std::unique_ptr<platform::spliceBuffer> buf;
    std::string dir;
    platform::file part;
};

TEST_F(SpliceBuffer, MovesArrivedBytesToTheirOffset) {
    EXPECT_GE(buf->capacity(), 65536u);
    auto nothing = buf->fill(socket(), 1000);
    EXPECT_TRUE(nothing.wouldBlock);
    EXPECT_EQ(nothing.n, 0u);

    std::string data;
    for (int i = 0; i < 20000; ++i) data += static_cast<char>('a' + i % 26);
    asio::write(sender, asio::buffer(data));
    fillUpTo(15000);  // never more than asked for
    // Offset 7 leaves a seven-byte hole at the start of the file, which reads back as zero bytes;
    // the second drain at 7 + 15000 lands right after the first.
    ASSERT_TRUE(buf->drainTo(part, 7));
    EXPECT_EQ(buf->size(), 0u);
    fillUpTo(5000);
    ASSERT_TRUE(buf->drainTo(part, 7 + 15000));
    EXPECT_EQ(contents(), std::string(7, '\0') + data);

    sender.close();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    platform::spliceBuffer::fillResult end;
    // fill may still report wouldBlock until the sender's close reaches the receiver; after that
    // it must report ended.
    do end = buf->fill(socket(), 1000);
    while (end.wouldBlock && std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(end.ended);
}

TEST_F(SpliceBuffer, FailedDrainLeavesItEmpty) {
    asio::write(sender, asio::buffer(std::string(3000, 'x')));
    fillUpTo(3000);
    auto r = buf->drainTo(part, -1);
    ASSERT_FALSE(r);
    // A negative offset fails with an error naming the operation and the file. The buffered bytes
    // are dropped rather than kept: the size is zero, the socket has nothing more, and the file
    // stays empty.
    EXPECT_EQ(r.error(), "writeat " + dir + "/part: negative offset");
    EXPECT_EQ(buf->size(), 0u);
    EXPECT_TRUE(buf->fill(socket(), 10).wouldBlock);
    EXPECT_EQ(contents(), "");
}

}  // namespace
