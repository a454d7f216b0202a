#pragma once
// Reading the query string and the Cookie header the way clients expect.
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace http {

// First value of key in a raw query: pairs split at "&", "+" is a blank,
// percent escapes decoded; a pair holding ";" or a malformed escape is skipped.
std::optional<std::string> queryFirst(std::string_view rawQuery, std::string_view key);
// The same, absent reading as empty.
std::string queryValue(std::string_view rawQuery, std::string_view key);

// Value of the first well-formed cookie named exactly name, over the Cookie
// lines in order; a quoted value counts without its quotes.
std::optional<std::string> cookieValue(const headerList& headers, std::string_view name);

}  // namespace http
