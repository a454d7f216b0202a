/*
 * Gives the POSIX answers to the networking questions the portable layer leaves open. Address
 * reuse is always on. The hold and acknowledge switches map onto whichever TCP option the headers
 * define. Interface addresses come from getifaddrs as numeric text.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/net.hpp"

namespace platform {

bool listenerReusesAddress() { return true; }

void holdPartialSegments(std::intptr_t socket, bool on) {
#if defined(TCP_CORK)
    constexpr int option = TCP_CORK;
#elif defined(TCP_NOPUSH)
    constexpr int option = TCP_NOPUSH;
#else
    // With no such option, the negative value makes the if constexpr below skip the call, so the
    // function does nothing.
    constexpr int option = -1;
#endif
    int v = on ? 1 : 0;
    if constexpr (option >= 0) ::setsockopt(static_cast<int>(socket), IPPROTO_TCP, option, &v, sizeof v);
}

void acknowledgeAtOnce(std::intptr_t socket) {
#if defined(TCP_QUICKACK)
    int v = 1;
    ::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_QUICKACK, &v, sizeof v);
#else
    (void)socket;
#endif
}

std::vector<std::string> interfaceAddresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // Entries without an address, and any family other than IPv4 and IPv6, are skipped.
        if (!i->ifa_addr) continue;
        char buf[INET6_ADDRSTRLEN] = {};
        if (i->ifa_addr->sa_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf, sizeof buf);
        } else
            continue;
        out.emplace_back(buf);
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace platform
