#pragma once
// Reading a folder tree entry by entry, each entry with the information the
// folder listing itself records, without following links.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace platform {

struct folderEntry {
    std::string name;      // the entry's own name (empty from examine)
    bool isDir = false;    // a folder that a walk may enter; never a link
    bool isLink = false;   // a symbolic link; on Windows also a junction
    bool hasInfo = false;  // size could be obtained
    std::int64_t size = 0; // bytes; for a link, the link's own size
};

// Examines path itself; a link is followed only when follow is set.
result<folderEntry> examine(const std::string& path, bool follow);

// Appends the folder's entries (not "." or "..") to out in the order the
// system gives them. On a failure the entries read before it stay in out.
// A link named by path itself is followed only when follow is set (on
// Windows the enumeration goes through it; walks never ask that of a link).
result<void> readFolder(const std::string& path, std::vector<folderEntry>& out, bool follow = false);

}  // namespace platform
