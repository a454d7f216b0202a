#pragma once
// The route table: every path the server answers and the gate in front of it.
#include <memory>
#include <string>

#include "host/gate.hpp"
#include "host/throttle.hpp"
#include "http/router.hpp"

namespace host {

class routes {
public:
    routes(std::string sharedDir, std::string accessKey, std::string link);
    ~routes();
    // The server's request handler.
    http::handler handler() const;

private:
    struct state;
    std::unique_ptr<state> s_;
};

}  // namespace host
