#pragma once
// The request parser the connection uses: header fields go straight into the
// request, never through Beast's own field container (which cannot hold a
// field longer than 64 KiB); body bytes go into a buffer the reader names.
#include <cstddef>
#include <cstdint>

#include <boost/beast/http/basic_parser.hpp>

#include "http/message.hpp"

namespace http {

class requestParser : public boost::beast::http::basic_parser<true> {
public:
    explicit requestParser(request& r);
    // Where the next body bytes go, and how many fit.
    void setTarget(char* p, std::size_t cap);
    std::size_t got() const { return got_; }

private:
    using sv = boost::beast::string_view;
    using ec_t = boost::system::error_code;
    void on_request_impl(boost::beast::http::verb, sv method, sv target, int version, ec_t&) override;
    void on_response_impl(int, sv, int, ec_t&) override {}
    void on_field_impl(boost::beast::http::field, sv name, sv value, ec_t&) override;
    void on_header_impl(ec_t&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, ec_t&) override {}
    std::size_t on_body_impl(sv body, ec_t&) override { return take(body); }
    void on_chunk_header_impl(std::uint64_t, sv, ec_t&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, sv body, ec_t&) override { return take(body); }
    void on_finish_impl(ec_t&) override {}
    std::size_t take(sv body);

    request& req_;
    char* dst_ = nullptr;
    std::size_t cap_ = 0;
    std::size_t got_ = 0;
};

// Splits the request-target into its encoded path and query; false when the
// target is not a form a server takes or its path holds a malformed escape.
bool splitTarget(request& r);

}  // namespace http
