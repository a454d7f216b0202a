#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "platform/net.hpp"

namespace platform {

// SO_REUSEADDR on Windows lets a second socket bind the same port and take
// over its connections.
bool listenerReusesAddress() { return false; }

// Windows sockets have no such switch.
void holdPartialSegments(std::intptr_t, bool) {}

void acknowledgeAtOnce(std::intptr_t) {}

std::vector<std::string> interfaceAddresses() {
    std::vector<std::string> out;
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER |
                        GAA_FLAG_SKIP_FRIENDLY_NAME;
    // The list can grow between the size query and the call; a few rounds settle it.
    std::vector<unsigned char> buf(16 * 1024);
    ULONG size = static_cast<ULONG>(buf.size());
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int round = 0; round < 4 && rc == ERROR_BUFFER_OVERFLOW; ++round) {
        if (size > buf.size()) buf.resize(size);
        size = static_cast<ULONG>(buf.size());
        rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    if (rc != NO_ERROR) return out;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            if (!sa) continue;
            if (sa->sa_family == AF_INET) {
                boost::asio::ip::address_v4::bytes_type b;
                std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, b.size());
                out.push_back(boost::asio::ip::address_v4(b).to_string());
            } else if (sa->sa_family == AF_INET6) {
                boost::asio::ip::address_v6::bytes_type b;
                std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, b.size());
                out.push_back(boost::asio::ip::address_v6(b).to_string());
            }
        }
    }
    return out;
}

}  // namespace platform
