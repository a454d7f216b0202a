#pragma once
// The media type a download is labelled with: by the file name's extension
// through a table built once per process, else by the file's first bytes.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/mediatypes.hpp"

namespace transfer {

// At most this many leading bytes decide the type by content.
constexpr std::size_t sniffLength = 512;

// Type of the file name's extension (from its last "."), or none. Looks the
// extension up as written, then lower-cased.
std::optional<std::string> typeByExtension(std::string_view fileName);

// Type of a file's first bytes; always gives one.
std::string typeByContent(std::string_view head);

// Extension to type: the built-in rows, then the registered ones over them.
class typeTable {
public:
    explicit typeTable(const std::vector<platform::registeredType>& registered);
    std::optional<std::string> lookup(std::string_view ext) const;
    // lookup of the extension of a file name (from its last ".").
    std::optional<std::string> byName(std::string_view fileName) const;

private:
    void add(const std::string& ext, const std::string& type);
    std::unordered_map<std::string, std::string> exact_;
    std::unordered_map<std::string, std::string> lower_;
};

// A parsed media type: lower-cased type and subtype, parameters by
// lower-cased name in ascending order.
struct mediaType {
    std::string type;
    std::string subtype;
    std::vector<std::pair<std::string, std::string>> params;
};
// None when s is not "type/subtype" followed by well-formed parameters.
std::optional<mediaType> parseMediaType(std::string_view s);
// "type/subtype; name=value; ...", values quoted where they are not tokens.
std::string formatMediaType(const mediaType& m);

}  // namespace transfer
