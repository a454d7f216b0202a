/*
 * Windows folder reading. examine opens the path for attributes only and asks the handle for its
 * reparse tag and size. readFolder lists a folder through FindFirstFileExW and FindNextFileW,
 * which deliver each entry's attributes, size and tag. Both treat name-surrogate reparse points as
 * links, never as folders.
 */
#include <windows.h>

#include "platform/folders.hpp"
#include "platform/paths.hpp"
#include "platform/text_windows.hpp"

namespace platform {
namespace {

using win::narrow;
using win::sysFailure;

// Symbolic links and junctions name another file; other reparse points
// (cloud placeholders, deduplicated files) are what they are marked as.
bool nameSurrogate(DWORD attrs, DWORD tag) {
    return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag);
}

}  // namespace

result<folderEntry> examine(const std::string& path, bool follow) {
    auto w = win::widenPath(path);
    if (!w) return sysFailure("CreateFile", path, ERROR_INVALID_NAME);
    // FILE_FLAG_BACKUP_SEMANTICS lets folders open. When follow is off,
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target.
    HANDLE h = ::CreateFileW(w->c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
    if (h == INVALID_HANDLE_VALUE) return sysFailure("CreateFile", path, ::GetLastError());
    FILE_ATTRIBUTE_TAG_INFO tag{};
    FILE_STANDARD_INFO std{};
    bool ok = ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
              ::GetFileInformationByHandleEx(h, FileStandardInfo, &std, sizeof std);
    // The error is kept before CloseHandle, which may change the last error.
    DWORD err = ok ? 0 : ::GetLastError();
    ::CloseHandle(h);
    if (!ok) return sysFailure("GetFileInformationByHandleEx", path, err);
    folderEntry e;
    e.isLink = nameSurrogate(tag.FileAttributes, tag.ReparseTag);
    e.isDir = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !e.isLink;
    e.size = std.EndOfFile.QuadPart;
    e.hasInfo = true;
    return e;
}

result<void> readFolder(const std::string& path, std::vector<folderEntry>& out, bool) {
    auto pattern = win::widenPath(winpath::join({path, "*"}));
    if (!pattern) return sysFailure("FindFirstFile", path, ERROR_INVALID_NAME);
    WIN32_FIND_DATAW fd;
    // FindExInfoBasic leaves out short names, and FIND_FIRST_EX_LARGE_FETCH asks for bigger
    // batches per call.
    HANDLE h = ::FindFirstFileExW(pattern->c_str(), FindExInfoBasic, &fd,
                                  FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = ::GetLastError();
        // A drive's root folder has no "." entry, so an empty one has nothing at all.
        if (err == ERROR_FILE_NOT_FOUND) return {};
        return sysFailure("FindFirstFile", path, err);
    }
    do {
        const wchar_t* n = fd.cFileName;
        if (n[0] == L'.' && (n[1] == 0 || (n[1] == L'.' && n[2] == 0))) continue;
        folderEntry& e = out.emplace_back();
        e.name = narrow(n);
        // The size and the reparse tag come with the entry: no extra call.
        e.isLink = nameSurrogate(fd.dwFileAttributes, fd.dwReserved0);
        e.isDir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !e.isLink;
        e.size = (std::int64_t(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
        e.hasInfo = true;
    } while (::FindNextFileW(h, &fd));
    // The loop ends when FindNextFileW fails. Only ERROR_NO_MORE_FILES means the list is complete,
    // and the error is read before FindClose.
    DWORD err = ::GetLastError();
    ::FindClose(h);
    if (err != ERROR_NO_MORE_FILES) return sysFailure("FindNextFile", path, err);
    return {};
}

}  // namespace platform
