#include "http/server.hpp"

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "http/date.hpp"
#include "http/reply.hpp"
#include "http/request_parser.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"

namespace http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

namespace {

std::string formatPause(std::chrono::milliseconds d) {
    if (d.count() >= 1000 && d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

void logLine(const std::string& text) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    platform::localTime(t, tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line = stamp + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string peerText(const tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
    return a.to_string() + ":" + std::to_string(ep.port());
}

bool bodyAllowed(unsigned status) { return status >= 200 && status != 204 && status != 304; }

struct connection {
    connection(tcp::socket s, const handler& h, const limits& l)
        : sock(std::move(s)), timer(sock.get_executor()), handle(h), lim(l) {}
    tcp::socket sock;
    // One timer per connection, set lazily: arming moves the deadline, and
    // the pending wait, on waking early, waits again for what is left. A
    // kept-alive connection so costs a clock read per request instead of a
    // timer cancelled and queued again each time.
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::uint64_t waitGen = 0;
    bool waiting = false;
    const handler& handle;
    const limits& lim;
    boost::beast::flat_buffer buf;

    // Closes the connection when the header has not arrived in time.
    void armHeaderTimer(const std::shared_ptr<connection>& self) { armTimer(self, lim.headerTimeout); }
    // Closes the connection when the time runs out first.
    template <class Duration>
    void armTimer(const std::shared_ptr<connection>& self, Duration d) {
        deadline = std::chrono::steady_clock::now() + d;
        if (waiting && timer.expiry() <= deadline) return;
        waitUntilDeadline(self);
    }
    void disarmHeaderTimer() { deadline = std::chrono::steady_clock::time_point::max(); }

private:
    void waitUntilDeadline(const std::shared_ptr<connection>& self) {
        waiting = true;
        std::uint64_t gen = ++waitGen;
        timer.expires_at(deadline);  // replaces a later wait, if one is pending
        // A weak hold: a connection that ends is freed at once, not when its timer runs out.
        timer.async_wait([weak = std::weak_ptr<connection>(self), gen](error_code ec) {
            auto c = weak.lock();
            if (ec || !c || c->waitGen != gen) return;
            c->waiting = false;
            if (c->deadline == std::chrono::steady_clock::time_point::max()) return;
            if (std::chrono::steady_clock::now() < c->deadline) {
                c->waitUntilDeadline(c);
                return;
            }
            error_code ignored;
            c->sock.close(ignored);
        });
    }
};

// Writes all of b. Most answers fit the socket's buffer whole, so they are
// sent at once; only a remainder waits for room. (Going through the event
// loop for a send that would complete anyway costs a round of it per answer.)
asio::awaitable<bool> writeAll(tcp::socket& s, asio::const_buffer b) {
    error_code ec;
    std::size_t k = s.send(b, 0, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    if (k == b.size()) co_return true;  // a refused send reports 0 bytes
    auto [ec2, w] = co_await asio::async_write(s, b + k, tuple);
    co_return !ec2;
}

// The request's transfer codings in order, over all its Transfer-Encoding
// lines; empty when it has none.
std::vector<std::string> transferCodings(const request& req) {
    std::vector<std::string> out;
    for (std::string_view line : req.headers.all("Transfer-Encoding")) {
        while (!line.empty()) {
            auto comma = line.find(',');
            std::string_view item = trim(line.substr(0, comma));
            if (!item.empty()) out.emplace_back(item);
            if (comma == std::string_view::npos) break;
            line.remove_prefix(comma + 1);
        }
    }
    return out;
}

// The answers the layer gives on its own, always closing the connection.
asio::awaitable<void> writeOwnAnswer(connection& c, unsigned status, std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonPhrase(status)) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nDate: " + httpDate(std::time(nullptr)) + "\r\nConnection: close\r\n\r\n";
    out += body;
    co_await asio::async_write(c.sock, asio::buffer(out), tuple);
}

class connectionBody : public bodyReader {
public:
    connectionBody(connection& c, requestParser& p, bool chunked, std::uint64_t length, bool expectContinue)
        : c_(c), p_(p), chunked_(chunked), remaining_(length), expect_(expectContinue) {}

    asio::awaitable<chunk> read(char* dst, std::size_t n) override {
        chunk out;
        if (n == 0) co_return out;
        beginStreaming();
        if (expect_ && !sentContinue_ && !complete()) {
            sentContinue_ = true;
            static constexpr char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [ec, w] = co_await asio::async_write(c_.sock, asio::buffer(cont, sizeof cont - 1), tuple);
            if (ec) {
                out.error = ec.message();
                failed_ = true;
                co_return out;
            }
        }
        if (failed_) {
            out.error = "read on a failed body";
            co_return out;
        }
        if (!chunked_) {
            if (remaining_ == 0) co_return out;
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining_));
            if (c_.buf.size() > 0) {
                std::size_t k = std::min(want, c_.buf.size());
                std::memcpy(dst, c_.buf.data().data(), k);
                c_.buf.consume(k);
                remaining_ -= k;
                out.n = k;
                co_return out;
            }
            auto [ec, k] = co_await c_.sock.async_read_some(asio::buffer(dst, want), tuple);
            if (ec) {
                failed_ = true;
                out.error = ec == asio::error::eof ? "unexpected EOF" : ec.message();
                co_return out;
            }
            remaining_ -= k;
            out.n = k;
            co_return out;
        }
        // Chunked: the parser takes the framing apart.
        p_.setTarget(dst, n);
        for (;;) {
            if (p_.is_done()) break;
            if (c_.buf.size() > 0) {
                error_code ec;
                std::size_t used = 0;
                try {
                    used = p_.put(c_.buf.data(), ec);
                } catch (...) {
                    ec = bhttp::error::bad_chunk;
                }
                c_.buf.consume(used);
                if (ec && ec != bhttp::error::need_more) {
                    failed_ = true;
                    out.error = ec.message();
                    co_return out;
                }
                if (p_.got() > 0) break;
                if (!ec && used > 0) continue;
            }
            // A chunk's size line and the trailer are parsed whole: bound
            // them as the header is bound, or one client could fill memory.
            if (c_.buf.size() >= c_.lim.maxHeaderBytes) {
                failed_ = true;
                out.error = "chunk header or trailer too large";
                co_return out;
            }
            auto b = c_.buf.prepare(65536);
            auto [ec, k] = co_await c_.sock.async_read_some(b, tuple);
            if (ec) {
                failed_ = true;
                out.error = ec == asio::error::eof ? "unexpected EOF" : ec.message();
                co_return out;
            }
            c_.buf.commit(k);
        }
        out.n = p_.got();
        co_return out;
    }

    bool direct() const override {
        return !chunked_ && !failed_ && remaining_ > 0 && c_.buf.size() == 0 && !(expect_ && !sentContinue_);
    }

    asio::awaitable<chunk> readInto(platform::spliceBuffer& sink, std::size_t n) override {
        chunk out;
        if (remaining_ == 0 || n == 0) co_return out;
        if (!direct()) {
            out.error = "the body cannot be moved directly";
            co_return out;
        }
        beginStreaming();
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining_));
        for (;;) {
            auto r = sink.fill(static_cast<std::intptr_t>(c_.sock.native_handle()), want);
            if (r.n > 0) {
                remaining_ -= r.n;
                out.n = r.n;
                // A sender faster than the disk never leaves the socket
                // empty, so nothing here would wait: give the loop's other
                // connections a turn now and then.
                movedSinceWait_ += r.n;
                if (movedSinceWait_ >= yieldEvery) {
                    movedSinceWait_ = 0;
                    co_await asio::post(c_.sock.get_executor(), asio::use_awaitable);
                }
                co_return out;
            }
            if (r.drainFirst) co_return out;
            if (r.wouldBlock) {
                movedSinceWait_ = 0;
                auto [ec] = co_await c_.sock.async_wait(tcp::socket::wait_read, tuple);
                if (!ec) continue;
                r.error = ec.message();
            }
            failed_ = true;
            out.error = r.ended ? "unexpected EOF" : r.error;
            co_return out;
        }
    }

