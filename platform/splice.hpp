#pragma once
// Moving received bytes from a socket into a file inside the system, without
// copying them through the program: a pipe and splice(2) on Linux. Where the
// system has no such path, make gives none and callers copy.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/files.hpp"

namespace platform {

class spliceBuffer {
public:
    // A new empty buffer holding up to about capacity bytes; none where the
    // system cannot (or has no pipes left).
    static std::unique_ptr<spliceBuffer> make(std::size_t capacity);
    ~spliceBuffer();
    spliceBuffer(const spliceBuffer&) = delete;
    spliceBuffer& operator=(const spliceBuffer&) = delete;

    struct fillResult {
        std::size_t n = 0;
        bool wouldBlock = false;  // nothing has arrived yet
        bool drainFirst = false;  // the buffer may be full: drain it, then fill again
        bool ended = false;       // the peer closed its side
        std::string error;        // the system's message
    };
    // Moves up to n bytes that have already arrived on a non-blocking socket
    // into the buffer; never waits.
    fillResult fill(std::intptr_t socket, std::size_t n);
    // Bytes the buffer holds, and the most it can hold.
    std::size_t size() const { return held_; }
    std::size_t capacity() const { return capacity_; }
    // Writes every byte held into f at off, positionally (no file position is
    // used or moved); failures read "write PATH: message" like file::writeAt.
    // After a failure the buffer holds nothing.
    result<void> drainTo(const file& f, std::int64_t off);

private:
    spliceBuffer() = default;
    result<void> copyTo(const file& f, std::int64_t off);
    void discard();
    int rd_ = -1;
    int wr_ = -1;
    std::size_t held_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace platform
