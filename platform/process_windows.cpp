#include <windows.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/process.hpp"
#include "platform/text_windows.hpp"

namespace platform {
namespace {

// One argument as the usual command-line parser reads it back: quoted when it
// holds blanks or quotes, with backslashes doubled in front of a quote.
std::wstring quoteArg(std::wstring_view a) {
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(a);
    std::wstring out = L"\"";
    std::size_t slashes = 0;
    for (wchar_t c : a) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        if (c == L'"') slashes = slashes * 2 + 1;
        out.append(slashes, L'\\');
        slashes = 0;
        out.push_back(c);
    }
    out.append(slashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

// name looked up in the absolute folders of PATH, in order. Neither the
// working folder nor the program's own folder is searched: either may hold
// files that someone else put there.
std::optional<std::wstring> findOnPath(std::wstring_view name) {
    DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring path(n, L'\0');
    n = ::GetEnvironmentVariableW(L"PATH", path.data(), n);
    path.resize(n);
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find(L';', i);
        if (j == std::wstring::npos) j = path.size();
        std::wstring dir = path.substr(i, j - i);
        i = j + 1;
        if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
        bool absolute = (dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) ||
                        (dir.size() >= 2 && (dir[0] == L'\\' || dir[0] == L'/') && (dir[1] == L'\\' || dir[1] == L'/'));
        if (!absolute) continue;
        if (dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
        dir.append(name);
        DWORD a = ::GetFileAttributesW(dir.c_str());
        if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY)) return dir;
    }
    return std::nullopt;
}

}  // namespace

void secureRandom(void* buf, std::size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        ULONG k = static_cast<ULONG>(n > 0x10000000u ? 0x10000000u : n);
        if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, p, k, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            std::abort();  // no safe key can be made
        p += k;
        n -= k;
    }
}

std::optional<std::string> homeFolder() {
    DWORD n = ::GetEnvironmentVariableW(L"USERPROFILE", nullptr, 0);
    if (n <= 1) return std::nullopt;
    std::wstring w(n, L'\0');
    n = ::GetEnvironmentVariableW(L"USERPROFILE", w.data(), n);
    if (n == 0 || n >= w.size()) return std::nullopt;
    w.resize(n);
    return win::narrow(w);
}

std::string hostName() {
    std::vector<wchar_t> buf(64);
    for (;;) {
        DWORD size = static_cast<DWORD>(buf.size());
        if (::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &size))
            return win::narrow(std::wstring_view(buf.data(), size));
        // Asked again only while the system names a larger size than it had.
        if (::GetLastError() != ERROR_MORE_DATA || size <= buf.size()) return {};
        buf.assign(size, L'\0');
    }
}

void openBrowser(const std::string& url) {
    auto wurl = win::widen(url);
    auto exe = findOnPath(L"rundll32.exe");
    if (!wurl || !exe) return;
    std::wstring cmd = quoteArg(*exe) + L" url.dll,FileProtocolHandler " + quoteArg(*wurl);

    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                               OPEN_EXISTING, 0, nullptr);
    if (nul == INVALID_HANDLE_VALUE) return;

    // The child inherits the null device and nothing else: our sockets are
    // inheritable, and a browser helper holding the listener would keep the
    // port after we end.
    SIZE_T attrSize = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::vector<unsigned char> attrBuf(attrSize ? attrSize : 1);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    bool listed = attrSize && ::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize);
    if (listed && !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &nul, sizeof nul,
                                               nullptr, nullptr)) {
        ::DeleteProcThreadAttributeList(attrs);
        listed = false;
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    // Without the handle list nothing may be inherited; the helper then gets
    // no standard handles at all, which it does not use anyway.
    if (listed) {
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = nul;
        si.StartupInfo.hStdOutput = nul;
        si.StartupInfo.hStdError = nul;
        si.lpAttributeList = attrs;
    }
    PROCESS_INFORMATION pi{};
    DWORD flags = CREATE_NO_WINDOW | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
    if (::CreateProcessW(exe->c_str(), cmd.data(), nullptr, nullptr, listed ? TRUE : FALSE, flags, nullptr, nullptr,
                         &si.StartupInfo, &pi)) {
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
    }
    if (listed) ::DeleteProcThreadAttributeList(attrs);
    ::CloseHandle(nul);
}

std::vector<std::string> arguments(int argc, char** argv) {
    // The narrow argv is in the ANSI code page, which cannot hold every name.
    int n = 0;
    LPWSTR* w = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    std::vector<std::string> out;
    if (!w) {
        for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
        return out;
    }
    for (int i = 0; i < n; ++i) out.push_back(win::narrow(w[i]));
    ::LocalFree(w);
    return out;
}

void prepareConsole() {
    // Lines end in a bare line feed, and the console shows UTF-8 text.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    ::SetConsoleOutputCP(CP_UTF8);
}

void localTime(std::time_t t, std::tm& out) { ::localtime_s(&out, &t); }

// Windows has no per-process limit of open handles to raise.
void raiseOpenFileLimit() {}

// Windows has no SIGPIPE: a write to a closed connection just fails.
void ignoreBrokenPipes() {}

void waitForEnter() {
    int c;
    while ((c = std::getchar()) != EOF && c != '\n') {
    }
}

}  // namespace platform
