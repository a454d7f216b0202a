#pragma once
// The folder listing and the info answer that carries it.
#include <cstdint>
#include <string>
#include <vector>

#include "http/message.hpp"

namespace transfer {

// One listed file: its client path below the shared folder ("/" between
// elements) and its size in bytes.
struct entry {
    std::string Path;
    std::int64_t Size = 0;
};

// Every file below root, depth first, each folder's names in byte order.
// Links are listed as files and never entered; part files and names that
// begin with "." are left out. Problems met on the way only leave entries out.
std::vector<entry> list(const std::string& root);

// The info answer's JSON text (members "dir", "files", "host", "link"),
// without the final line feed.
std::string infoJSON(const std::string& dir, const std::vector<entry>& files, const std::string& host,
                     const std::string& link);

// The handler of "/api/info": any method, body and query ignored, always 200.
http::handler info(std::string root, std::string link);

}  // namespace transfer
