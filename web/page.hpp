#pragma once
// The one page, built into the program from web/index.html.
#include <string_view>

namespace web {
std::string_view page();
}
