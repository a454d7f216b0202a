#pragma once
// Networking facts the portable socket layer does not give.
#include <string>
#include <vector>

namespace platform {

// Whether listeners set SO_REUSEADDR: on POSIX it only allows a quick
// restart; on Windows it would let another program take the port.
bool listenerReusesAddress();

// Unicast addresses of every interface, in the system's order, as text.
std::vector<std::string> interfaceAddresses();

}  // namespace platform
