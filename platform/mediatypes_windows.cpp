#include <windows.h>

#include <string>
#include <vector>

#include "platform/mediatypes.hpp"

namespace platform {
namespace {

std::string narrow(const wchar_t* w, int n) {
    if (n <= 0) return {};
    int len = WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
    if (len <= 0) return {};
    std::string out(static_cast<std::size_t>(len), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, n, out.data(), len, nullptr, nullptr);
    return out;
}

// The "Content Type" string of HKEY_CLASSES_ROOT\name; false when the key
// cannot be opened or holds no such string.
bool contentType(const wchar_t* name, std::string& out) {
    // Expandable strings are taken as written, the way they are stored.
    const DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
    DWORD bytes = 0;
    if (RegGetValueW(HKEY_CLASSES_ROOT, name, L"Content Type", flags, nullptr, nullptr, &bytes) != ERROR_SUCCESS)
        return false;
    // The value may change between the two calls; try again a few times.
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::vector<wchar_t> buf(bytes / sizeof(wchar_t) + 1);
        DWORD size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
        LSTATUS st = RegGetValueW(HKEY_CLASSES_ROOT, name, L"Content Type", flags, nullptr, buf.data(), &size);
        if (st == ERROR_MORE_DATA) {
            bytes = size;
            continue;
        }
        if (st != ERROR_SUCCESS) return false;
        // size counts the terminating NUL, which RegGetValueW guarantees.
        int n = static_cast<int>(size / sizeof(wchar_t));
        while (n > 0 && buf[static_cast<std::size_t>(n) - 1] == L'\0') --n;
        out = narrow(buf.data(), n);
        return true;
    }
    return false;
}

}  // namespace

std::vector<registeredType> registeredMediaTypes() {
    std::vector<registeredType> rows;
    // A key name is at most 255 characters.
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
        DWORD len = static_cast<DWORD>(sizeof name / sizeof name[0]);
        LSTATUS st = RegEnumKeyExW(HKEY_CLASSES_ROOT, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        if (st == ERROR_NO_MORE_ITEMS) break;
        if (st != ERROR_SUCCESS) break;
        if (len < 2 || name[0] != L'.') continue;  // extension keys only
        std::string type;
        if (!contentType(name, type)) continue;
        rows.push_back({narrow(name, static_cast<int>(len)), std::move(type)});
    }
    return rows;
}

}  // namespace platform
