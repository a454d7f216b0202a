#pragma once
// Files as the transfers need them: read-only opens for downloads, part files
// written at offsets by many requests at once, folder creation, existence
// checks and a rename that never replaces. Paths are UTF-8 text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/result.hpp"

namespace platform {

#ifdef _WIN32
using nativeFile = void*;  // HANDLE
#else
using nativeFile = int;
#endif

struct fileInfo {
    bool isDir = false;
    std::int64_t size = 0;
    // Last write time in whole seconds since the Unix epoch; hasTime is false
    // when the system reports none (the zero time).
    std::int64_t mtime = 0;
    bool hasTime = false;
};

class file {
public:
    file() = default;
    file(const file&) = delete;
    file& operator=(const file&) = delete;
    file(file&& o) noexcept;
    file& operator=(file&& o) noexcept;
    ~file();

    // Read only. On Windows other opens may read and write but not delete or rename.
    static result<file> openRead(const std::string& path);
    // Create or truncate, for reading and writing, permission bits 0666.
    static result<file> create(const std::string& path);
    // The same without truncating a file that is there.
    static result<file> openOrCreate(const std::string& path);

    bool isOpen() const;
    const std::string& path() const { return path_; }
    nativeFile handle() const { return h_; }

    result<fileInfo> info() const;
    // Which file this is: the same through every name it has (links, other
    // letter case where names ignore it), different for any other file
    // that is open meanwhile.
    result<std::string> identity() const;
    // Length by moving to the end; the position is put back at the start.
    result<std::int64_t> length();
    result<void> setLength(std::int64_t n);
    // Positional I/O: never uses or moves a shared position. Short reads only at the end.
    result<std::size_t> readAt(char* buf, std::size_t n, std::int64_t off) const;
    result<void> writeAt(const char* buf, std::size_t n, std::int64_t off) const;
    result<void> close();

private:
    static result<file> openWritable(const std::string& path, bool truncate);
    nativeFile h_{};
    bool open_ = false;
    std::string path_;
};

// Creates the folder and its missing parents (0755). An existing folder is success.
result<void> makeDirs(const std::string& path);

enum class existence { exists, missing, unknown };
// Follows links. A missing folder on the way counts as missing; anything else
// that stops the check is unknown, with its text in err.
existence checkExists(const std::string& path, std::string& err);

// Renames from to to unless to exists. replacedBlocked is set when the only
// reason for failing was an existing target.
result<void> renameNoReplace(const std::string& from, const std::string& to, bool& targetExists);

// Sends up to count bytes of f from off to a connected non-blocking socket.
// Returns bytes sent; 0 with wouldBlock set when the socket is full;
// unsupported is set where the system has no such call (the caller copies).
struct sendResult {
    std::size_t sent = 0;
    bool wouldBlock = false;
    bool unsupported = false;
    bool failed = false;
};
sendResult sendFileTo(std::intptr_t socket, const file& f, std::int64_t off, std::size_t count);

}  // namespace platform
