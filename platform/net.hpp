#pragma once
// Networking facts the portable socket layer does not give.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Whether listeners set SO_REUSEADDR: on POSIX it only allows a quick
// restart; on Windows it would let another program take the port.
bool listenerReusesAddress();

// While on, a connection sends only full-sized segments, so a header and
// the file bytes streamed behind it leave in as few packets as possible;
// turning it off sends what is held at once. Does nothing where the system
// has no such switch.
void holdPartialSegments(std::intptr_t socket, bool on);

// Acknowledges what arrives next at once. A connection that has just
// answered a request may be taken for an interactive one, whose
// acknowledgements the system holds back to send with the next answer; a
// client streaming a large body to it can then stall on a full send buffer.
// Does nothing where the system has no such switch.
void acknowledgeAtOnce(std::intptr_t socket);

// Unicast addresses of every interface, in the system's order, as text.
std::vector<std::string> interfaceAddresses();

}  // namespace platform
