/*
 * Windows implementation of the same file layer, built on HANDLEs from CreateFileW. openHandle
 * widens the UTF-8 path and opens with read and write sharing but no delete sharing. It turns away
 * anything that is not a disk file. Positional reads and writes pass their offset in an OVERLAPPED
 * built by at, split into calls of at most maxIo bytes. Last-write times are converted from
 * FILETIME ticks to Unix seconds, folders are made parents first without touching the volume name,
 * and sendFileTo always reports unsupported.
 */
#include <windows.h>

#include <algorithm>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/text_windows.hpp"

namespace platform {
namespace {

// FILETIME counts 100 ns steps from 1601; this is 1970 on that scale.
constexpr std::int64_t unixEpochTicks = 116444736000000000LL;
// Ten million 100 ns ticks make one second.
constexpr std::int64_t ticksPerSecond = 10000000LL;

// Keeps each call well inside the DWORD byte counts of ReadFile/WriteFile.
constexpr std::size_t maxIo = 1u << 30;

// Splits a 64-bit offset into two DWORD halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
OVERLAPPED at(std::int64_t off) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(off) & 0xFFFFFFFFu);
    o.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(off) >> 32);
    return o;
}

// Only ordinary files: a name that reaches a device (a console, a pipe, a
// serial port) is refused as if access were denied.
bool isDiskFile(HANDLE h) { return ::GetFileType(h) == FILE_TYPE_DISK; }

