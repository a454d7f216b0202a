// The start request's body, however it arrives in pieces, and the other
// texts an upload reads from the client: "off" and the names it derives.
#include <charconv>
#include <vector>

#include "check.hpp"
#include "http/reply.hpp"
#include "transfer/startrequest.hpp"
#include "transfer/upload.hpp"
#include "utf8_check.hpp"

namespace {

struct outcome {
    bool ok = false;
    transfer::startRequest value;
};

outcome inPieces(std::string_view body, std::size_t piece) {
    transfer::startDecoder d;
    bool settled = false;
    for (std::size_t i = 0; i < body.size() && !settled; i += piece) settled = d.feed(body.substr(i, piece));
    if (!settled) d.finish();
    outcome o;
    o.ok = d.ok();
    if (o.ok) o.value = d.value();
    return o;
}

// An independent reading of "off": optional sign, digits, within int64.
std::optional<std::int64_t> offsetOracle(std::string_view s) {
    std::string_view digits = s;
    bool plus = !s.empty() && s[0] == '+';
    if (plus) digits.remove_prefix(1);
    if (digits.empty() || (plus && digits[0] == '-')) return std::nullopt;
    std::int64_t v = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (err != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (digits[0] == '-' && digits.size() == 1) return std::nullopt;
    return v;
}

std::string_view folderOf(std::string_view p) {
    auto slash = p.find_last_of("/\\");
    return slash == std::string_view::npos ? std::string_view{} : p.substr(0, slash + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size < 1) return 0;
    std::string_view body = asText(data + 1, size - 1);

    auto whole = transfer::decodeStart(body);
    for (std::size_t piece : {std::size_t{1}, std::size_t{1} + data[0] % 64}) {
        outcome o = inPieces(body, piece);
        FUZZ_CHECK(o.ok == whole.has_value(), "the verdict does not depend on the pieces");
        if (o.ok) FUZZ_CHECK(o.value.Path == whole->Path && o.value.Size == whole->Size, "nor the value");
    }
    if (whole && wellFormed(whole->Path)) {
        // What the page would send for this file decodes to the same record.
        std::string again;
        http::appendJSON(again, http::jsonRecord{{"path", whole->Path}, {"size", whole->Size}});
        auto back = transfer::decodeStart(again);
        FUZZ_CHECK(back && back->Path == whole->Path && back->Size == whole->Size, "a start request round-trips");
    }

    auto off = transfer::parseOffset(body);
    FUZZ_CHECK(off == offsetOracle(body), "\"off\" is a signed decimal within int64, nothing else");

    std::string ext = transfer::extensionOf(body);
    FUZZ_CHECK(body.ends_with(ext), "the extension ends the name");
    if (!ext.empty())
        FUZZ_CHECK(ext[0] == '.' && ext.find_first_of("./\\", 1) == std::string::npos,
                   "the extension is the last dot on of the last element");
    for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{data[0]} + 2}) {
        std::string cand = transfer::candidateName(body, n);
        // A free name is looked for in the folder asked for, never elsewhere.
        FUZZ_CHECK(folderOf(cand) == folderOf(body), "a candidate stays in the wanted folder");
        FUZZ_CHECK(n == 0 ? cand == body : cand != body, "numbered candidates differ from the name");
        FUZZ_CHECK(cand.ends_with(ext), "a candidate keeps the extension");
    }
    return 0;
}
