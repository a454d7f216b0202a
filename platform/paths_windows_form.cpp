// The Windows lexical form, compiled on every system so that it can be
// tested anywhere. Volume names (drives, UNC shares, device paths) are set
// apart and never cleaned; "/" and "\" both separate.
#include <algorithm>

#include "platform/paths.hpp"

namespace platform::winpath {

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// s begins with prefix (letters without regard to case, either separator
// where prefix has one) and the prefix is followed by a separator or the end.
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (isSeparator(prefix[i])) {
            if (!isSeparator(s[i])) return false;
        } else if (upper(prefix[i]) != upper(s[i])) {
            return false;
        }
    }
    return s.size() == prefix.size() || isSeparator(s[prefix.size()]);
}

// Length of a share volume: everything up to the second separator after
// the server starts at `from`, or the whole path.
std::size_t uncLength(std::string_view p, std::size_t from) {
    int seen = 0;
    for (std::size_t i = from; i < p.size(); ++i)
        if (isSeparator(p[i]) && ++seen == 2) return i;
    return p.size();
}

void fromSlash(std::string& s) { std::replace(s.begin(), s.end(), '/', '\\'); }

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

}  // namespace

bool isSeparator(char c) { return c == '\\' || c == '/'; }

std::size_t volumeNameLength(std::string_view p) {
    if (p.size() >= 2 && p[1] == ':') return 2;
    if (p.empty() || !isSeparator(p[0])) return 0;
    if (hasPrefixFold(p, "\\\\.\\UNC")) return uncLength(p, 8);
    if (hasPrefixFold(p, "\\\\.") || hasPrefixFold(p, "\\\\?") || hasPrefixFold(p, "\\??")) {
        if (p.size() == 3) return 3;
        // The element behind the prefix belongs to the volume.
        auto next = std::find_if(p.begin() + 4, p.end(), isSeparator);
        return std::size_t(next - p.begin());
    }
    if (p.size() >= 2 && isSeparator(p[1])) return uncLength(p, 2);
    return 0;
}

std::string clean(std::string_view p) {
    const std::size_t vol = volumeNameLength(p);
    const std::string_view rest = p.substr(vol);
    std::string out(p.substr(0, vol));
    if (rest.empty()) {
        if (!(vol > 1 && isSeparator(p[0]) && isSeparator(p[1]))) out.push_back('.');
        fromSlash(out);
        return out;
    }

    const bool rooted = isSeparator(rest[0]);
    const std::size_t start = out.size();  // where the part after the volume begins
    if (rooted) out.push_back('\\');
    std::size_t floor = out.size();  // a ".." never removes anything before here
    const std::size_t n = rest.size();
    std::size_t r = 0;
    while (r < n) {
        if (isSeparator(rest[r])) {
            ++r;
        } else if (rest[r] == '.' && (r + 1 == n || isSeparator(rest[r + 1]))) {
            ++r;
        } else if (rest[r] == '.' && rest[r + 1] == '.' && (r + 2 == n || isSeparator(rest[r + 2]))) {
            r += 2;
            if (out.size() > floor) {
                std::size_t w = out.size() - 1;
                while (w > floor && out[w] != '\\') --w;
                out.resize(w);
            } else if (!rooted) {
                if (out.size() > start) out.push_back('\\');
                out.append("..");
                floor = out.size();
            }
        } else {
            if (out.size() != start + (rooted ? 1 : 0)) out.push_back('\\');
            while (r < n && !isSeparator(rest[r])) out.push_back(rest[r++]);
        }
    }
    if (out.size() == start) out.push_back('.');

    // Cleaning must not turn a path without a volume into one with a volume
    // ("a\..\c:x" would name drive C, "\a\..\??\x" a device).
    if (vol == 0 && volumeNameLength(out) != 0) out.insert(0, rooted ? "\\." : ".\\");
    fromSlash(out);
    return out;
}

std::string join(std::initializer_list<std::string_view> elems) {
    std::string r;
    for (std::string_view e : elems) {
        if (e.empty()) continue;
        if (r.empty()) {
        } else if (isSeparator(r.back())) {
            // Otherwise two elements could make a share name ("\\") of their own.
            while (!e.empty() && isSeparator(e.front())) e.remove_prefix(1);
            // "\" then "??" would read as a device path.
            if (r.size() == 1 && e.size() >= 2 && e[0] == '?' && e[1] == '?' &&
                (e.size() == 2 || isSeparator(e[2])))
                r.append(".\\");
        } else if (r.back() != ':') {
            // After a bare drive nothing goes between: "C:" and "a" give "C:a".
            r.push_back('\\');
        }
        r.append(e);
    }
    return r.empty() ? std::string{} : clean(r);
}

bool rel(std::string_view basePath, std::string_view target, std::string& out) {
    const std::size_t baseVol = volumeNameLength(basePath), targVol = volumeNameLength(target);
    std::string b = clean(basePath), t = clean(target);
    if (equalFold(b, t)) {
        out = ".";
        return true;
    }
    std::string_view bv = std::string_view(b).substr(baseVol), tv = std::string_view(t).substr(targVol);
    if (bv == ".") bv = {};
    else if (bv.empty() && baseVol > 2) bv = "\\";  // a bare share is its root folder
    const bool baseRooted = !bv.empty() && bv[0] == '\\';
    const bool targRooted = !tv.empty() && tv[0] == '\\';
    if (baseRooted != targRooted ||
        !equalFold(std::string_view(b).substr(0, baseVol), std::string_view(t).substr(0, targVol)))
        return false;

    // Move past the elements that both share.
    const std::size_t bl = bv.size(), tl = tv.size();
    std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
    for (;;) {
        while (bi < bl && bv[bi] != '\\') ++bi;
        while (ti < tl && tv[ti] != '\\') ++ti;
        if (!equalFold(tv.substr(t0, ti - t0), bv.substr(b0, bi - b0))) break;
        if (bi < bl) ++bi;
        if (ti < tl) ++ti;
        b0 = bi;
        t0 = ti;
        if (b0 == bl && t0 == tl) break;
    }
    if (bv.substr(b0, bi - b0) == "..") return false;  // the way up is unknown
    std::string r;
    if (b0 != bl) {
        const auto ups = std::count(bv.begin() + b0, bv.end(), '\\') + 1;
        for (long i = 0; i < ups; ++i) r.append(i ? "\\.." : "..");
        if (t0 != tl) r.push_back('\\');
    }
    r.append(tv.substr(t0));
    out = r.empty() ? std::string(".") : std::move(r);
    return true;
}

std::string base(std::string_view p) {
    if (p.empty()) return ".";
    while (!p.empty() && isSeparator(p.back())) p.remove_suffix(1);
    p.remove_prefix(volumeNameLength(p));
    auto i = std::find_if(p.rbegin(), p.rend(), isSeparator);
    p = p.substr(std::size_t(p.rend() - i));
    return p.empty() ? std::string("\\") : std::string(p);
}

std::string dir(std::string_view p) {
    const std::size_t vol = volumeNameLength(p);
    std::size_t i = p.size();
    while (i > vol && !isSeparator(p[i - 1])) --i;
    std::string d = clean(p.substr(vol, i - vol));
    std::string v(p.substr(0, vol));
    fromSlash(v);
    if (d == "." && vol > 2) return v;  // a share name alone
    return v + d;
}

std::string ext(std::string_view p) {
    for (std::size_t i = p.size(); i-- > 0 && !isSeparator(p[i]);)
        if (p[i] == '.') return std::string(p.substr(i));
    return {};
}

}  // namespace platform::winpath
