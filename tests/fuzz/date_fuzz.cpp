// HTTP dates: any text parses or not without fault, and every date the
// server writes reads back as the same instant.
#include <cstring>

#include "check.hpp"
#include "http/date.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view in = asText(data, size);
    if (auto t = http::parseHttpDate(in)) {
        std::string back = http::httpDate(*t);
        FUZZ_CHECK(back.size() == 29, "a parsed date writes back as IMF-fixdate");
        FUZZ_CHECK(http::parseHttpDate(back) == t, "a parsed date round-trips");
        // IMF-fixdate differs from what was read at most in the weekday.
        if (in.size() == 29 && in.ends_with(" GMT") && in[3] == ',')
            FUZZ_CHECK(back.substr(3) == in.substr(3), "IMF-fixdate is written as it was read");
    }
    if (size >= 8) {
        std::int64_t t;
        std::memcpy(&t, data, 8);
        std::string s = http::httpDate(t);  // must not fault for any instant
        // Years 0000 to 9999 fit the four digits of the form.
        constexpr std::int64_t first = -62167219200, last = 253402300799;
        if (t >= first && t <= last) FUZZ_CHECK(http::parseHttpDate(s) == t, "a written date reads back");
    }
    return 0;
}