    bool complete() const { return chunked_ ? p_.is_done() : remaining_ == 0; }
    bool failed() const { return failed_; }
    bool heldBack() const { return expect_ && !sentContinue_; }
    std::uint64_t remaining() const { return remaining_; }

private:
    // A large body's segments are acknowledged as they arrive: after an
    // answer the connection counts as interactive, and acknowledgements may
    // be held back for the next answer while the client's send buffer sits
    // full. (Loopback uploads of 2 GiB: faster in 16 of 22 paired rounds,
    // by 1-5 % at the median.)
    void beginStreaming() {
        if (streaming_) return;
        streaming_ = true;
        if (chunked_ || remaining_ > 64 * 1024)
            platform::acknowledgeAtOnce(static_cast<std::intptr_t>(c_.sock.native_handle()));
    }

    connection& c_;
    requestParser& p_;
    bool chunked_;
    std::uint64_t remaining_;
    bool expect_;
    bool sentContinue_ = false;
    bool failed_ = false;
    bool streaming_ = false;
    static constexpr std::size_t yieldEvery = 1 << 20;
    std::size_t movedSinceWait_ = 0;
};

// Holds partial segments back while a file streams out, so the header rides
// in the file's first segment and each send's tail waits for the next send
// instead of leaving as a small packet. Released whenever the sender waits
// for room (a held tail would sit idle meanwhile), at the end, and when the
// answer breaks off.
class segmentHold {
public:
    explicit segmentHold(tcp::socket& s) : s_(s) {}
    ~segmentHold() { end(); }
    void start() {
        if (on_) return;
        on_ = true;
        platform::holdPartialSegments(static_cast<std::intptr_t>(s_.native_handle()), true);
    }
    void end() {
        if (!on_) return;
        on_ = false;
        if (s_.is_open()) platform::holdPartialSegments(static_cast<std::intptr_t>(s_.native_handle()), false);
    }

private:
    tcp::socket& s_;
    bool on_ = false;
};

