#pragma once
// HTTP dates (RFC 9110 section 5.6.7).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// IMF-fixdate of t (seconds since the Unix epoch, UTC).
std::string httpDate(std::int64_t t);
// Accepts IMF-fixdate, the obsolete RFC 850 form and the asctime form.
std::optional<std::int64_t> parseHttpDate(std::string_view s);

}  // namespace http
