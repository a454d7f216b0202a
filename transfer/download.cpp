#include "transfer/download.hpp"

#include <memory>

#include "http/content.hpp"
#include "http/reply.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "transfer/mediatypes.hpp"
#include "transfer/safepath.hpp"

namespace transfer {

std::string urlEscape(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() * 3);
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
        if (keep) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

namespace {

void notFound(http::response& res) { http::error(res, "404 page not found", 404); }

void serve(const std::string& root, http::response& res, const http::request& req) {
    std::string_view clientPath = req.path;
    if (clientPath.size() >= 3 && clientPath.starts_with("/f/")) clientPath.remove_prefix(3);

    auto target = safePath(root, clientPath);
    if (!target.ok) return notFound(res);

    auto opened = platform::file::openRead(target.path);
    if (!opened) return notFound(res);
    auto f = std::make_shared<platform::file>(std::move(*opened));

    auto info = f->info();
    if (!info) return http::error(res, info.error(), 500);
    // Folders are never offered for download; the listing names files only.
    if (info->isDir) return notFound(res);

    std::string name = platform::nativepath::base(target.path);
    res.headers.set("Content-Disposition", "attachment; filename*=UTF-8''" + urlEscape(name));

    http::content c;
    c.file = std::move(f);
    c.name = std::move(name);
    if (info->hasTime) c.mtime = info->mtime;
    // A file that reports a length is a plain file whose end lies there; the
    // two moves that would find that end again cost a small download an eighth
    // of its time. Files that report none (empty ones, or those of /proc) are
    // still measured by moving.
    if (info->size > 0) c.knownSize = info->size;
    c.typeByName = [](std::string_view n) { return typeByExtension(n); };
    c.typeByContent = [](std::string_view head) { return typeByContent(head); };
    c.sniffBytes = sniffLength;
    http::serveContent(res, req, c);
}

}  // namespace

http::handler serveFile(std::string root) {
    return [root = std::move(root)](http::response& res, http::request& req) -> boost::asio::awaitable<void> {
        serve(root, res, req);
        co_return;
    };
}

}  // namespace transfer
