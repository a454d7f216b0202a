/*
 * Builds the server's route table once: "/" gets the gate's page, and every other path is wrapped
 * by the gate's auth. All handlers refer into one heap-allocated state whose address stays fixed.
 * The routes object must outlive the handler it returns.
 */
#include "host/routes.hpp"

#include "transfer/listing.hpp"
#include "transfer/download.hpp"
#include "transfer/upload.hpp"
#include "host/startup.hpp"
#include "web/page.hpp"

#ifndef QUORVEL_KEY_WINDOW_SECONDS
#define QUORVEL_KEY_WINDOW_SECONDS 600
#endif

namespace host {

struct routes::state {
    std::string sharedDir;
    std::string root;  // the folder client paths are confined to
    std::string link;
    transfer::uploadRegistry uploads;
    // Each network may present 20 distinct wrong values per window of QUORVEL_KEY_WINDOW_SECONDS,
    // which is 600 unless defined at build time, with room for 4096 networks.
    keyThrottle throttle{{20, std::chrono::seconds(QUORVEL_KEY_WINDOW_SECONDS), 4096}};
    host::gate gate;
    http::router router;
    state(std::string dir, std::string key, std::string l)
        : sharedDir(std::move(dir)), root(confinementRoot(sharedDir)), link(std::move(l)),
          gate(std::move(key), &throttle) {}
};

routes::routes(std::string sharedDir, std::string accessKey, std::string link)
    : s_(std::make_unique<state>(std::move(sharedDir), std::move(accessKey), std::move(link))) {
    auto& r = s_->router;
    auto& g = s_->gate;
    r.handle("/", g.page(web::page()));
    r.handle("/api/info", g.auth(transfer::info(s_->sharedDir, s_->link)));
    r.handle("/f/", g.auth(transfer::serveFile(s_->root)));
    // The upload handlers hold a raw pointer to the state, which lives as long as this routes
    // object.
    auto* st = s_.get();
    r.handle("/api/start", g.auth([st](http::response& res, http::request& req) {
        return transfer::start(st->uploads, st->root, res, req);
    }));
    r.handle("/api/chunk", g.auth([st](http::response& res, http::request& req) {
        return transfer::chunk(st->uploads, res, req);
    }));
    r.handle("/api/done", g.auth([st](http::response& res, http::request& req) {
        return transfer::done(st->uploads, res, req);
    }));
}

routes::~routes() = default;

http::handler routes::handler() const {
    const http::router* r = &s_->router;
    return [r](http::response& res, http::request& req) { return (*r)(res, req); };
}

}  // namespace host
