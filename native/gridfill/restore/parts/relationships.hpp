// The relationship graph of a package: each part's relationships read with
// their targets named as the package names them, and what the graph says
// may go (parts that nothing reaches, relationships to parts that are gone).
#pragma once

#include "package.hpp"
#include "xml.hpp"

#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace murvel::gridfill::restore {

struct Rel {
    Owned el;
    std::string id, type;               // type: the last segment of the Type URI
    std::optional<std::string> target;  // the part it names, if internal and resolvable
    bool external = false;
};

struct Rels {
    Owned root;  // null when the part has no relationships part
    std::vector<Rel> list;
    std::unordered_map<std::string, std::size_t> ids;  // Id -> its first relationship

    const Rel* by_id(const std::string& id) const {
        auto found = ids.find(id);
        return found == ids.end() ? nullptr : &list[found->second];
    }
};


// The relationships of `part` ("" for the package's own) in `parts`; each
// internal target named as the package names that part.
Rels read_rels(const Xml& x, const Parts& parts, const std::string& part);

// Drop every part of `parts` that no relationship reaches from the
// package's own relationships (or from one of `pinned`), with its
// relationships.
void collect_garbage(const Xml& x, Parts& parts, const std::set<std::string>& pinned);

// Relationships whose internal target is not in `parts` go.
void drop_dangling(const Xml& x, Parts& parts);

}  // namespace murvel::gridfill::restore
