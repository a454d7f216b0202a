// The running program's path form on Windows.
#include "platform/paths.hpp"

namespace platform::nativepath {

// Each function forwards to the Windows form, so both '\' and '/' are accepted, while clean and
// join write the backslash that separator() gives.
bool isSeparator(char c) { return winpath::isSeparator(c); }
char separator() { return '\\'; }
std::string clean(std::string_view p) { return winpath::clean(p); }
std::string join(std::initializer_list<std::string_view> e) { return winpath::join(e); }
bool rel(std::string_view b, std::string_view t, std::string& out) { return winpath::rel(b, t, out); }
std::string base(std::string_view p) { return winpath::base(p); }
std::string dir(std::string_view p) { return winpath::dir(p); }
std::string ext(std::string_view p) { return winpath::ext(p); }

}  // namespace platform::nativepath
