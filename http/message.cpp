/*
 * Implements the header list's lookups and edits by a linear scan over its name-value pairs. It
 * also provides the trim and case-blind compare helpers, and the fallback readInto that refuses
 * direct moves.
 */
#include "http/message.hpp"

namespace http {

boost::asio::awaitable<bodyReader::chunk> bodyReader::readInto(platform::spliceBuffer&, std::size_t) {
    // Readers that do not override readInto land here, and the chunk carries an error and no
    // bytes.
    co_return chunk{0, "the body cannot be moved directly"};
}

std::string_view trim(std::string_view s) {
    // Only ASCII blanks are trimmed; other whitespace stays.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Only ASCII letters are folded; bytes above 0x7F compare as they are.
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::optional<std::string_view> headerList::get(std::string_view name) const {
    for (const auto& [n, v] : lines_)
        if (equalsNoCase(n, name)) return std::string_view(v);
    return std::nullopt;
}

std::vector<std::string_view> headerList::all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [n, v] : lines_)
        if (equalsNoCase(n, name)) out.emplace_back(v);
    return out;
}

void headerList::set(std::string_view name, std::string_view value) {
    // Removing first puts the new line at the end of the order, not where the old one stood.
    remove(name);
    add(name, value);
}

void headerList::add(std::string_view name, std::string_view value) { lines_.emplace_back(name, value); }

void headerList::remove(std::string_view name) {
    // Every line with that name is erased, in any letter case.
    std::erase_if(lines_, [&](const auto& l) { return equalsNoCase(l.first, name); });
}

}  // namespace http
