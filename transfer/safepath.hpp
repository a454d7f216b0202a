#pragma once
// Confines a client path to the shared folder. It works on the text alone:
// nothing is asked of the file system, no link is followed.
#include <string>
#include <string_view>

namespace transfer {

struct confined {
    std::string path;  // computed in every case; use it only when ok
    bool ok = false;
};

// In the form of the system the program runs on.
confined safePath(std::string_view root, std::string_view clientPath);
// The two forms, testable on every system.
confined safePathWindows(std::string_view root, std::string_view clientPath);
confined safePathPosix(std::string_view root, std::string_view clientPath);

}  // namespace transfer
