/*
 * Moves bytes from a socket into a file through a kernel pipe on Linux, so the data need not pass
 * through a user buffer; on other systems make gives no buffer and every other call reports it is
 * unsupported. make opens the pipe and records its real size. fill splices from the socket into
 * the pipe, and drainTo splices the held bytes out to the file at an offset. held_ is the state
 * they share: fill adds to it, and drainTo, copyTo and discard take from it. A caller alternates
 * fill and drainTo, draining whenever fill answers drainFirst.
 */
#include "platform/splice.hpp"

#include <cerrno>
#include <cstring>

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>
#endif

namespace platform {

#ifdef __linux__

// The pipe is non-blocking, so a full or empty pipe gives EAGAIN instead of stalling. Returning
// null after b exists destroys it, and its destructor closes both ends.
std::unique_ptr<spliceBuffer> spliceBuffer::make(std::size_t capacity) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    std::unique_ptr<spliceBuffer> b(new spliceBuffer);
    b->rd_ = fds[0];
    b->wr_ = fds[1];
    // A larger pipe moves more per call; the default size still works when
    // the system's per-user pipe limit refuses.
    (void)::fcntl(b->wr_, F_SETPIPE_SZ, static_cast<int>(capacity));
    // capacity_ takes the size the system actually granted, which may differ from the size asked
    // for.
    int size = ::fcntl(b->wr_, F_GETPIPE_SZ);
    if (size <= 0) return nullptr;
    b->capacity_ = static_cast<std::size_t>(size);
    return b;
}

spliceBuffer::~spliceBuffer() {
    if (rd_ >= 0) ::close(rd_);
    if (wr_ >= 0) ::close(wr_);
}

// One splice of at most n bytes, reported as exactly one outcome: bytes taken, ended, drainFirst,
// wouldBlock or an error text; EINTR retries. Example: with 4096 bytes held, a call that moves
// 1000 sets held_ to 5096 and r.n to 1000.
spliceBuffer::fillResult spliceBuffer::fill(std::intptr_t socket, std::size_t n) {
    fillResult r;
    for (;;) {
        ssize_t k = ::splice(static_cast<int>(socket), nullptr, wr_, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (k > 0) {
            held_ += static_cast<std::size_t>(k);
            r.n = static_cast<std::size_t>(k);
            return r;
        }
        // Zero from splice means the socket has reached its end.
        if (k == 0) {
            r.ended = true;
            return r;
        }
        if (errno == EINTR) continue;
        // EAGAIN comes from an empty socket or from a full pipe. How many
        // bytes fill a pipe depends on how the sender's packets are cut, so a
        // pipe holding anything is drained first; an empty pipe is never full.
        if (errno == EAGAIN) {
            if (held_ > 0)
                r.drainFirst = true;
            else
                r.wouldBlock = true;
            return r;
        }
        r.error = std::strerror(errno);
        return r;
    }
}

// A negative offset is refused only when there is something to write, and the held bytes are then
// discarded so a later drain cannot write them.
result<void> spliceBuffer::drainTo(const file& f, std::int64_t off) {
    if (held_ > 0 && off < 0) {
        discard();
        return fsFailure("writeat", f.path(), "negative offset");
    }
    while (held_ > 0) {
        // splice moves at forward itself, so at is reset from off each round and off is advanced
        // by k.
        loff_t at = off;
        ssize_t k = ::splice(rd_, nullptr, f.handle(), &at, held_, SPLICE_F_MOVE);
        if (k < 0 && errno == EINTR) continue;
        // A file system that cannot take spliced pages: copy the rest.
        if (k < 0 && (errno == EINVAL || errno == EOPNOTSUPP)) return copyTo(f, off);
        // Zero with bytes still held counts as EIO; on every failure the rest is discarded so
        // held_ returns to zero.
        if (k <= 0) {
            int e = k < 0 ? errno : EIO;
            discard();
            return fsFailure("write", f.path(), std::strerror(e));
        }
        held_ -= static_cast<std::size_t>(k);
        off += k;
    }
    return {};
}

// Reads the pipe in 64 KiB steps and writes each step at the running offset. held_ drops before
// the write, so a failed write discards only what is still in the pipe.
result<void> spliceBuffer::copyTo(const file& f, std::int64_t off) {
    char buf[65536];
    while (held_ > 0) {
        ssize_t k = ::read(rd_, buf, held_ < sizeof buf ? held_ : sizeof buf);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            int e = k < 0 ? errno : EIO;
            discard();
            return fsFailure("write", f.path(), std::strerror(e));
        }
        held_ -= static_cast<std::size_t>(k);
        if (auto w = f.writeAt(buf, static_cast<std::size_t>(k), off); !w) {
            discard();
            return w;
        }
        off += k;
    }
    return {};
}

// held_ is forced to zero even if a read stops early, so the count never claims bytes the pipe may
// no longer hold.
void spliceBuffer::discard() {
    char sink[65536];
    while (held_ > 0) {
        ssize_t k = ::read(rd_, sink, held_ < sizeof sink ? held_ : sizeof sink);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        held_ -= static_cast<std::size_t>(k);
    }
    held_ = 0;
}

#else

// make gives no buffer here; the other methods only report unsupported.
std::unique_ptr<spliceBuffer> spliceBuffer::make(std::size_t) { return nullptr; }
spliceBuffer::~spliceBuffer() = default;
spliceBuffer::fillResult spliceBuffer::fill(std::intptr_t, std::size_t) {
    fillResult r;
    r.error = "unsupported";
    return r;
}
result<void> spliceBuffer::drainTo(const file& f, std::int64_t) { return fsFailure("write", f.path(), "unsupported"); }
result<void> spliceBuffer::copyTo(const file& f, std::int64_t) { return fsFailure("write", f.path(), "unsupported"); }
void spliceBuffer::discard() {}

#endif

}  // namespace platform
