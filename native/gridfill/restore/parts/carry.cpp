// Carrying template parts over into the result: each part with everything
// it reaches, under names that clash with nothing there.
#include "merge.hpp"

#include <cctype>

namespace murvel::gridfill::restore {

namespace {

// Relationship types that lead from a carried part to the workbook's own
// structure: those parts are never copied.
constexpr const char* stop_types[] = {
    "worksheet", "chartsheet", "officeDocument", "pivotTable", "pivotCacheDefinition", "table", "externalLink",
    "slicer", "slicerCache", "sharedStrings", "styles", "theme", "calcChain", "comments", "dialogsheet",
    "macrosheet",
};

}  // namespace

// `name` itself when the result has no part of that name (in any letter
// case), otherwise the same folder and stem with a number that is free.
// The numbers tried go on from the last one given for the same stem.
std::string Merge::free_name(const std::string& name) {
    if (!parts_.taken(name)) return name;
    std::string dir = dirname(name), base = basename(name), ext;
    auto dot = base.rfind('.');
    if (dot != std::string::npos) {
        ext = base.substr(dot);
        base = base.substr(0, dot);
    }
    while (!base.empty() && std::isdigit(static_cast<unsigned char>(base.back()))) base.pop_back();
    long& n = next_number_[lower(dir + "/" + base + "\n" + ext)];
    for (;;) {
        std::string candidate = (dir.empty() ? "" : dir + "/") + base + std::to_string(++n) + ext;
        if (!parts_.taken(candidate)) return candidate;
    }
}

// The relationships root of a result part, a new empty one if it has none.
Owned Merge::rels_root(const std::string& part) {
    if (auto found = parts_.find(rels_name(part))) return parse(*found);
    Owned nsmap(Py_BuildValue("{Os}", Py_None, package_rels_ns));
    Owned attrib(PyDict_New());
    return x_.element(text(clark(package_rels_ns, "Relationships")), attrib, nsmap);
}

IdPool Merge::ids_in(PyObject* rels_root) const {
    IdPool out;
    for (Owned& rel : x_.children(rels_root)) out.used.insert(x_.get(rel, "Id").value_or(""));
    return out;
}

// Copy a template part and everything it reaches into the result, under
// names that clash with nothing there; returns its name in the result.
//
// The parts are walked depth first, each named when it is first reached
// and its relationships part written once everything below it is done.
// The walk keeps its own stack: a template may chain any number of parts.
std::string Merge::carry(const std::string& part) {
    auto done = carried_.find(part);
    if (done != carried_.end()) return done->second;
    struct Open {
        std::string name;
        Rels rels;
        std::size_t next = 0;
    };
    std::vector<Open> stack;
    auto open = [&](const std::string& source) {
        checkpoint();
        std::string name = free_name(source);
        carried_[source] = name;
        parts_.adopt(name, t_.entry(source));
        types_[name] = t_types_.of(source);
        Rels rels = read_rels(x_, t_, source);
        if (rels.root) stack.push_back(Open{name, std::move(rels)});
        return name;
    };
    const std::string carried = open(part);
    while (!stack.empty()) {
        Open& top = stack.back();
        if (top.next == top.rels.list.size()) {
            put(rels_name(top.name), x_.serialize(top.rels.root));
            stack.pop_back();
            continue;
        }
        const Rel& r = top.rels.list[top.next++];
        if (r.external || !r.target || !t_.has(*r.target)) continue;  // fragments stay as they are
        if (one_of(r.type, stop_types)) {
            auto mapped = sheet_map_.find(*r.target);
            if (mapped == sheet_map_.end()) {
                x_.remove(top.rels.root, r.el);
            } else {
                x_.set(r.el, "Target", relative(top.name, mapped->second));
            }
            continue;
        }
        const std::string from = top.name, target = *r.target;  // `top` moves when the stack grows
        const Owned el = r.el;
        auto reached = carried_.find(target);
        const std::string to = reached != carried_.end() ? reached->second : open(target);
        x_.set(el, "Target", relative(from, to));
    }
    return carried;
}

// Relationships of the template part `t_part` to parts the result lacks,
// of the kinds in `kinds`, carried to the result part `s_part` when it
// has no relationship of that kind. Returns template Id -> result Id.
std::map<std::string, std::string> Merge::carry_relationships(const std::string& t_part, const std::string& s_part,
                                                              std::span<const char* const> kinds) {
    std::map<std::string, std::string> id_map;
    Rels t_rels = read_rels(x_, t_, t_part);
    Rels s_rels = read_rels(x_, parts_, s_part);
    std::set<std::string> have;
    for (const Rel& r : s_rels.list)
        if (!r.target || parts_.has(*r.target)) have.insert(r.type);
    Owned root = rels_root(s_part);
    IdPool used = ids_in(root);
    for (const Rel& r : t_rels.list) {
        if (!one_of(r.type, kinds) || have.count(r.type) || r.external || !r.target || !t_.has(*r.target))
            continue;
        Owned rel = x_.copy(r.el);
        std::string id = used.fresh();
        x_.set(rel, "Id", id);
        x_.set(rel, "Target", relative(s_part, carry(*r.target)));
        x_.append(root, rel);
        id_map[r.id] = id;
    }
    if (!id_map.empty()) put(rels_name(s_part), x_.serialize(root));
    return id_map;
}
}  // namespace murvel::gridfill::restore
