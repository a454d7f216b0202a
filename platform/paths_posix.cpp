// The running program's path form on POSIX systems.
#include "platform/paths.hpp"

namespace platform::nativepath {

// Each function here forwards unchanged to the POSIX form, so native results always match
// posixpath's.
bool isSeparator(char c) { return c == '/'; }
// Only '/' separates, so this and isSeparator agree.
char separator() { return '/'; }
std::string clean(std::string_view p) { return posixpath::clean(p); }
std::string join(std::initializer_list<std::string_view> e) { return posixpath::join(e); }
bool rel(std::string_view b, std::string_view t, std::string& out) { return posixpath::rel(b, t, out); }
std::string base(std::string_view p) { return posixpath::base(p); }
std::string dir(std::string_view p) { return posixpath::dir(p); }
std::string ext(std::string_view p) { return posixpath::ext(p); }

}  // namespace platform::nativepath
