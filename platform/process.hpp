#pragma once
// Process-wide facilities: secure random bytes, the home folder, the
// browser, the clock and the open-file limit.
#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Fills buf from the system's cryptographically secure source.
void secureRandom(void* buf, std::size_t n);

// n secure random bytes as 2n lowercase hexadecimal digits, high half first.
inline std::string randomHex(std::size_t n) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string raw(n, '\0'), out;
    secureRandom(raw.data(), n);
    out.reserve(2 * n);
    for (unsigned char c : raw) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

// The user's home folder: HOME here, USERPROFILE on Windows; none when unset or empty.
std::optional<std::string> homeFolder();

// This computer's name as the system reports it; "" when the lookup fails.
std::string hostName();

// Asks the system to open url in the default browser; starts the helper
// without waiting and with null standard handles. Failures are ignored.
void openBrowser(const std::string& url);

// The command-line arguments as UTF-8 text, the program's name first.
std::vector<std::string> arguments(int argc, char** argv);

// Makes the console take UTF-8 text and lines ended by a bare line feed.
void prepareConsole();

void localTime(std::time_t t, std::tm& out);

// Raises the soft limit on open files as far as the system allows.
void raiseOpenFileLimit();

// Makes a write to a connection that the peer has closed fail with an error
// instead of ending the process (POSIX raises SIGPIPE; sendfile cannot be
// told otherwise per call).
void ignoreBrokenPipes();

// Reads one line from standard input; returns at its end or on an error.
void waitForEnter();

}  // namespace platform
