#pragma once
// The access gate: who may use the routes behind it, and the page route
// that turns the link's key into a cookie.
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace host {

class keyThrottle;

// Whether the request's peer is a loopback address (127.0.0.0/8, ::1, also
// in IPv4-mapped form). A peer with an IPv6 zone is not.
bool isLocal(const http::request& req);

// A loopback peer is only trusted when the request also names a loopback
// host and, where it carries an Origin, comes from the page's own origin;
// otherwise any web site open in a local browser could use the server.
bool isTrustedLocal(const http::request& req);

// Byte-for-byte comparison that takes the same time wherever the texts differ.
bool sameKey(std::string_view a, std::string_view b);

inline constexpr std::string_view refusal = "Open the full link shown on the computer running Quorvel.";

class gate {
public:
    gate(std::string key, keyThrottle* throttle) : key_(std::move(key)), throttle_(throttle) {}
    // The gated handler: h when the request passes, else 403.
    http::handler auth(http::handler h) const;
    // The handler of "/": serves page to visitors with the key (and sets the
    // cookie), the cookie, or a trusted local peer.
    http::handler page(std::string_view html) const;
    const std::string& key() const { return key_; }

private:
    enum class verdict { pass, passByQueryKey, refuse, throttled };
    verdict judge(const http::request& req) const;
    std::string key_;
    keyThrottle* throttle_;
};

}  // namespace host
