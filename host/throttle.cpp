/*
 * Tracks, per peer network, the distinct wrong keys seen within a sliding window. The table has a
 * fixed size, is allocated up front and is guarded by one mutex. blocked and wrong both take the
 * lock, find the slot by a linear scan and drop values older than the window before counting.
 */
#include "host/throttle.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

namespace host {

keyThrottle::keyThrottle(settings s) : cfg_(s), table_(s.networks) {}

std::string keyThrottle::networkOf(std::string_view peer) {
    std::string_view host = peer;
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) return {};
        host = host.substr(1, close - 1);
    } else {
        auto colon = host.rfind(':');
        if (colon != std::string_view::npos) host = host.substr(0, colon);
    }
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(std::string(host), ec);
    if (ec) return {};
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    if (a.is_v4()) return a.to_string();
    // IPv6 peers are grouped by their first 64 bits, so "[2001:db8::5]:443" becomes
    // "2001:db8::/64" and every address in that /64 shares one allowance.
    auto b = a.to_v6().to_bytes();
    std::fill(b.begin() + 8, b.end(), 0);
    return boost::asio::ip::address_v6(b).to_string() + "/64";
}

keyThrottle::slot* keyThrottle::find(const std::string& network) {
    for (auto& s : table_)
        if (s.network == network) return &s;
    return nullptr;
}

void keyThrottle::expire(slot& s, clock::time_point now) {
    std::erase_if(s.values, [&](const auto& v) { return now - v.second >= cfg_.window; });
}

bool keyThrottle::blocked(const std::string& network, clock::time_point now) {
    std::lock_guard lock(mu_);
    slot* s = find(network);
    if (!s) return false;
    expire(*s, now);
    return s->values.size() >= cfg_.allowance;
}

void keyThrottle::wrong(const std::string& network, std::string_view value, clock::time_point now) {
    // Only a prefix is kept: a value longer than the key can never match it,
    // so merging such values costs an attacker nothing he could use.
    std::string v(value.substr(0, 32));
    std::lock_guard lock(mu_);
    slot* s = find(network);
    if (!s) {
        // Unused slots keep the zero lastSeen and are taken first; after that the least recently
        // active network is evicted and its count starts over.
        s = &*std::min_element(table_.begin(), table_.end(),
                               [](const slot& a, const slot& b) { return a.lastSeen < b.lastSeen; });
        s->network = network;
        s->values.clear();
    }
    s->lastSeen = now;
    expire(*s, now);
    // A repeated value refreshes lastSeen but is not counted again.
    for (const auto& [seen, t] : s->values)
        if (seen == v) return;
    // Values past the allowance are not stored, so blocked stays true until the oldest one
    // expires.
    if (s->values.size() < cfg_.allowance) s->values.emplace_back(std::move(v), now);
}

}  // namespace host
