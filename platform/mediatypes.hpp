#pragma once
// The media types that the operating system registers for file extensions.
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct registeredType {
    std::string ext;   // with its leading ".", as the system spells it
    std::string type;  // as the system records it, unchecked
};

// Read from the system each time it is called; callers keep the result.
// Here /etc/mime.types when present; on Windows the "Content Type" values of
// the extension keys under HKEY_CLASSES_ROOT. Nothing when none can be read.
std::vector<registeredType> registeredMediaTypes();

// Rows of a mime.types file: "type ext ext ...", "#" starting a comment.
std::vector<registeredType> parseMimeTypes(std::string_view text);

}  // namespace platform
