#pragma once
// Routes by path alone: exact patterns and subtree patterns (ending in "/"),
// the longest match wins; unclean paths and a subtree's bare name redirect.
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace http {

// Cleans an absolute path in its encoded form: one "/" for many, no "."
// elements, ".." removes the element before it (or itself at the top), a
// final "/" is kept.
std::string cleanPath(std::string_view p);

// Decodes percent escapes; false on a malformed one.
bool percentDecode(std::string_view in, std::string& out);

class router {
public:
    void handle(std::string pattern, handler h);
    boost::asio::awaitable<void> operator()(response& res, request& req) const;

private:
    struct route {
        std::string pattern;
        std::vector<std::string> elements;
        bool subtree;
        handler h;
    };
    const route* match(const std::vector<std::string>& elems, bool trailingSlash) const;
    std::vector<route> routes_;
};

}  // namespace http
