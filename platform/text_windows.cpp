/*
 * Converts between UTF-8 text and the UTF-16 text the Windows API takes, and turns system error
 * codes into UTF-8 failure texts. widen refuses text it cannot convert exactly. widenPath builds
 * on widen and rewrites long absolute paths into the extended form, cleaning their elements itself
 * because that form skips the system's cleaning. narrow goes the other way, and message and
 * sysFailure use it to build error texts.
 */
#include "platform/text_windows.hpp"

#include <vector>

namespace platform::win {
namespace {

// The classic path limit less room for an 8.3 name, which is where
// CreateDirectoryW already gives up.
constexpr std::size_t classicLimit = MAX_PATH - 12;

// Both slash kinds separate elements, as the system accepts either.
bool sep(wchar_t c) { return c == L'\\' || c == L'/'; }

bool isDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// Elements of rest, with empty and "." ones dropped; false on a "..".
bool plainElements(std::wstring_view rest, std::vector<std::wstring_view>& out) {
    // The loop runs up to i == rest.size(), so a final element is examined even when it is empty;
    // "a\.\b\" gives "a" and "b".
    std::size_t i = 0;
    while (i <= rest.size()) {
        std::size_t j = i;
        while (j < rest.size() && !sep(rest[j])) ++j;
        std::wstring_view e = rest.substr(i, j - i);
        if (e == L"..") return false;
        if (!e.empty() && e != L".") out.push_back(e);
        i = j + 1;
    }
    return true;
}

}  // namespace

std::optional<std::wstring> widen(std::string_view s) {
    if (s.find('\0') != std::string_view::npos) return std::nullopt;
    // Empty input returns at once, because a zero-length MultiByteToWideChar call fails and would
    // read as invalid text.
    if (s.empty()) return std::wstring();
    // The first call only measures the UTF-16 length; MB_ERR_INVALID_CHARS makes it fail on a bad
    // sequence instead of substituting.
    int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), w.data(), n) != n)
        return std::nullopt;
    return w;
}

std::optional<std::wstring> widenPath(std::string_view s) {
    auto w = widen(s);
    // Failed conversions and paths shorter than classicLimit pass through unchanged.
    if (!w || w->size() < classicLimit) return w;
    const std::wstring& p = *w;
    std::wstring out;
    std::wstring_view rest;
    // Drive form: "C:\x" starts the output as "\\?\C:", and the text after the separator is
    // rebuilt below.
    if (p.size() >= 3 && isDriveLetter(p[0]) && p[1] == L':' && sep(p[2])) {
        out = L"\\\\?\\";
        out.append(p, 0, 2);
        rest = std::wstring_view(p).substr(3);
    } else if (p.size() >= 2 && sep(p[0]) && sep(p[1])) {
        // Device and extended forms are the caller's own choice.
        if (p.size() >= 3 && (p[2] == L'?' || p[2] == L'.')) return w;
        std::wstring_view unc = std::wstring_view(p).substr(2);
        std::vector<std::wstring_view> share;
        std::size_t i = 0;
        // Takes exactly server and share; for "\\srv\share\dir" the loop leaves i just past the
        // share's separator, so rest is "dir".
        for (int k = 0; k < 2; ++k) {
            std::size_t j = i;
            while (j < unc.size() && !sep(unc[j])) ++j;
            if (j == i) return w;  // no server or no share name
            share.push_back(unc.substr(i, j - i));
            i = j + 1;
        }
        out = L"\\\\?\\UNC\\";
        out.append(share[0]).append(L"\\").append(share[1]);
        rest = i < unc.size() ? unc.substr(i) : std::wstring_view();
    } else {
        return w;  // relative paths resolve against the working folder as usual
    }
    std::vector<std::wstring_view> elems;
    // A path holding ".." keeps its classic form.
    if (!plainElements(rest, elems)) return w;
    for (auto e : elems) out.append(L"\\").append(e);
    // A root with no elements still ends in a separator, giving "\\?\C:\" rather than "\\?\C:".
    if (elems.empty()) out.append(L"\\");
    return out;
}

// Measures, then converts. Flags 0 replace bad UTF-16 instead of refusing it, and a failed measure
// yields an empty string.
std::string narrow(std::wstring_view s) {
    if (s.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string message(DWORD code) {
    wchar_t* buf = nullptr;
    // FormatMessageW allocates buf, which is freed with LocalFree only after narrow has copied the
    // text out.
    DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring_view text(buf ? buf : L"", buf ? n : 0);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.remove_suffix(1);
    // One full stop is dropped after the line end and spaces, so "Access is denied.\r\n" becomes
    // "Access is denied".
    if (!text.empty() && text.back() == L'.') text.remove_suffix(1);
    std::string out = narrow(text);
    if (buf) ::LocalFree(buf);
    if (out.empty()) out = "error " + std::to_string(code);
    return out;
}

failure sysFailure(std::string_view op, std::string_view path, DWORD code) {
    return fsFailure(op, path, message(code));
}

}  // namespace platform::win
