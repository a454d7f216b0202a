// The wrong-key throttle driven by any sequence of wrong keys, checked
// against a plain record of what each network presented.
#include <map>
#include <set>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "check.hpp"
#include "host/throttle.hpp"

namespace {

using clock_t_ = host::keyThrottle::clock;

void checkNetworkOf(std::string_view text) {
    std::string n = host::keyThrottle::networkOf(text);
    if (n.empty()) return;
    boost::system::error_code ec;
    if (n.ends_with("/64")) {
        auto a = boost::asio::ip::make_address_v6(n.substr(0, n.size() - 3), ec);
        FUZZ_CHECK(!ec, "an IPv6 network is an address and /64");
        auto b = a.to_bytes();
        for (int i = 8; i < 16; ++i) FUZZ_CHECK(b[i] == 0, "an IPv6 network keeps only its first 64 bits");
    } else {
        boost::asio::ip::make_address_v4(n, ec);
        FUZZ_CHECK(!ec, "an IPv4 network is the address itself");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    checkNetworkOf(asText(data, size));

    // Operations, 3 bytes each: network (one of 8), value, time step.
    constexpr std::size_t allowance = 4;
    constexpr auto window = std::chrono::seconds(100);
    host::keyThrottle t({allowance, window, 4});
    std::map<int, std::vector<std::pair<std::string, clock_t_::time_point>>> seen;
    auto now = clock_t_::time_point{} + std::chrono::hours(1);
    int fresh = 0;
    for (std::size_t i = 0; i + 3 <= size; i += 3) {
        int net = data[i] & 7;
        std::string network = "10.0.0." + std::to_string(net);
        now += std::chrono::seconds(data[i + 2] & 63);
        if (data[i] & 8) {
            // A burst of values never seen before fills the allowance at once.
            for (std::size_t k = 0; k < allowance; ++k) {
                std::string v = "fresh" + std::to_string(fresh++);
                t.wrong(network, v, now);
                seen[net].emplace_back(v, now);
            }
            FUZZ_CHECK(t.blocked(network, now), "a burst of distinct wrong keys blocks at once");
            continue;
        }
        std::string value(1, static_cast<char>(data[i + 1] & 15));
        if (data[i + 1] & 16) value.append(40, 'x');  // longer than what is kept
        t.wrong(network, value, now);
        seen[net].emplace_back(value.substr(0, 32), now);
        // Fewer distinct values within the window than the allowance never block.
        for (const auto& [n, list] : seen) {
            std::set<std::string> recent;
            for (const auto& [v, at] : list)
                if (now - at < window) recent.insert(v);
            if (recent.size() < allowance)
                FUZZ_CHECK(!t.blocked("10.0.0." + std::to_string(n), now), "under the allowance, never blocked");
        }
    }
    return 0;
}
