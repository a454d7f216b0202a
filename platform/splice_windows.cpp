#include "platform/splice.hpp"

// Windows has no way to move socket bytes into a file inside the system;
// make gives none and callers copy through their own buffer.
namespace platform {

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

}  // namespace platform
