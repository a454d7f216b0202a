#pragma once
// Receiving files: a start names the file and its size and gets an id, chunk
// requests carry runs of bytes with their offsets, a finish gives the file
// its final name.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>

#include "transfer/partsuffix.hpp"
#include "http/message.hpp"
#include "platform/files.hpp"
#include "platform/splice.hpp"

namespace transfer {


// One pending upload. f and final never change after start made it; the
// rest keeps every write off a part file that a finish has closed, whose
// descriptor number the system may already have handed to another file.
class upload {
public:
    upload(platform::file partFile, std::string finalName, std::string wantedName, std::string partIdentity)
        : f(std::move(partFile)),
          final(std::move(finalName)),
          wanted(std::move(wantedName)),
          partId(std::move(partIdentity)) {}

    platform::file f;          // the part file, open for reading and writing
    const std::string final;   // the free final name, without the suffix
    const std::string wanted;  // the path the client asked for
    const std::string partId;  // the part file's identity, held in the registry

    // One positional write, refused once close has begun.
    platform::result<void> writeAt(const char* buf, std::size_t n, std::int64_t off);
    // The same for the bytes a splice buffer holds.
    platform::result<void> writeFrom(platform::spliceBuffer& b, std::int64_t off);
    // Refuses later writes, waits for those under way, closes the part file.
    platform::result<void> close();

private:
    // Writes to the part file go one at a time. The system orders them
    // anyway, but a writer that waits for the file's lock in the kernel can
    // spin there (tmpfs does), burning a core; here it sleeps, behind at most
    // one write of each other thread.
    std::mutex turn_;
    std::mutex m_;
    std::condition_variable idle_;
    int writing_ = 0;
    bool closed_ = false;
};

// The pending uploads by id, and the final names that they (and finishes
// still renaming) hold, so that no two uploads pick the same name. Two
// names can still lead to one file (letter case where the system ignores
// it, a link to a folder), so the part files are held by identity too.
struct uploadRegistry {
    std::mutex uploadsMu;  // held for single map operations only
    std::unordered_map<std::string, std::shared_ptr<upload>> uploads;
    std::unordered_set<std::string> held;
    std::unordered_set<std::string> heldParts;
};

// The registered upload for the request's "id" query value, if any.
std::shared_ptr<upload> getUpload(uploadRegistry& reg, const http::request& req);

// "/api/start": decodes the start request, picks a free final name, creates
// the part file at the declared size and answers {"id"}.
boost::asio::awaitable<void> start(uploadRegistry& reg, const std::string& sharedDir, http::response& res,
                                   http::request& req);
// "/api/chunk": writes the body at "off" and answers 204.
boost::asio::awaitable<void> chunk(uploadRegistry& reg, http::response& res, http::request& req);
// "/api/done": closes the part file, renames it and answers {"saved"}.
boost::asio::awaitable<void> done(uploadRegistry& reg, http::response& res, http::request& req);

// Decimal with an optional sign, within int64; nothing else.
std::optional<std::int64_t> parseOffset(std::string_view s);
// From the last "." of the last element, the dot included; "" when none.
std::string extensionOf(std::string_view path);
// The n-th candidate for a wanted name: itself for 0, else "stem (n)ext".
std::string candidateName(std::string_view wanted, std::uint64_t n);
// The first candidate that does not exist and no pending upload holds; it is
// held in reg until release. Fails with the existence check's text when that
// check cannot tell.
platform::result<std::string> freeName(uploadRegistry& reg, const std::string& wanted);
void release(uploadRegistry& reg, const std::string& name);
// Lets go of a part file held by its identity.
void releasePart(uploadRegistry& reg, const std::string& partId);
// 16 lowercase hex digits from 8 secure random bytes.
std::string newUploadId();

}  // namespace transfer