// Copies a file range where the system cannot send it from the file itself.
asio::awaitable<bool> copyRange(connection& c, const platform::file& f, std::int64_t off, std::int64_t len) {
    std::vector<char> tmp(static_cast<std::size_t>(std::min<std::int64_t>(len, 1 << 20)));
    while (len > 0) {
        auto got = f.readAt(tmp.data(), static_cast<std::size_t>(std::min<std::int64_t>(len, tmp.size())), off);
        if (!got || *got == 0) co_return false;
        auto [ec, w] = co_await asio::async_write(c.sock, asio::buffer(tmp.data(), *got), tuple);
        if (ec) co_return false;
        off += static_cast<std::int64_t>(*got);
        len -= static_cast<std::int64_t>(*got);
    }
    co_return true;
}

// Sends a file range straight from the file where the system can; false when
// the range could not be sent whole.
asio::awaitable<bool> sendRange(connection& c, segmentHold& hold, const platform::file& f, std::int64_t off,
                                std::int64_t len) {
    constexpr std::size_t cap = 2 << 20;  // keeps one call from holding a thread long
    bool full = false;
    while (len > 0) {
        if (full) {
            hold.end();
            auto [ec] = co_await c.sock.async_wait(tcp::socket::wait_write, tuple);
            if (ec) co_return false;
        }
        hold.start();
        std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(len, cap));
        auto r = platform::sendFileTo(static_cast<std::intptr_t>(c.sock.native_handle()), f, off, want);
        if (r.unsupported) co_return co_await copyRange(c, f, off, len);
        if (r.failed) co_return false;
        if (r.wouldBlock) {
            full = true;
            continue;
        }
        if (r.sent == 0) co_return false;  // the file ended early
        off += static_cast<std::int64_t>(r.sent);
        len -= static_cast<std::int64_t>(r.sent);
        // A short send means the socket's buffer is full: calling again
        // at once would only meet EAGAIN, so wait for room first.
        full = r.sent < want;
    }
    co_return true;
}

