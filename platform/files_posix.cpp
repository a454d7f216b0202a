/*
 * POSIX implementation of the file layer. Each file owns one descriptor opened with O_CLOEXEC, and
 * open_ marks whether the destructor or a move assignment must close it. Reads and writes loop
 * over pread and pwrite at explicit offsets, so many requests can share one descriptor without a
 * shared position. Folder creation makes the parents before each folder. The no-replace rename
 * tries renameat2 first, then a hard link followed by an unlink. sendFileTo reports each sendfile
 * outcome through flags, and the caller decides what to do next.
 */
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <stdio.h>

#include "platform/files.hpp"

namespace platform {
namespace {

// Wraps an errno value in the shared failure form, using strerror's text as the message.
failure sysFailure(std::string_view op, const std::string& path, int err) {
    return fsFailure(op, path, std::strerror(err));
}

// A path holding a NUL would reach the system cut short.
bool hasNul(const std::string& p) { return p.find('\0') != std::string::npos; }

}  // namespace

// The source gives up ownership by clearing open_, so its destructor leaves the descriptor alone.
file::file(file&& o) noexcept : h_(o.h_), open_(o.open_), path_(std::move(o.path_)) { o.open_ = false; }
file& file::operator=(file&& o) noexcept {
    if (this != &o) {
        // The descriptor held before the move is closed first; otherwise it would leak when
        // overwritten.
        if (open_) ::close(h_);
        h_ = o.h_;
        open_ = o.open_;
        path_ = std::move(o.path_);
        o.open_ = false;
    }
    return *this;
}
file::~file() {
    if (open_) ::close(h_);
}

result<file> file::openRead(const std::string& path) {
    if (hasNul(path)) return sysFailure("open", path, EINVAL);
    // Without O_NONBLOCK, opening a named pipe that has no writer waits for
    // one, and the serving thread with it. Reads of plain files ignore it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return sysFailure("open", path, errno);
    file f;
    f.h_ = fd;
    f.open_ = true;
    f.path_ = path;
    return f;
}

result<file> file::create(const std::string& path) { return openWritable(path, true); }

result<file> file::openOrCreate(const std::string& path) { return openWritable(path, false); }

result<file> file::openWritable(const std::string& path, bool truncate) {
    if (hasNul(path)) return sysFailure("open", path, EINVAL);
    // O_CREAT makes a missing file. O_TRUNC is added only for create, so openOrCreate keeps the
    // existing bytes for later writes at offsets.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0666);
    if (fd < 0) return sysFailure("open", path, errno);
    file f;
    f.h_ = fd;
    f.open_ = true;
    f.path_ = path;
    return f;
}

bool file::isOpen() const { return open_; }

result<std::string> file::identity() const {
    struct stat st;
    if (::fstat(h_, &st) != 0) return sysFailure("stat", path_, errno);
    // Device and inode numbers tell files apart whatever path names them; for example, device 2049
    // and inode 12 give "2049:12".
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

result<fileInfo> file::info() const {
    struct stat st;
    if (::fstat(h_, &st) != 0) return sysFailure("stat", path_, errno);
    fileInfo i;
    i.isDir = S_ISDIR(st.st_mode);
    i.size = st.st_size;
    i.mtime = st.st_mtim.tv_sec;
    i.hasTime = true;
    return i;
}

result<std::int64_t> file::length() {
    // Unlike readAt and writeAt, this moves the descriptor's own position; the second seek puts it
    // back at 0.
    off_t end = ::lseek(h_, 0, SEEK_END);
    if (end < 0) return sysFailure("seek", path_, errno);
    if (::lseek(h_, 0, SEEK_SET) < 0) return sysFailure("seek", path_, errno);
    return static_cast<std::int64_t>(end);
}

result<void> file::setLength(std::int64_t n) {
    if (::ftruncate(h_, n) != 0) return sysFailure("truncate", path_, errno);
    return {};
}

result<std::size_t> file::readAt(char* buf, std::size_t n, std::int64_t off) const {
    std::size_t got = 0;
    while (got < n) {
        // Each round asks for the rest at the offset advanced by what has already arrived. For
        // example, 100 bytes with 60 read so far asks for 40 at off+60. EINTR repeats the round,
        // and a zero return means end of file, which ends the read short.
        ssize_t r = ::pread(h_, buf + got, n - got, off + static_cast<std::int64_t>(got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return sysFailure("read", path_, errno);
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

result<void> file::writeAt(const char* buf, std::size_t n, std::int64_t off) const {
    if (n > 0 && off < 0) return fsFailure("writeat", path_, "negative offset");
    std::size_t done = 0;
    while (done < n) {
        // A partial write carries on from where it stopped, and an interrupted call is repeated.
        ssize_t r = ::pwrite(h_, buf + done, n - done, off + static_cast<std::int64_t>(done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return sysFailure("write", path_, errno);
        }
        done += static_cast<std::size_t>(r);
    }
    return {};
}

result<void> file::close() {
    if (!open_) return sysFailure("close", path_, EBADF);
    // Cleared before closing, so even a failing close leaves the descriptor unowned and the
    // destructor never closes it again.
    open_ = false;
    if (::close(h_) != 0) return sysFailure("close", path_, errno);
    return {};
}

result<void> makeDirs(const std::string& path) {
    if (hasNul(path)) return sysFailure("mkdir", path, EINVAL);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return sysFailure("mkdir", path, ENOTDIR);
    }
    // Make the parents first, then this one; a folder made meanwhile by
    // someone else is success.
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    // Trailing slashes are dropped before looking for the parent. "/a/b/" gives end 4 and slash 2,
    // so "/a" is made first. For "/a" the slash is at 0, so the root is never made, and a name
    // with no slash has no parent step.
    std::size_t slash = path.rfind('/', end - 1);
    if (slash != std::string::npos && slash > 0) {
        auto parent = makeDirs(path.substr(0, slash));
        if (!parent) return parent;
    }
    if (::mkdir(path.c_str(), 0755) != 0) {
        int e = errno;
        // errno is saved before the second stat, which may overwrite it. If the name is now a
        // folder, another caller made it first, and that counts as done.
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return sysFailure("mkdir", path, e);
    }
    return {};
}

existence checkExists(const std::string& path, std::string& err) {
    if (hasNul(path)) {
        // err is written only on the unknown result.
        err = sysFailure("stat", path, EINVAL).text;
        return existence::unknown;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return existence::exists;
    // A file where a folder should be on the way means the name cannot exist either.
    if (errno == ENOENT || errno == ENOTDIR) return existence::missing;
    err = sysFailure("stat", path, errno).text;
    return existence::unknown;
}

result<void> renameNoReplace(const std::string& from, const std::string& to, bool& targetExists) {
    targetExists = false;
    if (hasNul(from) || hasNul(to)) return fsFailure("rename", from + " " + to, std::strerror(EINVAL));
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int e = errno;
    if (e == EINVAL || e == ENOSYS) {
        // File systems without the flag: a hard link fails on an existing
        // target, then the part name is dropped.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return {};
        }
        e = errno;
    }
    // EEXIST may come from either renameat2 or link; in both cases the target was already there.
    if (e == EEXIST) targetExists = true;
    return fsFailure("rename", from + " " + to, std::strerror(e));
}

sendResult sendFileTo(std::intptr_t socket, const file& f, std::int64_t off, std::size_t count) {
    // sendfile takes no MSG_NOSIGNAL: on a connection whose peer has gone it
    // raises SIGPIPE, which would end the whole server. The signal is ignored
    // process-wide; every write then reports EPIPE instead.
    static std::once_flag quietPipes;
    // call_once sets the handler a single time, whichever thread sends first.
    std::call_once(quietPipes, [] { ::signal(SIGPIPE, SIG_IGN); });
    sendResult r;
    // A copy of the offset: sendfile advances o, not the file's own position.
    off_t o = off;
    for (;;) {
        ssize_t n = ::sendfile(static_cast<int>(socket), f.handle(), &o, count);
        if (n >= 0) {
            // This is one call's count, which may be less than count; the caller sends the rest in
            // a later call.
            r.sent = static_cast<std::size_t>(n);
            return r;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            r.wouldBlock = true;
            return r;
        }
        // These two codes are taken to mean the system or the descriptor pair has no sendfile, so
        // the caller copies instead.
        if (errno == EINVAL || errno == ENOSYS) {
            r.unsupported = true;
            return r;
        }
        r.failed = true;
        return r;
    }
}

}  // namespace platform
