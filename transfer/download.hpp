#pragma once
// The download route: any file below the shared folder, as an attachment
// that carries its name.
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace transfer {

// The handler of "/f/": the rest of the request path names the file below root.
http::handler serveFile(std::string root);

// Percent-encodes every byte but the unreserved characters of RFC 3986
// (ASCII letters, digits and "-._~"), with upper-case hex digits.
std::string urlEscape(std::string_view s);

}  // namespace transfer
