#pragma once
// UTF-8 outside, UTF-16 towards the system: the conversions and the error
// texts shared by the Windows sources of the platform layer. Include it from
// *_windows.cpp files only.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace platform::win {

// UTF-8 to UTF-16; none when the text is not valid UTF-8 or holds a NUL,
// which the system would silently cut short.
std::optional<std::wstring> widen(std::string_view s);

// widen for file paths. An absolute path too long for the classic limit is
// turned into the extended form (\\?\C:\... or \\?\UNC\server\share\...),
// which the system takes at any length but no longer cleans: empty and "."
// elements are dropped first, and a path holding ".." is left as it is.
std::optional<std::wstring> widenPath(std::string_view s);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view s);

// The system's text for an error code, in UTF-8, without the trailing line
// end and full stop; "error N" when the system has none.
std::string message(DWORD code);

// "op path: message" for a system error code.
failure sysFailure(std::string_view op, std::string_view path, DWORD code);

}  // namespace platform::win