// The handle, or INVALID_HANDLE_VALUE with err set. Other opens may read and
// write the file meanwhile but never delete or rename it (no FILE_SHARE_DELETE).
HANDLE openHandle(const std::string& path, DWORD access, DWORD disposition, failure& err) {
    // A path that cannot be widened is reported as an invalid name and is never opened.
    auto w = win::widenPath(path);
    if (!w) {
        err = win::sysFailure("open", path, ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = ::CreateFileW(w->c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        err = win::sysFailure("open", path, ::GetLastError());
        return h;
    }
    // CreateFileW also opens devices by name. Checking the type right after opening closes such a
    // handle before anything uses it.
    if (!isDiskFile(h)) {
        ::CloseHandle(h);
        err = win::sysFailure("open", path, ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

bool isDirAttr(DWORD a) { return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY); }

}  // namespace

file::file(file&& o) noexcept : h_(o.h_), open_(o.open_), path_(std::move(o.path_)) { o.open_ = false; }
file& file::operator=(file&& o) noexcept {
    if (this != &o) {
        if (open_) ::CloseHandle(h_);
        h_ = o.h_;
        open_ = o.open_;
        path_ = std::move(o.path_);
        o.open_ = false;
    }
    return *this;
}
file::~file() {
    if (open_) ::CloseHandle(h_);
}

result<file> file::openRead(const std::string& path) {
    failure err;
    // Folders fail to open this way (no FILE_FLAG_BACKUP_SEMANTICS).
    HANDLE h = openHandle(path, GENERIC_READ, OPEN_EXISTING, err);
    if (h == INVALID_HANDLE_VALUE) return err;
    file f;
    f.h_ = h;
    f.open_ = true;
    f.path_ = path;
    return f;
}

result<file> file::create(const std::string& path) { return openWritable(path, true); }

result<file> file::openOrCreate(const std::string& path) { return openWritable(path, false); }

result<file> file::openWritable(const std::string& path, bool truncate) {
    failure err;
    // FILE_ATTRIBUTE_NORMAL: readable and writable, never read-only.
    HANDLE h = openHandle(path, GENERIC_READ | GENERIC_WRITE, truncate ? CREATE_ALWAYS : OPEN_ALWAYS, err);
    if (h == INVALID_HANDLE_VALUE) return err;
    file f;
    f.h_ = h;
    f.open_ = true;
    f.path_ = path;
    return f;
}

bool file::isOpen() const { return open_; }

result<std::string> file::identity() const {
    BY_HANDLE_FILE_INFORMATION bi;
    if (!::GetFileInformationByHandle(h_, &bi)) return win::sysFailure("stat", path_, ::GetLastError());
    // Joins the volume serial and the 64-bit file index as "volume:index".
    return std::to_string(bi.dwVolumeSerialNumber) + ":" +
           std::to_string((static_cast<std::uint64_t>(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow);
}

result<fileInfo> file::info() const {
    BY_HANDLE_FILE_INFORMATION bi;
    if (!::GetFileInformationByHandle(h_, &bi)) return win::sysFailure("stat", path_, ::GetLastError());
    fileInfo i;
    i.isDir = (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // The size halves are joined as high << 32 | low; for example, high 1 and low 5 give
    // 4294967301.
    i.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow);
    std::int64_t ticks = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(bi.ftLastWriteTime.dwHighDateTime) << 32) | bi.ftLastWriteTime.dwLowDateTime);
    // A zero FILETIME means the system keeps no time for the file.
    i.hasTime = ticks != 0;
    if (i.hasTime) {
        std::int64_t d = ticks - unixEpochTicks;
        // Floor division to whole seconds, so times before 1970 round down. For d = -5 ticks, the
        // division gives 0 and the negative remainder takes off one more, giving -1.
        i.mtime = d / ticksPerSecond - (d % ticksPerSecond < 0 ? 1 : 0);
    }
    return i;
}

result<std::int64_t> file::length() {
    LARGE_INTEGER zero{}, end{};
    // Moves the handle's own position, which readAt and writeAt never consult; the second call
    // puts it back at 0.
    if (!::SetFilePointerEx(h_, zero, &end, FILE_END)) return win::sysFailure("seek", path_, ::GetLastError());
    if (!::SetFilePointerEx(h_, zero, nullptr, FILE_BEGIN)) return win::sysFailure("seek", path_, ::GetLastError());
    return static_cast<std::int64_t>(end.QuadPart);
}

result<void> file::setLength(std::int64_t n) {
    if (n < 0) return win::sysFailure("truncate", path_, ERROR_NEGATIVE_SEEK);
    FILE_END_OF_FILE_INFO eof{};
    eof.EndOfFile.QuadPart = n;
    // Grows or cuts the file to n bytes through the handle, without moving the handle's position.
    if (!::SetFileInformationByHandle(h_, FileEndOfFileInfo, &eof, sizeof eof))
        return win::sysFailure("truncate", path_, ::GetLastError());
    return {};
}

// ReadFile and WriteFile with an OVERLAPPED offset on a handle opened without
// FILE_FLAG_OVERLAPPED work synchronously at that offset; the handle's own
// position is never consulted.
result<std::size_t> file::readAt(char* buf, std::size_t n, std::int64_t off) const {
    // Negative offsets are refused before the loop, because at would turn them into huge unsigned
    // offsets.
    if (off < 0) return win::sysFailure("read", path_, ERROR_NEGATIVE_SEEK);
    std::size_t got = 0;
    while (got < n) {
        OVERLAPPED o = at(off + static_cast<std::int64_t>(got));
        // Each call moves at most maxIo bytes: a 3 GiB read becomes three calls of 1 GiB, each at
        // its own offset.
        DWORD want = static_cast<DWORD>(std::min(n - got, maxIo));
        DWORD k = 0;
        if (!::ReadFile(h_, buf + got, want, &k, &o)) {
            DWORD e = ::GetLastError();
            // Reading at or past the end reports ERROR_HANDLE_EOF, and the bytes read so far
            // become the short result.
            if (e == ERROR_HANDLE_EOF) break;
            return win::sysFailure("read", path_, e);
        }
        if (k == 0) break;
        got += k;
    }
    return got;
}

result<void> file::writeAt(const char* buf, std::size_t n, std::int64_t off) const {
    if (n > 0 && off < 0) return fsFailure("writeat", path_, "negative offset");
    std::size_t done = 0;
    while (done < n) {
        OVERLAPPED o = at(off + static_cast<std::int64_t>(done));
        DWORD want = static_cast<DWORD>(std::min(n - done, maxIo));
        DWORD k = 0;
        if (!::WriteFile(h_, buf + done, want, &k, &o)) return win::sysFailure("write", path_, ::GetLastError());
        // A write that reports zero bytes would repeat forever, so it ends as a failure.
        if (k == 0) return win::sysFailure("write", path_, ERROR_WRITE_FAULT);
        done += k;
    }
    return {};
}

result<void> file::close() {
    if (!open_) return win::sysFailure("close", path_, ERROR_INVALID_HANDLE);
    // Cleared first, so the destructor never closes the handle a second time, even when
    // CloseHandle fails.
    open_ = false;
    if (!::CloseHandle(h_)) return win::sysFailure("close", path_, ::GetLastError());
    return {};
}

result<void> makeDirs(const std::string& path) {
    auto w = win::widenPath(path);
    if (!w) return win::sysFailure("mkdir", path, ERROR_INVALID_NAME);
    DWORD a = ::GetFileAttributesW(w->c_str());
    if (a != INVALID_FILE_ATTRIBUTES) {
        if (a & FILE_ATTRIBUTE_DIRECTORY) return {};
        return win::sysFailure("mkdir", path, ERROR_ALREADY_EXISTS);
    }
    // Parents first, never into the volume name ("C:", "\\server\share").
    std::size_t vol = winpath::volumeNameLength(path);
    std::size_t end = path.size();
    while (end > vol && winpath::isSeparator(path[end - 1])) --end;
    std::size_t last = end;
    while (last > vol && !winpath::isSeparator(path[last - 1])) --last;
    std::size_t parentEnd = last;
    while (parentEnd > vol && winpath::isSeparator(path[parentEnd - 1])) --parentEnd;
    // The loops skip trailing separators, then the last name, then the separators before it. With
    // a volume name of length 2, "C:\a\b\" gives end 6, last 5 and parentEnd 4, so "C:\a" is made
    // first. For "C:\a", parentEnd reaches 2 and no parent step runs.
    if (parentEnd > vol) {
        auto parent = makeDirs(path.substr(0, parentEnd));
        if (!parent) return parent;
    }
    if (!::CreateDirectoryW(w->c_str(), nullptr)) {
        // The error code is taken before GetFileAttributesW can replace it.
        DWORD e = ::GetLastError();
        // Made meanwhile by someone else: success.
        if (isDirAttr(::GetFileAttributesW(w->c_str()))) return {};
        return win::sysFailure("mkdir", path, e);
    }
    return {};
}

existence checkExists(const std::string& path, std::string& err) {
    auto w = win::widenPath(path);
    if (!w) {
        err = win::sysFailure("stat", path, ERROR_INVALID_NAME).text;
        return existence::unknown;
    }
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (::GetFileAttributesExW(w->c_str(), GetFileExInfoStandard, &d)) return existence::exists;
    DWORD e = ::GetLastError();
    // Either code means the name is not there: the file itself is missing, or a folder on the way
    // is.
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return existence::missing;
    err = win::sysFailure("stat", path, e).text;
    return existence::unknown;
}

result<void> renameNoReplace(const std::string& from, const std::string& to, bool& targetExists) {
    targetExists = false;
    std::string both = from + " " + to;
    auto wf = win::widenPath(from);
    auto wt = win::widenPath(to);
    if (!wf || !wt) return win::sysFailure("rename", both, ERROR_INVALID_NAME);
    // Without MOVEFILE_REPLACE_EXISTING an existing target makes the call fail.
    if (::MoveFileExW(wf->c_str(), wt->c_str(), 0)) return {};
    DWORD e = ::GetLastError();
    // Both codes can report an existing target, so either one sets targetExists.
    if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) targetExists = true;
    return win::sysFailure("rename", both, e);
}

// The server copies with readAt and its own asynchronous writes instead.
sendResult sendFileTo(std::intptr_t, const file&, std::int64_t, std::size_t) {
    // Every call reports unsupported and sends nothing.
    sendResult r;
    r.unsupported = true;
    return r;
}

}  // namespace platform
