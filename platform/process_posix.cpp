/*
 * Implements the process facilities with POSIX calls: getrandom for random bytes, HOME for the
 * home folder, posix_spawnp of xdg-open for the browser, and getrlimit/setrlimit for the open-file
 * limit. openBrowser sets SIGCHLD to ignored for the whole process. It also resets SIGPIPE to its
 * default in the child, so the ignoring set by ignoreBrokenPipes does not carry over.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.hpp"

// The current environment, passed on to the spawned helper.
extern char** environ;

namespace platform {

void secureRandom(void* buf, std::size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        // getrandom may return fewer bytes than asked or be interrupted. The loop retries on EINTR
        // and continues from where the last read stopped.
        ssize_t r = ::getrandom(p, n, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            std::abort();  // no safe key can be made
        }
        p += r;
        n -= static_cast<std::size_t>(r);
    }
}

std::optional<std::string> homeFolder() {
    const char* h = std::getenv("HOME");
    if (!h || !*h) return std::nullopt;
    return std::string(h);
}

std::string hostName() {
    char buf[256] = {};
    // One byte short of the buffer, so the zeroed last byte always ends the string, even when a
    // long name is cut off.
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

void openBrowser(const std::string& url) {
    // The opener is a desktop helper; started detached so it never becomes a
    // zombie of ours, with the null device for its standard streams.
    ::signal(SIGCHLD, SIG_IGN);
    posix_spawn_file_actions_t fa;
    if (posix_spawn_file_actions_init(&fa) != 0) return;
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The server ignores SIGPIPE; an ignored signal would stay so in the child.
    posix_spawnattr_t attr;
    bool withAttr = posix_spawnattr_init(&attr) == 0;
    if (withAttr) {
        sigset_t def;
        sigemptyset(&def);
        sigaddset(&def, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr, &def);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    }
    std::string prog = "xdg-open";
    char* argv[] = {prog.data(), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid;
    // The result is not checked, so a missing xdg-open simply opens nothing.
    posix_spawnp(&pid, "xdg-open", &fa, withAttr ? &attr : nullptr, argv, environ);
    if (withAttr) posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
}

std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void prepareConsole() {}

void localTime(std::time_t t, std::tm& out) { ::localtime_r(&t, &out); }

void raiseOpenFileLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    // Only the soft limit rises, up to the hard limit, which stays as it is.
    if (rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
}

void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

void waitForEnter() {
    int c;
    while ((c = std::getchar()) != EOF && c != '\n') {
    }
}

}  // namespace platform
