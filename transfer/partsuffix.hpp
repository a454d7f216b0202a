#pragma once
#include <string_view>

namespace transfer {

// Appended to the final name while a file is being received; the listing
// hides every file whose path ends with it.
inline constexpr std::string_view partSuffix = ".fenlopart";

}  // namespace transfer
