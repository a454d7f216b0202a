#include "transfer/startrequest.hpp"

#include <boost/json/basic_parser_impl.hpp>

namespace transfer {
namespace json = boost::json;

namespace {

enum class member { none, path, size, other };

// Matches a member name to "path" or "size" without regard to case. Besides
// ASCII, U+017F (long s) folds to "s" under Unicode case folding, so "ſize"
// names the size as well.
member memberOf(std::string_view key) {
    if (key.size() > 5) return member::other;
    std::string folded;
    for (std::size_t i = 0; i < key.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(key[i]);
        if (c == 0xC5 && i + 1 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0xBF) {
            folded.push_back('s');
            ++i;
        } else if (c >= 'A' && c <= 'Z') {
            folded.push_back(static_cast<char>(c - 'A' + 'a'));
        } else {
            folded.push_back(static_cast<char>(c));
        }
    }
    if (folded == "path") return member::path;
    if (folded == "size") return member::size;
    return member::other;
}

// Parser events straight into the record; no document tree is built.
struct handler {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    startRequest out;
    bool wrong = false;  // a value of the wrong kind was seen
    std::size_t depth = 0;
    member current = member::none;  // the member whose value comes next (depth 1)
    std::string text;               // a key or string arriving in parts

    // The kind of value is checked where it starts; false stops the parser.
    bool refuse(json::error_code& ec) {
        wrong = true;
        ec = json::error::syntax;  // any code: the parse stops and wrong says why
        return false;
    }
    bool topMember() const { return depth == 1; }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    bool on_array_begin(json::error_code& ec) {
        if (depth == 0 || (topMember() && current != member::other)) return refuse(ec);
        ++depth;
        return true;
    }
    bool on_array_end(std::size_t, json::error_code&) {
        --depth;
        return true;
    }
    bool on_object_begin(json::error_code& ec) {
        if (topMember() && current != member::other) return refuse(ec);
        ++depth;
        return true;
    }
    bool on_object_end(std::size_t, json::error_code&) {
        --depth;
        return true;
    }

    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        if (topMember()) text.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        if (topMember()) {
            text.append(s.data(), s.size());
            current = memberOf(text);
            text.clear();
        }
        return true;
    }

    bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) {
        if (depth == 0) return refuse(ec);
        if (topMember()) {
            if (current == member::size) return refuse(ec);
            if (current == member::path) text.append(s.data(), s.size());
        }
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
        if (depth == 0) return refuse(ec);
        if (topMember()) {
            if (current == member::size) return refuse(ec);
            if (current == member::path) {
                text.append(s.data(), s.size());
                out.Path = std::move(text);
                text.clear();
            }
        }
        return true;
    }

    // A number for the size must be an integer within int64; the parser
    // reports larger integers as uint64 and any fraction or exponent as double.
    bool number(json::error_code& ec, std::optional<std::int64_t> v) {
        if (depth == 0) return refuse(ec);
        if (topMember()) {
            if (current == member::path) return refuse(ec);
            if (current == member::size) {
                if (!v) return refuse(ec);
                out.Size = *v;
            }
        }
        return true;
    }
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t i, json::string_view, json::error_code& ec) { return number(ec, i); }
    bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) { return number(ec, std::nullopt); }
    bool on_double(double, json::string_view, json::error_code& ec) { return number(ec, std::nullopt); }

    bool on_bool(bool, json::error_code& ec) {
        if (depth == 0 || (topMember() && current != member::other)) return refuse(ec);
        return true;
    }
    // null counts as an object without members, and leaves a field empty or zero.
    bool on_null(json::error_code&) {
        if (topMember()) {
            if (current == member::path) out.Path.clear();
            if (current == member::size) out.Size = 0;
        }
        return true;
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }
};

json::parse_options options() {
    json::parse_options o;
    o.max_depth = 10000;  // deep ignored members are still well-formed JSON
    return o;
}

}  // namespace

struct startDecoder::impl {
    json::basic_parser<handler> parser{options()};
    bool settled = false;
    bool good = false;

    void settle(const json::error_code& ec) {
        settled = true;
        good = !ec && !parser.handler().wrong;
    }
};

startDecoder::startDecoder() : p_(std::make_unique<impl>()) {}
startDecoder::~startDecoder() = default;

bool startDecoder::feed(std::string_view piece) {
    if (p_->settled) return true;
    if (piece.empty()) return false;
    json::error_code ec;
    p_->parser.write_some(true, piece.data(), piece.size(), ec);
    if (ec || p_->parser.done()) p_->settle(ec);
    return p_->settled;
}

void startDecoder::finish() {
    if (p_->settled) return;
    json::error_code ec;
    p_->parser.write_some(false, nullptr, 0, ec);
    if (!ec && !p_->parser.done()) ec = json::error::incomplete;
    p_->settle(ec);
}

bool startDecoder::ok() const { return p_->settled && p_->good; }
const startRequest& startDecoder::value() const { return p_->parser.handler().out; }

std::optional<startRequest> decodeStart(std::string_view body) {
    startDecoder d;
    if (!d.feed(body)) d.finish();
    if (!d.ok()) return std::nullopt;
    return d.value();
}

}  // namespace transfer
