// The JSON answer form: any text comes out as a JSON string that a separate
// decoder reads back as the same text, with U+FFFD for each byte that is not
// well-formed UTF-8, and with nothing a browser could take for markup.
#include <boost/json/parse.hpp>

#include "check.hpp"
#include "http/reply.hpp"
#include "utf8_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view in = asText(data, size);
    std::string want;
    for (std::size_t i = 0; i < in.size();) {
        std::size_t n = wellFormedAt(in, i);
        if (n) {
            want.append(in.substr(i, n));
            i += n;
        } else {
            want += "\xEF\xBF\xBD";
            ++i;
        }
    }

    std::string out;
    http::appendJSON(out, http::jsonMap{{"path", std::string(in)}, {"size", static_cast<std::int64_t>(size)}});
    for (unsigned char c : out) FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&', "no control byte or markup");
    FUZZ_CHECK(out.find("\xE2\x80\xA8") == std::string::npos && out.find("\xE2\x80\xA9") == std::string::npos,
               "no raw line or paragraph separator");
    FUZZ_CHECK(wellFormed(out), "the answer is well-formed UTF-8");
    boost::system::error_code ec;
    auto v = boost::json::parse(out, ec);
    FUZZ_CHECK(!ec && v.is_object(), "the answer is a JSON object");
    const auto& o = v.as_object();
    FUZZ_CHECK(o.size() == 2 && o.contains("path") && o.at("path").is_string(), "the members come through");
    auto path = o.at("path").as_string();
    FUZZ_CHECK(std::string_view(path.data(), path.size()) == want, "the text reads back, bad bytes as U+FFFD");
    FUZZ_CHECK(o.at("size").is_int64() && o.at("size").as_int64() == static_cast<std::int64_t>(size),
               "integers read back");
    FUZZ_CHECK(out.starts_with("{\"path\":"), "members in byte order of their keys");
    return 0;
}
