// Part names and relationship targets: see names.hpp.
#include "names.hpp"

#include <cctype>

namespace murvel::gridfill::restore {

std::string dirname(const std::string& p) {
    auto slash = p.rfind('/');
    return slash == std::string::npos ? "" : p.substr(0, slash);
}

std::string basename(const std::string& p) {
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::vector<std::string> segments(const std::string& p) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The test is <= so that a trailing slash yields a last empty segment: "a/" gives "a" and "",
    // and the empty path gives one empty segment.
    while (start <= p.size()) {
        auto slash = p.find('/', start);
        if (slash == std::string::npos) slash = p.size();
        out.push_back(p.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

// posixpath.normpath for relative paths; "" for the empty path.
std::string normalise(const std::string& p) {
    std::vector<std::string> kept;
    for (const std::string& seg : segments(p)) {
        if (seg.empty() || seg == ".") continue;
        // A ".." with nothing left to cancel is kept, so "a/../../b" becomes "../b" and resolve
        // can tell that the path climbs out of the package.
        if (seg == ".." && !kept.empty() && kept.back() != "..") {
            kept.pop_back();
        } else {
            kept.push_back(seg);
        }
    }
    std::string out;
    for (const std::string& seg : kept) out += (out.empty() ? "" : "/") + seg;
    return out;
}

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels"; the empty name gives "_rels/.rels", the
// package's own relationships.
std::string rels_name(const std::string& part) {
    std::string dir = dirname(part);
    return (dir.empty() ? "" : dir + "/") + "_rels/" + basename(part) + ".rels";
}

// The inverse of rels_name for a named part. "_rels/.rels" has no owning part, and the length test
// turns it away.
std::optional<std::string> source_of_rels(const std::string& name) {
    std::string dir = dirname(name), base = basename(name);
    if (basename(dir) != "_rels" || base.size() <= 5 || base.substr(base.size() - 5) != ".rels") return std::nullopt;
    std::string owner_dir = dirname(dir);
    return (owner_dir.empty() ? "" : owner_dir + "/") + base.substr(0, base.size() - 5);
}

// True when a colon ends a leading run of scheme characters: "mailto:x" has one, "a/b:c" does not,
// as the slash comes first.
bool has_scheme(const std::string& target) {
    if (target.empty() || !std::isalpha(static_cast<unsigned char>(target[0]))) return false;
    for (char c : target) {
        if (c == ':') return true;
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '.' && c != '-') return false;
    }
    return false;
}

// From "xl/worksheets/sheet1.xml", the target "../drawings/drawing1.xml" gives
// "xl/drawings/drawing1.xml". A leading slash counts from the package root, and a fragment is cut
// off. Null means that the target names no part inside the package.
std::optional<std::string> resolve(const std::string& source, const std::string& target) {
    if (target.empty() || target[0] == '#' || has_scheme(target)) return std::nullopt;
    std::string path = target.substr(0, target.find('#'));
    std::string joined;
    if (!path.empty() && path[0] == '/') {
        joined = normalise(path.substr(1));
    } else {
        std::string dir = dirname(source);
        joined = normalise(dir.empty() ? path : dir + "/" + path);
    }
    if (joined.empty() || joined == ".." || starts_with(joined, "../")) return std::nullopt;
    return joined;
}

std::string relative(const std::string& source, const std::string& part) {
    // A source at the root needs an empty list, since segments("") would return one empty segment
    // and add a "../" too many.
    std::vector<std::string> from = dirname(source).empty() ? std::vector<std::string>{} : segments(dirname(source));
    std::vector<std::string> to = segments(part);
    // The shared prefix stops short of the part's file name, so the result is never empty. From
    // "xl/worksheets/sheet1.xml" to "xl/drawings/drawing1.xml" only "xl" is shared, which gives
    // "../drawings/drawing1.xml".
    std::size_t common = 0;
    while (common < from.size() && common + 1 < to.size() && from[common] == to[common]) ++common;
    std::string out;
    for (std::size_t i = common; i < from.size(); ++i) out += "../";
    for (std::size_t i = common; i < to.size(); ++i) out += to[i] + (i + 1 < to.size() ? "/" : "");
    return out;
}

std::string short_type(const std::string& type) {
    auto slash = type.rfind('/');
    return slash == std::string::npos ? type : type.substr(slash + 1);
}

// Lower case, so that "PNG" and "png" look up alike; a dot in a folder name does not count.
std::string extension_of(const std::string& part) {
    std::string base = basename(part);
    auto dot = base.rfind('.');
    return dot == std::string::npos ? "" : lower(base.substr(dot + 1));
}

}  // namespace murvel::gridfill::restore
