// The POSIX lexical form, compiled on every system.
#include <vector>

#include "platform/paths.hpp"

namespace platform::posixpath {

// Splits at '/', drops empty and "." elements, lets each ".." cancel the element before it, and
// rejoins. For example, "a//b/./../c" gives "a/c", and "" gives ".".
std::string clean(std::string_view p) {
    if (p.empty()) return ".";
    bool rooted = p.front() == '/';
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view e = p.substr(i, j - i);
        if (e.empty() || e == ".") {
        } else if (e == "..") {
            // A ".." with nothing left to cancel is kept in a relative path ("../../x" stays), but
            // dropped at the root, since "/.." is "/".
            if (!out.empty() && out.back() != "..")
                out.pop_back();
            else if (!rooted)
                out.push_back(e);
        } else
            out.push_back(e);
        i = j + 1;
    }
    std::string r = rooted ? "/" : "";
    for (std::size_t k = 0; k < out.size(); ++k) {
        if (k) r.push_back('/');
        r.append(out[k]);
    }
    return r.empty() ? "." : r;
}

std::string join(std::initializer_list<std::string_view> elems) {
    std::string r;
    bool any = false;
    for (auto e : elems) {
        if (e.empty()) continue;
        if (any) r.push_back('/');
        r.append(e);
        any = true;
    }
    // Empty elements are skipped, and when all are empty the result is "", not ".".
    return any ? clean(r) : std::string{};
}

bool rel(std::string_view basePath, std::string_view target, std::string& out) {
    std::string b = clean(basePath), t = clean(target);
    if (b == t) {
        out = ".";
        return true;
    }
    if (b == ".") b.clear();
    // A rooted path and a relative one cannot be related. t.front() is safe because clean never
    // returns an empty string.
    if ((!b.empty() && b.front() == '/') != (t.front() == '/')) return false;
    auto split = [](std::string_view s) {
        std::vector<std::string_view> v;
        std::size_t i = 0;
        while (i < s.size()) {
            std::size_t j = s.find('/', i);
            if (j == std::string_view::npos) j = s.size();
            if (j > i) v.push_back(s.substr(i, j - i));
            i = j + 1;
        }
        return v;
    };
    auto bv = split(b), tv = split(t);
    std::size_t k = 0;
    while (k < bv.size() && k < tv.size() && bv[k] == tv[k]) ++k;
    // A ".." left in base past the shared prefix names an unknown folder, so no way back from it
    // can be written. For example, base "../a" with target "b" fails.
    for (std::size_t i = k; i < bv.size(); ++i)
        if (bv[i] == "..") return false;
    std::string r;
    // One ".." per leftover base element, then the rest of target: base "a/b" with target "a/c/d"
    // gives "../c/d".
    for (std::size_t i = k; i < bv.size(); ++i) r += r.empty() ? ".." : "/..";
    for (std::size_t i = k; i < tv.size(); ++i) {
        if (!r.empty()) r.push_back('/');
        r.append(tv[i]);
    }
    out = r.empty() ? "." : r;
    return true;
}

std::string base(std::string_view p) {
    if (p.empty()) return ".";
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p == "/") return "/";
    auto s = p.rfind('/');
    return std::string(s == std::string_view::npos ? p : p.substr(s + 1));
}

std::string dir(std::string_view p) {
    auto s = p.rfind('/');
    // Keeping the slash makes "/x" give "/"; a path without one gives ".".
    return clean(s == std::string_view::npos ? std::string_view{} : p.substr(0, s + 1));
}

std::string ext(std::string_view p) {
    for (std::size_t i = p.size(); i-- > 0;) {
        if (p[i] == '/') break;
        if (p[i] == '.') return std::string(p.substr(i));
    }
    return {};
}

}  // namespace platform::posixpath