// Writes the response; false when the connection cannot go on.
asio::awaitable<bool> writeResponse(connection& c, const request& req, response& res, bool keepAlive) {
    bool head = req.method == "HEAD";
    bool withBody = bodyAllowed(res.status);
    std::string out;
    out.reserve(256 + (res.file ? 0 : res.body.size()));
    out += "HTTP/1.1 ";
    out += std::to_string(res.status);
    out += ' ';
    out += reasonPhrase(res.status);
    out += "\r\n";
    if (!withBody) {
        res.headers.remove("Content-Length");
    } else if (!res.file) {
        res.headers.set("Content-Length", std::to_string(res.body.size()));
    }
    if (!res.headers.has("Date")) res.headers.set("Date", httpDate(std::time(nullptr)));
    if (!keepAlive)
        res.headers.set("Connection", "close");
    else if (req.version == 10)
        res.headers.set("Connection", "keep-alive");
    for (const auto& [n, v] : res.headers.lines()) {
        out += n;
        out += ": ";
        out += v;
        out += "\r\n";
    }
    out += "\r\n";
    if (head || !withBody) co_return co_await writeAll(c.sock, asio::buffer(out));
    if (!res.file) {
        out += res.body;
        co_return co_await writeAll(c.sock, asio::buffer(out));
    }
    // Small file ranges are copied in behind the bytes before them and go out
    // in one write: a send and a sendfile each cost a system call and a
    // packet, which for a small file weighs more than the copy.
    segmentHold hold(c.sock);
    constexpr std::int64_t inlineRange = 64 * 1024;
    constexpr std::size_t inlineTotal = 256 * 1024;
    for (const auto& piece : res.pieces) {
        out += piece.bytes;
        if (piece.length <= 0) continue;
        if (piece.length <= inlineRange && out.size() + static_cast<std::size_t>(piece.length) <= inlineTotal) {
            std::size_t at = out.size();
            std::size_t want = static_cast<std::size_t>(piece.length);
            out.resize(at + want);
            auto got = res.file->readAt(out.data() + at, want, piece.offset);
            std::size_t n = got ? *got : 0;
            if (n < want) {
                // The file ended early: send what there is, then close.
                out.resize(at + n);
                co_await writeAll(c.sock, asio::buffer(out));
                co_return false;
            }
            continue;
        }
        hold.start();
        if (!co_await writeAll(c.sock, asio::buffer(out))) co_return false;
        out.clear();
        if (!co_await sendRange(c, hold, *res.file, piece.offset, piece.length)) co_return false;
    }
    if (!out.empty() && !co_await writeAll(c.sock, asio::buffer(out))) co_return false;
    hold.end();
    co_return true;
}

// Reads and throws away what is left of a body the handler did not read, so
// the connection can carry the next request; false when it is too much.
asio::awaitable<bool> discardBody(connectionBody& body) {
    constexpr std::uint64_t most = 256 * 1024;
    if (body.complete()) co_return true;
    if (body.failed() || body.heldBack() || body.remaining() > most) co_return false;
    std::vector<char> sink(16384);
    std::uint64_t total = 0;
    while (!body.complete()) {
        auto r = co_await body.read(sink.data(), sink.size());
        if (!r.error.empty()) co_return false;
        if (r.n == 0) co_return body.complete();
        total += r.n;
        if (total > most) co_return false;
    }
    co_return true;
}

asio::awaitable<void> lingerBeforeClose(const std::shared_ptr<connection>& c) {
    constexpr std::uint64_t most = 64ull << 20;
    c->armTimer(c, std::chrono::seconds(2));
    std::vector<char> sink(65536);
    std::uint64_t total = 0;
    while (total < most) {
        auto [ec, k] = co_await c->sock.async_read_some(asio::buffer(sink), tuple);
        if (ec) break;
        total += k;
    }
    c->disarmHeaderTimer();
}

