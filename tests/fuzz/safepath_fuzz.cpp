// Confinement of any client path, in the Windows and the POSIX form, checked
// by a separate component-wise test: what is accepted lies strictly inside
// the root, and no ".." survives in it.
#include <vector>

#include "check.hpp"
#include "transfer/download.hpp"
#include "transfer/safepath.hpp"

namespace {

// Roots as start-up makes them: absolute and clean.
const char* const windowsRoots[] = {"D:\\Shared", "C:\\Users\\me\\Downloads\\Fenlo", "\\\\server\\share\\dir",
                                    "\\\\?\\C:\\long", "D:\\a b\\c.d"};
const char* const posixRoots[] = {"/srv/share", "/tmp/quorvel share", "/a"};

std::vector<std::string_view> elements(std::string_view s, std::string_view seps) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    for (;;) {
        std::size_t j = s.find_first_of(seps, i);
        out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
        if (j == std::string_view::npos) return out;
        i = j + 1;
    }
}

// A name that a Windows folder can hold: none of the reserved characters, no
// trailing dot or blank (the system strips them).
bool windowsCanHold(std::string_view e) {
    if (e.empty() || e.back() == '.' || e.back() == ' ') return false;
    for (unsigned char c : e)
        if (c < 0x20 || std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    return true;
}

bool anyName(std::string_view) { return true; }

void checkConfined(std::string_view root, const transfer::confined& c, char sep, std::string_view seps,
                   transfer::confined (*again)(std::string_view, std::string_view), bool (*canHold)(std::string_view)) {
    if (!c.ok) return;
    const std::string& p = c.path;
    FUZZ_CHECK(p.size() > root.size() + 1 && p.compare(0, root.size(), root) == 0 && p[root.size()] == sep,
               "an accepted path begins with the root and a separator");
    auto rest = elements(std::string_view(p).substr(root.size() + 1), seps);
    for (auto e : rest) {
        FUZZ_CHECK(!e.empty(), "no empty element below the root");
        FUZZ_CHECK(e != "." && e != "..", "no dot element below the root");
    }
    for (auto e : elements(p, seps)) FUZZ_CHECK(e != "..", "no \"..\" anywhere in an accepted path");
    FUZZ_CHECK(p.find('\0') == std::string::npos, "no NUL in an accepted path");
    // The listing names a file by its path below the root with "/"; asking
    // for that name again gives the same file.
    for (auto e : rest)
        if (!canHold(e)) return;
    std::string client;
    for (std::size_t i = 0; i < rest.size(); ++i) client += (i ? "/" : "") + std::string(rest[i]);
    auto back = again(root, client);
    FUZZ_CHECK(back.ok && back.path == p, "a listed name leads back to the same file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size < 1) return 0;
    std::string_view client = asText(data + 1, size - 1);
    std::string_view wroot = windowsRoots[data[0] % std::size(windowsRoots)];
    std::string_view proot = posixRoots[data[0] % std::size(posixRoots)];
    checkConfined(wroot, transfer::safePathWindows(wroot, client), '\\', "\\/", transfer::safePathWindows,
                  windowsCanHold);
    checkConfined(proot, transfer::safePathPosix(proot, client), '/', "/", transfer::safePathPosix, anyName);

    // The download's file name: unreserved bytes only, and it decodes back.
    std::string esc = transfer::urlEscape(client);
    std::string dec;
    for (std::size_t i = 0; i < esc.size(); ++i) {
        char c = esc[i];
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (c == '%') {
            FUZZ_CHECK(i + 2 < esc.size(), "an escape has two digits");
            auto hex = [](char h) { return h <= '9' ? h - '0' : h - 'A' + 10; };
            FUZZ_CHECK(std::string_view("0123456789ABCDEF").find(esc[i + 1]) != std::string_view::npos &&
                           std::string_view("0123456789ABCDEF").find(esc[i + 2]) != std::string_view::npos,
                       "escapes use upper-case hex digits");
            dec.push_back(static_cast<char>(hex(esc[i + 1]) * 16 + hex(esc[i + 2])));
            i += 2;
        } else {
            FUZZ_CHECK(unreserved, "only unreserved bytes go unescaped");
            dec.push_back(c);
        }
    }
    FUZZ_CHECK(dec == client, "the escaped name decodes to the name");
    return 0;
}
