#pragma once
// Lexical path operations: they look at the text alone and never ask the
// file system. Both forms compile everywhere so both can be tested anywhere;
// nativepath is the form of the system the program runs on.
#include <initializer_list>
#include <string>
#include <string_view>

namespace platform {

// Windows form: "\" and "/" both separate; volume names (drives, UNC shares,
// device paths) are kept apart and never cleaned.
namespace winpath {
bool isSeparator(char c);
std::size_t volumeNameLength(std::string_view p);
std::string clean(std::string_view p);
// Non-empty elements joined by one "\" (nothing after a bare "X:"), then cleaned.
std::string join(std::initializer_list<std::string_view> elems);
// target made relative to base; false when it cannot be.
bool rel(std::string_view base, std::string_view target, std::string& out);
std::string base(std::string_view p);  // last element
std::string dir(std::string_view p);   // all but the last element, cleaned
std::string ext(std::string_view p);   // from the last "." of the last element
}  // namespace winpath

// POSIX form: "/" alone separates.
namespace posixpath {
inline bool isSeparator(char c) { return c == '/'; }
std::string clean(std::string_view p);
std::string join(std::initializer_list<std::string_view> elems);
bool rel(std::string_view base, std::string_view target, std::string& out);
std::string base(std::string_view p);
std::string dir(std::string_view p);
std::string ext(std::string_view p);
}  // namespace posixpath

namespace nativepath {
bool isSeparator(char c);
// "\" on Windows, "/" here.
char separator();
std::string clean(std::string_view p);
std::string join(std::initializer_list<std::string_view> elems);
bool rel(std::string_view base, std::string_view target, std::string& out);
std::string base(std::string_view p);
std::string dir(std::string_view p);
std::string ext(std::string_view p);
}  // namespace nativepath

}  // namespace platform