asio::awaitable<void> serveConnection(std::shared_ptr<connection> c) {
    error_code ignored;
    c->sock.set_option(tcp::no_delay(true), ignored);
    c->sock.native_non_blocking(true, ignored);
    c->sock.non_blocking(true, ignored);  // direct sends return at once when the buffer is full
    std::string peer;
    {
        auto ep = c->sock.remote_endpoint(ignored);
        peer = peerText(ep);
    }
    bool first = true;
    for (;;) {
        request req;
        req.peer = peer;
        requestParser parser(req);
        parser.eager(false);
        bool armed = first || c->buf.size() > 0;
        if (armed) c->armHeaderTimer(c);
        first = false;
        std::size_t headerBytes = 0;
        bool bad = false;
        while (!parser.is_header_done()) {
            if (c->buf.size() > 0) {
                error_code ec;
                std::size_t used = 0;
                try {
                    used = parser.put(c->buf.data(), ec);
                } catch (...) {
                    bad = true;
                    break;
                }
                if (ec && ec != bhttp::error::need_more) {
                    bad = true;
                    break;
                }
                headerBytes += used;
                c->buf.consume(used);
                if (parser.is_header_done()) break;
                if (headerBytes + c->buf.size() > c->lim.maxHeaderBytes) break;
            }
            auto b = c->buf.prepare(65536);
            auto [ec, k] = co_await c->sock.async_read_some(b, tuple);
            if (ec) {
                c->disarmHeaderTimer();
                co_return;  // closed by the peer, or by the time-out
            }
            c->buf.commit(k);
            if (!armed) {
                armed = true;
                c->armHeaderTimer(c);
            }
        }
        c->disarmHeaderTimer();
        if (bad) {
            co_await writeOwnAnswer(*c, 400, "400 Bad Request");
            co_return;
        }
        if (!parser.is_header_done() || headerBytes > c->lim.maxHeaderBytes) {
            co_await writeOwnAnswer(*c, 431, "431 Request Header Fields Too Large");
            co_return;
        }
        auto hosts = req.headers.all("Host");
        if (!splitTarget(req) || (req.version == 11 && hosts.size() != 1) || hosts.size() > 1) {
            co_await writeOwnAnswer(*c, 400, "400 Bad Request");
            co_return;
        }
        // Only "chunked" frames a body here. A request whose last coding is
        // another has no length we could find (RFC 7230 3.3.3); one with a
        // coding before "chunked" would need decoding we do not offer.
        if (auto codings = transferCodings(req); !codings.empty()) {
            if (!parser.chunked()) {
                co_await writeOwnAnswer(*c, 400, "400 Bad Request");
                co_return;
            }
            if (codings.size() > 1) {
                co_await writeOwnAnswer(*c, 501, "501 Not Implemented");
                co_return;
            }
        }
        bool keepAlive = parser.keep_alive();
        bool expectContinue = false;
        if (auto e = req.headers.get("Expect")) expectContinue = req.version == 11 && equalsNoCase(*e, "100-continue");
        std::uint64_t length = 0;
        bool chunked = parser.chunked();
        if (!chunked && !parser.is_done()) length = parser.content_length().value_or(0);
        connectionBody body(*c, parser, chunked, length, expectContinue);
        req.body = &body;

        response res;
        try {
            co_await c->handle(res, req);
        } catch (...) {
            res = response{};
            error(res, "internal error", 500);
            keepAlive = false;
        }
        // A body the client still holds back, one too long to skip, or a
        // chunked one (whose length is unknown) ends the connection.
        if (!body.complete() && (chunked || body.failed() || body.heldBack() || body.remaining() > 256 * 1024))
            keepAlive = false;
        if (!co_await writeResponse(*c, req, res, keepAlive)) co_return;
        if (!keepAlive) {
            c->sock.shutdown(tcp::socket::shutdown_send, ignored);
            // Closing on unread bytes would reset the connection and could
            // destroy the answer before the client reads it (a refused chunk
            // still being sent): take in what the client still sends, briefly.
            if (!body.complete()) co_await lingerBeforeClose(c);
            co_return;
        }
        if (!co_await discardBody(body)) co_return;
        // Requests sent ahead are already buffered and answers go out
        // directly, so nothing above waits: give the loop's other
        // connections a turn before answering the next one.
        if (c->buf.size() > 0) co_await asio::post(c->sock.get_executor(), asio::use_awaitable);
    }
}

bool transientAccept(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::try_again || ec == asio::error::interrupted || ec == asio::error::would_block ||
           ec == asio::error::timed_out || ec == boost::system::errc::too_many_files_open_in_system ||
           ec == boost::system::errc::protocol_error;
}

}  // namespace

