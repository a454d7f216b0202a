/*
 * POSIX folder reading. examine runs stat or lstat on a single path. readFolder opens the folder
 * as a descriptor, lists it with readdir, and looks up each entry that is not a folder relative to
 * that descriptor. fill turns one stat result into an entry.
 */
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/folders.hpp"

namespace platform {
namespace {

failure sysFailure(std::string_view op, const std::string& path, int err) {
    return fsFailure(op, path, std::strerror(err));
}

void fill(folderEntry& e, const struct stat& st) {
    e.isLink = S_ISLNK(st.st_mode);
    e.isDir = S_ISDIR(st.st_mode);
    e.size = st.st_size;
    e.hasInfo = true;
}

}  // namespace

result<folderEntry> examine(const std::string& path, bool follow) {
    if (path.find('\0') != std::string::npos) return sysFailure("lstat", path, EINVAL);
    struct stat st;
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
        return sysFailure(follow ? "stat" : "lstat", path, errno);
    folderEntry e;
    fill(e, st);
    return e;
}

result<void> readFolder(const std::string& path, std::vector<folderEntry>& out, bool follow) {
    if (path.find('\0') != std::string::npos) return sysFailure("open", path, EINVAL);
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return sysFailure("open", path, errno);
    // On success fdopendir takes over fd, and closedir later closes it; on failure fd must still
    // be closed here.
    DIR* d = ::fdopendir(fd);
    if (!d) {
        int err = errno;
        ::close(fd);
        return sysFailure("open", path, err);
    }
    result<void> r;
    for (;;) {
        // readdir returns null both at the end and on an error, and errno, reset first, tells the
        // two apart.
        errno = 0;
        const dirent* de = ::readdir(d);
        if (!de) {
            if (errno != 0) r = sysFailure("readdirent", path, errno);
            break;
        }
        const char* n = de->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        folderEntry& e = out.emplace_back();
        e.name = n;
        if (de->d_type == DT_DIR) {
            // A folder's size is never reported, so its stat can be spared.
            e.isDir = true;
            e.hasInfo = true;
            continue;
        }
        // Relative to the open folder: no path lookup per entry.
        struct stat st;
        // When fstatat fails, the entry keeps only its name, with hasInfo false; entries typed
        // DT_UNKNOWN or as links also go through this lookup.
        if (::fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) == 0) fill(e, st);
    }
    ::closedir(d);
    return r;
}

}  // namespace platform
