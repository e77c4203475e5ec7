// One pair of sheets: what comes out of the saved sheet, what goes into it
// from the template, and the sheet's own relationships carried over.
#include "merge.hpp"

#include "sheet_elements.hpp"
#include "skeleton.hpp"

namespace murvel::gridfill::restore {

namespace {

// Sheet relationships of the same kind, to parts that no element of the
// sheet names.
constexpr const char* sheet_kinds[] = {"threadedComment"};

}  // namespace

// Take out of the saved sheet what the template's parts replace, keeping
// aside what it has that the template lacks.
Plan Merge::plan(const std::string& t_part, const std::string& s_part) {
    Plan p;
    p.t_part = t_part;
    p.s_part = s_part;
    // A template sheet without drawing elements gives the saved sheet
    // nothing: neither sheet needs parsing (a large sheet costs seconds
    // and hundreds of megabytes as a tree).
    if (!may_name_drawing_kinds(t_.bytes(t_part))) return p;
    Owned t_root = x_.parse(without_cells(t_.bytes(t_part)).first);
    p.t_rels = read_rels(x_, t_, t_part);
    std::set<std::string> t_kinds;
    for (Owned& el : x_.children(t_root)) {
        std::string kind = kind_of(x_, el);
        if (!is_drawing_kind(kind) || !complete(p.t_rels, el)) continue;
        p.t_elements.push_back(el);
        t_kinds.insert(kind);
    }
    if (t_kinds.empty()) return p;
    if (t_kinds.count("conditionalFormatting")) formats_restored_ = true;
    bool chart_sheet = local_name(x_.tag(t_root)) == "chartsheet";

    auto [s_text, s_where] = without_cells(parts_.bytes(s_part));
    Owned s_root = x_.parse(s_text);
    Rels s_rels = read_rels(x_, parts_, s_part);
    for (const Rel& r : s_rels.list) {
        if (r.type != "comments" || !r.target || !parts_.has(*r.target)) continue;
        Owned comments = parse(*r.target);
        for (Owned& c : x_.iter(comments, clark(main_ns, "comment")))
            if (auto cell = cell_index(x_.get(c, "ref").value_or(""))) p.comment_cells.insert(*cell);
    }
    bool changed = false;
    for (Owned& el : x_.children(s_root)) {
        std::string kind = kind_of(x_, el);
        if (!t_kinds.count(kind)) continue;
        std::vector<std::string> ids;
        for (auto& [node, attribute, id] : relationship_ids(x_, el)) ids.push_back(id);
        const Rel* first = ids.empty() ? nullptr : s_rels.by_id(ids.front());
        std::optional<std::string> target = first ? first->target : std::nullopt;
        if (kind == "drawing" && !chart_sheet && target && parts_.has(*target))
            keep_inserted_pictures(p, *target);
        if (kind == "legacyDrawing" && target && parts_.has(*target)) keep_notes(p, *target);
        for (const std::string& id : ids) {
            const Rel* r = s_rels.by_id(id);
            if (r && x_.parent(r->el)) x_.remove(s_rels.root, r->el);
        }
        x_.remove(s_root, el);
        changed = true;
    }
    if (changed) {
        put(s_part, with_cells(x_.serialize(s_root), s_where));
        if (s_rels.root) put(rels_name(s_part), x_.serialize(s_rels.root));
    }
    return p;
}

// Does every relationship that `el` names lead somewhere in the template?
bool Merge::complete(const Rels& rels, PyObject* el) const {
    for (auto& [node, attribute, id] : relationship_ids(x_, el)) {
        const Rel* r = rels.by_id(id);
        if (r == nullptr || (!r->external && r->target && !t_.has(*r->target))) return false;
    }
    return true;
}

// Give the saved sheet the template's elements, pointed at the carried parts.
void Merge::apply(Plan& p) {
    if (p.t_elements.empty()) return;
    auto [s_text, s_where] = without_cells(parts_.bytes(p.s_part));
    Owned s_root = x_.parse(s_text);
    bool had_rels = parts_.find(rels_name(p.s_part)).has_value();
    Owned s_rels = rels_root(p.s_part);
    IdPool used = ids_in(s_rels);
    std::map<std::string, std::string> id_map;
    for (Owned& el : p.t_elements) {
        std::string kind = kind_of(x_, el);
        for (auto& [node, attribute, id] : relationship_ids(x_, el)) {
            const Rel* r = p.t_rels.by_id(id);
            if (id_map.count(id) || r == nullptr) continue;
            Owned rel = x_.copy(r->el);
            std::string new_id_ = used.fresh();
            x_.set(rel, "Id", new_id_);
            id_map[id] = new_id_;
            if (r->target && t_.has(*r->target)) {
                std::string name = carry(*r->target);
                x_.set(rel, "Target", relative(p.s_part, name));
                if (r->type == "drawing" && kind == "drawing") finish_drawing(name, p);
                if (r->type == "vmlDrawing" && kind == "legacyDrawing") finish_vml(name, p);
            }
            x_.append(s_rels, rel);
        }
    }
    for (Owned& el : p.t_elements) {
        Owned copy = x_.copy(el);
        for (auto& [node, attribute, id] : relationship_ids(x_, copy)) {
            auto mapped = id_map.find(id);
            if (mapped != id_map.end()) x_.set(node, attribute, mapped->second);
        }
        Owned needed = prefixes_needed(x_, el);
        copy = declaring(x_, copy, needed);
        // before the first child that the schema puts after it
        int rank = schema_rank(kind_of(x_, el));
        auto children = x_.children(s_root);
        Py_ssize_t at = static_cast<Py_ssize_t>(children.size());
        for (std::size_t i = 0; i < children.size(); ++i) {
            int other = schema_rank(kind_of(x_, children[i]));
            if (other > rank) {
                at = static_cast<Py_ssize_t>(i);
                break;
            }
        }
        x_.insert(s_root, at, copy);
    }
    put(p.s_part, with_cells(x_.serialize(s_root), s_where));
    if (had_rels || !x_.children(s_rels).empty()) put(rels_name(p.s_part), x_.serialize(s_rels));
}

void Merge::carry_sheet_relationships(const std::string& t_part, const std::string& s_part) {
    if (!t_.find(rels_name(t_part))) return;
    carry_relationships(t_part, s_part, sheet_kinds);
}
}  // namespace murvel::gridfill::restore
