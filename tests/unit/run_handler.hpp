/*
 * Test helpers. makeRequest fills a request from a method, path and query. runHandler runs the
 * handler coroutine on a fresh io_context until no work is left and returns what it wrote.
 */
#pragma once
// Runs a handler to completion on a private io_context.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/message.hpp"

inline http::response runHandler(const http::handler& h, http::request& req) {
    boost::asio::io_context ioc;
    http::response res;
    boost::asio::co_spawn(ioc, h(res, req), boost::asio::detached);
    ioc.run();
    return res;
}

inline http::request makeRequest(std::string method, std::string rawPath, std::string rawQuery = "",
                                 std::string peer = "192.168.1.7:51234") {
    http::request r;
    r.method = std::move(method);
    r.rawPath = std::move(rawPath);
    r.path = r.rawPath;
    r.rawQuery = std::move(rawQuery);
    r.hasQuery = !r.rawQuery.empty();
    // "?" is added only for a non-empty query.
    r.target = r.rawPath + (r.hasQuery ? "?" + r.rawQuery : "");
    r.peer = std::move(peer);
    return r;
}