struct server::impl {
    // One context per thread, each run by its thread alone: a connection's
    // work never changes threads, so it needs no strand and no thread has to
    // wake another on its behalf. The listener lives on the first.
    std::vector<std::unique_ptr<asio::io_context>> ctxs;
    tcp::acceptor acc;
    impl() : ctxs(makeFirst()), acc(*ctxs.front()) {}
    static std::vector<std::unique_ptr<asio::io_context>> makeFirst() {
        std::vector<std::unique_ptr<asio::io_context>> v;
        v.push_back(std::make_unique<asio::io_context>(1));
        return v;
    }
    void stopAll() {
        for (auto& c : ctxs) c->stop();
    }
};

server::server(std::unique_ptr<impl> p) : p_(std::move(p)) {}
server::~server() = default;

platform::result<std::unique_ptr<server>> server::listen(unsigned short port) {
    auto p = std::make_unique<impl>();
    error_code ec;
    auto tryOpen = [&](bool v6) {
        ec.clear();
        p->acc.close(ec);
        ec.clear();
        p->acc.open(v6 ? tcp::v6() : tcp::v4(), ec);
        if (ec) return false;
        if (v6) p->acc.set_option(asio::ip::v6_only(false), ec);
        if (ec) return false;
        if (platform::listenerReusesAddress()) p->acc.set_option(tcp::acceptor::reuse_address(true), ec);
        if (ec) return false;
        p->acc.bind(tcp::endpoint(v6 ? tcp::v6() : tcp::v4(), port), ec);
        if (ec) return false;
        p->acc.listen(asio::socket_base::max_listen_connections, ec);
        return !ec;
    };
    if (!tryOpen(true)) {
        error_code v6err = ec;
        // IPv4 alone only where the system has no IPv6: on a port that is
        // taken (say, for IPv6 only), it would leave that port's IPv6
        // clients to the other program.
        if (v6err == asio::error::address_in_use || !tryOpen(false)) {
            if (v6err != asio::error::address_family_not_supported) ec = v6err;
            return platform::failure{"listen tcp :" + std::to_string(port) + ": " + ec.message()};
        }
    }
    return std::unique_ptr<server>(new server(std::move(p)));
}

unsigned short server::port() const {
    error_code ec;
    return p_->acc.local_endpoint(ec).port();
}

std::string server::run(handler h, limits l, unsigned threads) {
    // A client that goes away mid-answer must cost its connection only.
    platform::ignoreBrokenPipes();
    if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
    while (p_->ctxs.size() < threads) p_->ctxs.push_back(std::make_unique<asio::io_context>(1));
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idle;
    for (auto& c : p_->ctxs) idle.push_back(asio::make_work_guard(*c));
    std::string failure;
    auto acceptLoop = [&]() -> asio::awaitable<void> {
        std::chrono::milliseconds pause{0};
        std::size_t next = 0;
        for (;;) {
            auto& target = *p_->ctxs[next % p_->ctxs.size()];
            auto [ec, s] = co_await p_->acc.async_accept(target, tuple);
            if (!ec) {
                ++next;
                pause = std::chrono::milliseconds{0};
                auto c = std::make_shared<connection>(std::move(s), h, l);
                auto ex = c->sock.get_executor();
                asio::co_spawn(ex, serveConnection(std::move(c)), asio::detached);
                continue;
            }
            if (transientAccept(ec)) {
                pause = pause.count() == 0 ? std::chrono::milliseconds{5}
                                           : std::min(pause * 2, std::chrono::milliseconds{1000});
                logLine("http: Accept error: accept: " + ec.message() + "; retrying in " + formatPause(pause));
                asio::steady_timer t(*p_->ctxs.front(), pause);
                co_await t.async_wait(tuple);
                continue;
            }
            failure = "accept: " + ec.message();
            p_->stopAll();
            co_return;
        }
    };
    asio::co_spawn(*p_->ctxs.front(), acceptLoop(), asio::detached);
    auto runOne = [](asio::io_context& ctx) {
        for (;;) {
            try {
                ctx.run();
                return;
            } catch (...) {
                // A connection's fault must not end the server.
            }
        }
    };
    std::vector<std::thread> pool;
    for (std::size_t i = 1; i < p_->ctxs.size(); ++i) pool.emplace_back(runOne, std::ref(*p_->ctxs[i]));
    runOne(*p_->ctxs.front());
    for (auto& t : pool) t.join();
    return failure;
}

}  // namespace http
