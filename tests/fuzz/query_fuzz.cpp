// Query and cookie reading, as the gate and the upload routes use them.
#include <vector>

#include "check.hpp"
#include "http/query.hpp"

namespace {

bool cookieByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    for (;;) {
        std::size_t j = s.find(sep, i);
        out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
        if (j == std::string_view::npos) return out;
        i = j + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view in = asText(data, size);

    // Any raw query: whatever comes out is never longer than what went in.
    for (std::string_view key : {"k", "id", "off", ""}) {
        auto v = http::queryFirst(in, key);
        if (v) FUZZ_CHECK(v->size() <= in.size(), "a value comes from the query");
    }

    // Values percent-encoded in full come back unchanged, and only the first
    // "k" counts, whatever the pairs around it hold.
    auto parts = split(in, '\0');
    std::string q = "a=" + percentEncodeAll(parts[0]);
    for (std::size_t i = 1; i < parts.size(); ++i) q += "&k=" + percentEncodeAll(parts[i]);
    auto first = http::queryFirst(q, "k");
    if (parts.size() > 1)
        FUZZ_CHECK(first && *first == parts[1], "the first k comes back decoded");
    else
        FUZZ_CHECK(!first, "no k, no value");

    // Any Cookie lines: a value found is well formed and lies in one line.
    http::headerList h;
    auto lines = split(in, '\n');
    for (auto l : lines) h.add("Cookie", l);
    if (auto v = http::cookieValue(h, "k")) {
        for (unsigned char c : *v) FUZZ_CHECK(cookieByte(c), "a cookie value holds only cookie bytes");
        bool inLine = false;
        for (auto l : lines) inLine = inLine || l.find(*v) != std::string_view::npos;
        FUZZ_CHECK(inLine, "a cookie value comes from a Cookie line");
    }

    // A well-formed value behind malformed cookies is still found; a
    // malformed k before it hides nothing it should not.
    std::string value;
    for (unsigned char c : in)
        if (cookieByte(c) && c != ' ') value.push_back(static_cast<char>(c));
    http::headerList g;
    g.add("Cookie", "x=\x01; k=\"bad\\\"; k=" + value + "; k=zz");
    auto got = http::cookieValue(g, "k");
    FUZZ_CHECK(got && *got == value, "the first well-formed k is the one read");
    return 0;
}
