#pragma once
// Limits how many different wrong keys one peer network may present, so the
// 8-digit key cannot be guessed online. Memory is bounded: a fixed table of
// networks whose least recently active entry makes room for a new one.
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace host {

class keyThrottle {
public:
    using clock = std::chrono::steady_clock;
    struct settings {
        std::size_t allowance = 20;            // distinct wrong values per window
        std::chrono::seconds window{600};      // sliding
        std::size_t networks = 4096;           // table size
    };
    explicit keyThrottle(settings s);
    // The network of a peer in host:port form: an IPv4 address, or an IPv6 /64.
    // Empty when the peer does not parse.
    static std::string networkOf(std::string_view peer);
    // True when the network has used up its allowance.
    bool blocked(const std::string& network, clock::time_point now = clock::now());
    // Counts a wrong value once per window, however often it comes again.
    void wrong(const std::string& network, std::string_view value, clock::time_point now = clock::now());

private:
    struct slot {
        std::string network;
        clock::time_point lastSeen{};
        std::vector<std::pair<std::string, clock::time_point>> values;  // distinct, with first-seen time
    };
    slot* find(const std::string& network);
    void expire(slot& s, clock::time_point now);
    settings cfg_;
    std::vector<slot> table_;
    std::mutex mu_;
};

}  // namespace host
