#include <fstream>
#include <sstream>

#include "platform/mediatypes.hpp"

namespace platform {

std::vector<registeredType> registeredMediaTypes() {
    // Debian's media-types package keeps the system's list here.
    std::ifstream in("/etc/mime.types", std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return parseMimeTypes(text.str());
}

}  // namespace platform
