/*
 * Helpers run once at start-up. They pick and normalise the shared folder, draw the access key,
 * find the address other devices can reach and compose the banner. lanIP tries the system's route
 * first and falls back to firstPrivateIPv4 over the interface list. fatal ends the program after
 * the user has read the error.
 */
#include "host/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "platform/net.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace host {

void fatal(std::string_view text) {
    std::string line = "Error: " + std::string(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::fputs("Press Enter to exit.\n", stdout);
    std::fflush(stdout);
    // Waiting keeps a console window that closes on exit open until the message has been read.
    platform::waitForEnter();
    std::exit(1);
}

std::string chooseSharedDir(int argc, char** argv) {
    std::string home = platform::homeFolder().value_or(std::string{});
    std::string fallback = platform::nativepath::join({home, "Downloads", "Fenlo"});
    if (argc < 2) return fallback;
    return argv[1];
}

std::string confinementRoot(const std::string& sharedDir) {
    // The bytes are taken as UTF-8 through u8string, so non-ASCII folder names reach the path
    // unchanged. On failure the cleaned input is used, possibly still relative.
    std::u8string typed(sharedDir.begin(), sharedDir.end());
    std::error_code ec;
    auto abs = std::filesystem::absolute(std::filesystem::path(typed), ec);
    if (ec) return platform::nativepath::clean(sharedDir);
    auto text = abs.u8string();
    return platform::nativepath::clean(std::string(text.begin(), text.end()));
}

std::string drawKey() { return platform::randomHex(4); }

std::string firstPrivateIPv4(const std::vector<std::string>& addresses) {
    for (const auto& text : addresses) {
        boost::system::error_code ec;
        auto a = boost::asio::ip::make_address(text, ec);
        if (ec) continue;
        if (a.is_v6()) {
            // Native IPv6 addresses are skipped; only IPv4-mapped ones are unwrapped and tested.
            if (!a.to_v6().is_v4_mapped()) continue;
            a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
        }
        auto b = a.to_v4().to_bytes();
        // Masking the second byte with 0xF0 and requiring 16 covers 172.16 to 172.31. For example,
        // 172.20.x.x gives 0x14 & 0xF0 = 0x10 and passes, while 172.32.x.x gives 0x20 and fails.
        if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168))
            return a.to_v4().to_string();
    }
    return {};
}

std::string lanIP() {
    // Connecting a UDP socket sends nothing; it only makes the system pick the
    // route and the local address. The target is a documentation address
    // (TEST-NET-1), routed like any outside host and never anyone's.
    boost::asio::io_context ioc;
    boost::asio::ip::udp::socket s(ioc);
    boost::system::error_code ec;
    s.open(boost::asio::ip::udp::v4(), ec);
    if (!ec) s.connect({boost::asio::ip::make_address_v4("192.0.2.1"), 80}, ec);
    if (!ec) {
        auto local = s.local_endpoint(ec);
        // The routed local address is returned as it is, without the private-range test applied to
        // the interface fallback.
        if (!ec) return local.address().to_string();
    }
    std::string a = firstPrivateIPv4(platform::interfaceAddresses());
    return a.empty() ? "localhost" : a;
}

std::string banner(std::string_view link, std::string_view sharedDir) {
    std::string b = "Quorvel is running. Keep this window open.\n\n  On the other device (same Wi-Fi), open:\n  ";
    b += link;
    b += "\n\n  Files are saved to / shared from: ";
    b += sharedDir;
    b += "\n  Press Ctrl+C to stop.\n";
    return b;
}

}  // namespace host
