#include "transfer/safepath.hpp"

#include <algorithm>
#include <array>

#include "platform/paths.hpp"

namespace transfer {

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return upper(x) == upper(y); });
}

// Names that Windows opens as devices wherever they stand in a path, with
// any extension or stream after them and trailing blanks ignored.
bool isDeviceName(std::string_view name) {
    name = name.substr(0, name.find_first_of(".:"));
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    static constexpr std::array<std::string_view, 6> fixed{"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (auto f : fixed)
        if (equalFold(name, f)) return true;
    if (name.size() < 4 || !(equalFold(name.substr(0, 3), "COM") || equalFold(name.substr(0, 3), "LPT")))
        return false;
    std::string_view n = name.substr(3);
    // Windows counts the superscript digits one to three as port numbers too.
    return (n.size() == 1 && n[0] >= '1' && n[0] <= '9') || n == "\u00b9" || n == "\u00b2" || n == "\u00b3";
}

bool namesDevice(std::string_view clientPath) {
    std::size_t i = 0;
    while (i <= clientPath.size()) {
        std::size_t j = clientPath.find_first_of("/\\", i);
        if (j == std::string_view::npos) j = clientPath.size();
        if (isDeviceName(clientPath.substr(i, j - i))) return true;
        i = j + 1;
    }
    return false;
}

// Only a path strictly below the root passes; the separator after the root
// keeps out a sibling whose name merely begins with the root's name.
// An empty root would let every rooted path through, so it takes nothing.
bool below(std::string_view root, std::string_view joined, char sep) {
    return !root.empty() && joined != root && joined.size() > root.size() && joined.substr(0, root.size()) == root &&
           joined[root.size()] == sep;
}

}  // namespace

confined safePathWindows(std::string_view root, std::string_view clientPath) {
    std::string p = "/";
    p.append(clientPath);
    std::replace(p.begin(), p.end(), '/', '\\');
    confined c;
    c.path = platform::winpath::join({root, platform::winpath::clean(p)});
    c.ok = below(root, c.path, '\\') && clientPath.find('\0') == std::string_view::npos &&
           !namesDevice(clientPath);
    return c;
}

confined safePathPosix(std::string_view root, std::string_view clientPath) {
    // A client's "\" separates here too, as it would on Windows.
    std::string p = "/";
    p.append(clientPath);
    std::replace(p.begin(), p.end(), '\\', '/');
    confined c;
    c.path = platform::posixpath::join({root, platform::posixpath::clean(p)});
    c.ok = below(root, c.path, '/') && clientPath.find('\0') == std::string_view::npos;
    return c;
}

confined safePath(std::string_view root, std::string_view clientPath) {
    return platform::nativepath::separator() == '\\' ? safePathWindows(root, clientPath)
                                                     : safePathPosix(root, clientPath);
}

}  // namespace transfer
