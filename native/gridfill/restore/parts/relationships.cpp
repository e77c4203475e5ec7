// The relationship graph of a package: see relationships.hpp.
#include "relationships.hpp"

namespace murvel::gridfill::restore {

// Reads relationships parts into lists with resolved targets and uses them as a graph to prune a
// package. collect_garbage walks from the package's own relationships and the pinned parts and
// drops what it did not reach; drop_dangling removes relationships whose target part is gone. Both
// read through read_rels afresh, so they see the parts as they stand at that moment.
const std::string rel_tag = clark(package_rels_ns, "Relationship");

Rels read_rels(const Xml& x, const Parts& parts, const std::string& part) {
    Rels out;
    auto found = parts.find(part.empty() ? package_rels_part : rels_name(part));
    if (!found) return out;
    out.root = x.parse(parts.bytes(*found));
    for (Owned& el : x.children(out.root)) {
        if (x.tag(el) != rel_tag) continue;
        Rel r;
        r.id = x.get(el, "Id").value_or("");
        r.type = short_type(x.get(el, "Type").value_or(""));
        r.external = x.get(el, "TargetMode").value_or("") == "External";
        if (!r.external) r.target = resolve(part, x.get(el, "Target").value_or(""));
        // has() compares names exactly, so the target takes the package's spelling here. A target
        // that names no part stays as resolved, which is how drop_dangling recognises it.
        if (r.target)
            if (auto named = parts.find(*r.target)) r.target = named;
        r.el = el;
        // The index is taken before push_back, so it is the slot this entry is about to fill.
        // emplace leaves a repeated Id pointing at its first entry.
        out.ids.emplace(r.id, out.list.size());
        out.list.push_back(std::move(r));
    }
    return out;
}

void collect_garbage(const Xml& x, Parts& parts, const std::set<std::string>& pinned) {
    std::set<std::string> reach;
    std::vector<std::string> stack{""};
    for (const std::string& part : pinned)
        if (parts.has(part)) stack.push_back(part);
    std::set<std::string> seen;
    while (!stack.empty()) {
        std::string part = stack.back();
        stack.pop_back();
        // Parts may refer to each other in a cycle; expanding each name once is what ends the
        // walk.
        if (!seen.insert(part).second) continue;
        checkpoint();
        if (!part.empty()) reach.insert(part);
        for (const Rel& r : read_rels(x, parts, part).list)
            if (r.target && parts.has(*r.target)) stack.push_back(*r.target);
    }
    // names() returns a copy, so dropping parts inside the loop does not disturb it.
    for (const std::string& name : parts.names()) {
        if (name == content_types_part || name == package_rels_part) continue;
        auto owner = source_of_rels(name);
        // A relationships part shares its owner's fate: xl/_rels/workbook.xml.rels stays only if
        // xl/workbook.xml was reached.
        if (!reach.count(owner ? *owner : name)) parts.drop(name);
    }
}

// Relationships whose internal target is not in the result go.
void drop_dangling(const Xml& x, Parts& parts) {
    for (const std::string& name : parts.names()) {
        auto owner = source_of_rels(name);
        if (!owner && name != package_rels_part) continue;
        checkpoint();
        Rels rels = read_rels(x, parts, owner ? *owner : "");
        bool changed = false;
        for (const Rel& r : rels.list) {
            // External targets and those that resolve to no part name, such as a fragment, cannot
            // dangle and are kept.
            if (r.external || !r.target || parts.has(*r.target)) continue;
            x.remove(rels.root, r.el);
            changed = true;
        }
        // Only a changed part is serialized again; the others keep their bytes.
        if (changed) parts.put(name, x.serialize(rels.root));
    }
}
}  // namespace murvel::gridfill::restore
