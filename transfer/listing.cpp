#include "transfer/partsuffix.hpp"
#include "transfer/listing.hpp"

#include <algorithm>
#include <charconv>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/reply.hpp"
#include "platform/folders.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace transfer {
namespace {

namespace asio = boost::asio;


bool listed(std::string_view path, std::string_view name, const platform::folderEntry& e) {
    return !(path.size() >= partSuffix.size() &&
             path.substr(path.size() - partSuffix.size()) == partSuffix) &&
           !(!name.empty() && name.front() == '.') && e.hasInfo;
}

struct level {
    std::string path;  // the folder's file-system path
    std::string rel;   // its client path, "" for the root
    std::vector<platform::folderEntry> entries;
    std::size_t next = 0;
};

// Walks run here so that a large tree never holds up an I/O thread.
asio::thread_pool& walkers() {
    static asio::thread_pool pool(2);
    return pool;
}

struct infoState {
    std::string root, link;
};

asio::awaitable<std::string> buildInfo(std::shared_ptr<const infoState> s) {
    co_return infoJSON(s->root, list(s->root), platform::hostName(), s->link);
}

asio::awaitable<void> answerInfo(std::shared_ptr<const infoState> s, http::response& res) {
    std::string body = co_await asio::co_spawn(walkers(), buildInfo(s), asio::use_awaitable);
    http::writeJSONText(res, std::move(body));
}

}  // namespace

std::vector<entry> list(const std::string& root) {
    std::vector<entry> out;
    // A trailing separator asks for the link's target, as the system would.
    const bool follow = !root.empty() && platform::nativepath::isSeparator(root.back());
    auto top = platform::examine(root, follow);
    if (!top) return out;
    if (!top->isDir) {
        if (listed(root, platform::nativepath::base(root), *top)) out.push_back({".", top->size});
        return out;
    }

    // Depth first without recursion: trees may be deeper than a thread's stack allows.
    std::vector<level> stack;
    auto enter = [&stack](std::string path, std::string rel, bool followLink) {
        level l{std::move(path), std::move(rel), {}, 0};
        // A failed read keeps what was read before it; the rest of the tree goes on.
        (void)platform::readFolder(l.path, l.entries, followLink);
        std::sort(l.entries.begin(), l.entries.end(),
                  [](const platform::folderEntry& a, const platform::folderEntry& b) { return a.name < b.name; });
        stack.push_back(std::move(l));
    };
    enter(root, "", follow);
    while (!stack.empty()) {
        level& l = stack.back();
        if (l.next == l.entries.size()) {
            stack.pop_back();
            continue;
        }
        const platform::folderEntry& e = l.entries[l.next++];
        std::string rel = l.rel.empty() ? e.name : l.rel + '/' + e.name;
        if (e.isDir)
            enter(platform::nativepath::join({l.path, e.name}), std::move(rel), false);
        else if (listed(e.name, e.name, e))
            out.push_back({std::move(rel), e.size});
    }
    return out;
}

std::string infoJSON(const std::string& dir, const std::vector<entry>& files, const std::string& host,
                     const std::string& link) {
    // Written straight out, members in byte order of their keys, because a
    // tree of a hundred thousand files must stay cheap to answer.
    std::string out;
    out.reserve(64 + dir.size() + host.size() + link.size() + files.size() * 48);
    out += "{\"dir\":";
    http::appendJSONString(out, dir);
    out += ",\"files\":[";
    char digits[24];
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i) out.push_back(',');
        out += "{\"path\":";
        http::appendJSONString(out, files[i].Path);
        out += ",\"size\":";
        out.append(digits, std::to_chars(digits, digits + sizeof digits, files[i].Size).ptr);
        out.push_back('}');
    }
    out += "],\"host\":";
    http::appendJSONString(out, host);
    out += ",\"link\":";
    http::appendJSONString(out, link);
    out.push_back('}');
    return out;
}

http::handler info(std::string root, std::string link) {
    auto s = std::make_shared<const infoState>(infoState{std::move(root), std::move(link)});
    return [s](http::response& res, http::request&) { return answerInfo(s, res); };
}

}  // namespace transfer
