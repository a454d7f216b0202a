/*
 * Parses mime.types text: each line is split into whitespace-separated fields, and every extension
 * after the type becomes one row.
 */
#include "platform/mediatypes.hpp"

namespace platform {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Runs of any whitespace separate fields, so the carriage return at the end of a CRLF line is
// dropped too.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isSpace(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !isSpace(line[i])) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

}  // namespace

std::vector<registeredType> parseMimeTypes(std::string_view text) {
    std::vector<registeredType> rows;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        auto f = fields(line);
        // Lines with fewer than two fields, or starting with "#", give nothing. "text/html html
        // htm" gives .html and .htm, both text/html.
        if (f.size() < 2 || f[0][0] == '#') continue;
        for (std::size_t k = 1; k < f.size(); ++k) {
            if (f[k][0] == '#') break;  // a comment after the extensions
            rows.push_back({"." + std::string(f[k]), std::string(f[0])});
        }
    }
    return rows;
}

}  // namespace platform
