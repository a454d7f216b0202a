#include "transfer/upload.hpp"

#include <algorithm>
#include <vector>

#include "http/query.hpp"
#include "http/reply.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "transfer/safepath.hpp"
#include "transfer/startrequest.hpp"

namespace transfer {

namespace {

constexpr std::size_t copyBufferSize = 1 << 20;  // one positional write per filled buffer

void badRequest(http::response& res) { http::error(res, "bad request", 400); }

// Reads the rest of a body whose bytes can no longer be used: a client sends
// the whole body before it reads the answer, and a connection closed on
// unread bytes is reset, which would lose the answer's text.
boost::asio::awaitable<void> discardRest(http::request& req, char* buf, std::size_t n) {
    if (!req.body) co_return;
    for (;;) {
        auto r = co_await req.body->read(buf, n);
        if (!r.error.empty() || r.n == 0) co_return;
    }
}

}  // namespace

// Runs one write to the part file unless close has begun, and lets close
// know when the last write under way is over.
template <class Write>
platform::result<void> guardedWrite(const platform::file& f, std::mutex& m, std::condition_variable& idle,
                                    int& writing, const bool& closed, Write write) {
    {
        std::lock_guard lk(m);
        if (closed) return platform::fsFailure("write", f.path(), "file already closed");
        ++writing;
    }
    auto r = write();
    {
        std::lock_guard lk(m);
        if (--writing == 0 && closed) idle.notify_all();
    }
    return r;
}

platform::result<void> upload::writeAt(const char* buf, std::size_t n, std::int64_t off) {
    return guardedWrite(f, m_, idle_, writing_, closed_, [&] {
        std::lock_guard turn(turn_);
        return f.writeAt(buf, n, off);
    });
}

platform::result<void> upload::writeFrom(platform::spliceBuffer& b, std::int64_t off) {
    return guardedWrite(f, m_, idle_, writing_, closed_, [&] {
        std::lock_guard turn(turn_);
        return b.drainTo(f, off);
    });
}

platform::result<void> upload::close() {
    {
        std::unique_lock lk(m_);
        if (closed_) return platform::fsFailure("close", f.path(), "file already closed");
        closed_ = true;
        // Each write under way is one positional write of at most 1 MiB.
        idle_.wait(lk, [this] { return writing_ == 0; });
    }
    return f.close();
}

std::shared_ptr<upload> getUpload(uploadRegistry& reg, const http::request& req) {
    std::lock_guard lk(reg.uploadsMu);
    auto it = reg.uploads.find(http::queryValue(req.rawQuery, "id"));
    if (it == reg.uploads.end()) return nullptr;
    return it->second;
}

std::optional<std::int64_t> parseOffset(std::string_view s) {
    std::size_t i = 0;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        i = 1;
    }
    if (i == s.size()) return std::nullopt;
    const std::uint64_t limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
    std::uint64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(s[i] - '0');
        if (v > (limit - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    if (negative) return v == 9223372036854775808ull ? INT64_MIN : -static_cast<std::int64_t>(v);
    return static_cast<std::int64_t>(v);
}

std::string extensionOf(std::string_view path) {
    for (std::size_t i = path.size(); i-- > 0;) {
        if (path[i] == '/' || path[i] == '\\') return {};
        if (path[i] == '.') return std::string(path.substr(i));
    }
    return {};
}

std::string candidateName(std::string_view wanted, std::uint64_t n) {
    if (n == 0) return std::string(wanted);
    std::string ext = extensionOf(wanted);
    std::string out(wanted.substr(0, wanted.size() - ext.size()));
    out += " (";
    out += std::to_string(n);
    out += ")";
    out += ext;
    return out;
}

platform::result<std::string> freeName(uploadRegistry& reg, const std::string& wanted) {
    for (std::uint64_t n = 0;; ++n) {
        std::string candidate = candidateName(wanted, n);
        bool taken;
        {
            std::lock_guard lk(reg.uploadsMu);
            taken = !reg.held.insert(candidate).second;
        }
        if (taken) continue;
        // Held before it is checked: a finish renames onto a name before it
        // lets go of it, so the check sees that file.
        std::string err;
        auto e = platform::checkExists(candidate, err);
        if (e == platform::existence::missing) return candidate;
        release(reg, candidate);
        // Every later candidate would fail the same way.
        if (e == platform::existence::unknown) return platform::failure{err};
    }
}

void release(uploadRegistry& reg, const std::string& name) {
    std::lock_guard lk(reg.uploadsMu);
    reg.held.erase(name);
}

void releasePart(uploadRegistry& reg, const std::string& partId) {
    std::lock_guard lk(reg.uploadsMu);
    reg.heldParts.erase(partId);
}

std::string newUploadId() { return platform::randomHex(8); }

boost::asio::awaitable<void> start(uploadRegistry& reg, const std::string& sharedDir, http::response& res,
                                   http::request& req) {
    startDecoder decoder;
    if (req.method != "POST") {
        badRequest(res);
        co_return;
    }
    std::vector<char> buf(16384);
    for (;;) {
        http::bodyReader::chunk r;
        if (req.body) r = co_await req.body->read(buf.data(), buf.size());
        // A body that breaks off leaves the value cut short.
        if (r.n == 0) {
            decoder.finish();
            break;
        }
        if (decoder.feed(std::string_view(buf.data(), r.n))) break;
    }
    if (!decoder.ok() || decoder.value().Size < 0) {
        badRequest(res);
        co_return;
    }
    const startRequest& sr = decoder.value();

    auto wanted = safePath(sharedDir, sr.Path);
    if (!wanted.ok || wanted.path.find('\0') != std::string::npos) {
        http::error(res, "bad path", 400);
        co_return;
    }
    // Its outcome is not needed: a folder still missing fails the creation below.
    (void)platform::makeDirs(platform::nativepath::dir(wanted.path));

    // Final names whose part file turned out to be another pending upload's
    // (under another spelling): held until the search is over, so that it
    // moves past them.
    std::vector<std::string> passed;
    auto releasePassed = [&] {
        for (const auto& n : passed) release(reg, n);
    };
    std::shared_ptr<upload> u;
    while (!u) {
        auto name = freeName(reg, wanted.path);
        if (!name) {
            releasePassed();
            http::error(res, name.error(), 500);
            co_return;
        }
        // Opened without truncating: the file may be another upload's.
        auto part = platform::file::openOrCreate(*name + std::string(partSuffix));
        auto partId = part ? part->identity() : platform::result<std::string>(platform::failure{part.error()});
        if (!partId) {
            release(reg, *name);
            releasePassed();
            http::error(res, partId.error(), 500);
            co_return;
        }
        bool taken;
        {
            std::lock_guard lk(reg.uploadsMu);
            taken = !reg.heldParts.insert(*partId).second;
        }
        if (taken) {
            passed.push_back(std::move(*name));
            continue;
        }
        auto sized = part->setLength(0);
        if (sized) sized = part->setLength(sr.Size);
        if (!sized) {
            releasePart(reg, *partId);
            release(reg, *name);
            releasePassed();
            http::error(res, sized.error(), 500);
            co_return;
        }
        u = std::make_shared<upload>(std::move(*part), std::move(*name), std::move(wanted.path), std::move(*partId));
    }
    releasePassed();
    std::string id;
    for (bool added = false; !added;) {
        id = newUploadId();
        std::lock_guard lk(reg.uploadsMu);
        added = reg.uploads.emplace(id, u).second;
    }
    http::writeJSON(res, http::jsonMap{{"id", id}});
}

boost::asio::awaitable<void> chunk(uploadRegistry& reg, http::response& res, http::request& req) {
    auto u = getUpload(reg, req);
    auto off = parseOffset(http::queryValue(req.rawQuery, "off"));
    if (!u || !off || req.method != "PUT") {
        badRequest(res);
        co_return;
    }
    std::unique_ptr<char[]> buf(new char[copyBufferSize]);
    // Where the system can, the bytes go from the socket to the part file
    // without passing through buf; bytes the connection already holds, and
    // bodies without a declared length, take the buffer.
    auto pipe = req.body ? platform::spliceBuffer::make(copyBufferSize) : nullptr;
    const std::size_t pipeTarget = pipe ? std::min(copyBufferSize, pipe->capacity()) : 0;
    std::int64_t at = *off;
    std::string readError, writeError;
    bool ended = !req.body;
    while (!ended && readError.empty() && writeError.empty()) {
        std::size_t n = 0;
        platform::result<void> w;
        if (pipe && req.body->direct()) {
            while (pipe->size() < pipeTarget && req.body->direct()) {
                auto r = co_await req.body->readInto(*pipe, pipeTarget - pipe->size());
                if (!r.error.empty()) {
                    readError = std::move(r.error);
                    break;
                }
                if (r.n == 0) break;
            }
            n = pipe->size();
            if (n > 0) w = u->writeFrom(*pipe, at);
        } else {
            // Fill the buffer before writing: fewer, larger writes.
            while (n < copyBufferSize) {
                if (pipe && n > 0 && req.body->direct()) break;
                auto r = co_await req.body->read(buf.get() + n, copyBufferSize - n);
                if (!r.error.empty()) {
                    readError = std::move(r.error);
                    break;
                }
                if (r.n == 0) {
                    ended = true;
                    break;
                }
                n += r.n;
            }
            if (n > 0) w = u->writeAt(buf.get(), n, at);
        }
        if (!w)
            writeError = w.error();
        else
            at += static_cast<std::int64_t>(n);
    }
    if (!writeError.empty()) {
        if (!ended && readError.empty()) co_await discardRest(req, buf.get(), copyBufferSize);
        http::error(res, writeError, 500);
        co_return;
    }
    if (!readError.empty()) {
        http::error(res, readError, 500);
        co_return;
    }
    res.status = 204;
}

boost::asio::awaitable<void> done(uploadRegistry& reg, http::response& res, http::request& req) {
    auto u = getUpload(reg, req);
    if (!u) {
        badRequest(res);
        co_return;
    }
    bool removed = false;
    {
        std::lock_guard lk(reg.uploadsMu);
        auto it = reg.uploads.find(http::queryValue(req.rawQuery, "id"));
        // A finish that ran meanwhile owns the upload; this one finds it gone.
        if (it != reg.uploads.end() && it->second == u) {
            reg.uploads.erase(it);
            removed = true;
        }
    }
    if (!removed) {
        badRequest(res);
        co_return;
    }

    // Names this finish holds until the rename is over.
    std::vector<std::string> held{u->final};
    // The part file stays held until it is renamed (or failed to be):
    // another start must not truncate it meanwhile.
    auto releaseAll = [&] {
        for (const auto& n : held) release(reg, n);
        releasePart(reg, u->partId);
    };
    if (auto closed = u->close(); !closed) {
        releaseAll();
        http::error(res, closed.error(), 500);
        co_return;
    }
    const std::string part = u->final + std::string(partSuffix);
    std::string target = u->final;
    for (;;) {
        bool targetExists = false;
        auto moved = platform::renameNoReplace(part, target, targetExists);
        if (moved) break;
        if (!targetExists) {
            releaseAll();
            http::error(res, moved.error(), 500);
            co_return;
        }
        // Something came to exist under the name since the start: never
        // replace it, take the next free name. Names tried stay held, so the
        // search cannot offer one again.
        auto next = freeName(reg, u->wanted);
        if (!next) {
            releaseAll();
            http::error(res, next.error(), 500);
            co_return;
        }
        target = *next;
        held.push_back(target);
    }
    releaseAll();
    http::writeJSON(res, http::jsonMap{{"saved", platform::nativepath::base(target)}});
}

}  // namespace transfer
