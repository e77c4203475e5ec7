// Drawings and comments: which pictures and notes of the saved package stay
// (drawings.hpp), and the merges of the carried drawing and VML with them.
#include "drawings.hpp"

#include "merge.hpp"
#include "sheet_elements.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_map>

namespace murvel::gridfill::restore {

namespace {

struct Picture {
    Owned anchor;
    std::string key;    // the anchor's kind and place
    std::string image;  // the picture's checksum and size, "" if it has none
};

std::string anchor_key(const Xml& x, PyObject* anchor) {
    std::string key = local_name(x.tag(anchor));
    if (Owned from = x.find(anchor, clark(xdr_ns, "from"))) {
        for (Owned& c : x.children(from))
            key.append("|").append(local_name(x.tag(c))).append("=").append(strip(x.text_of(c)));
    } else if (Owned pos = x.find(anchor, clark(xdr_ns, "pos"))) {
        auto items = x.items(pos);
        std::sort(items.begin(), items.end());
        for (auto& [k, v] : items) key.append("|").append(k).append("=").append(v);
    }
    return key;
}

// What tells two pictures apart without reading them: the checksum and the
// size their archives keep.
std::string image_identity(const Parts& pkg, const std::string& part) {
    const Parts::Entry& e = pkg.entry(part);
    if (e.size < 0) return "part " + part;
    return std::to_string(e.crc) + ":" + std::to_string(e.size);
}

// The anchors of a drawing that hold a picture directly, as the workbook
// library reads them.
std::vector<Picture> pictures_of(const Xml& x, const Parts& pkg, const std::string& drawing) {
    std::vector<Picture> out;
    Owned root = x.parse(pkg.bytes(drawing));
    Rels rels = read_rels(x, pkg, drawing);
    const std::string embed = clark(office_rels_ns, "embed");
    for (Owned& anchor : x.children(root)) {
        checkpoint();
        Owned pic = x.find(anchor, clark(xdr_ns, "pic"));
        if (!pic) continue;
        Picture p{anchor, anchor_key(x, anchor), std::string()};
        auto blips = x.iter(pic, clark(a_ns, "blip"));
        if (!blips.empty()) {
            const Rel* r = rels.by_id(x.get(blips.front(), embed).value_or(""));
            if (r && r->target && pkg.has(*r->target)) p.image = image_identity(pkg, *r->target);
        }
        out.push_back(std::move(p));
    }
    return out;
}


}  // namespace

std::vector<Owned> inserted_pictures(const Xml& x, const Parts& t, const std::optional<std::string>& t_drawing,
                                     const Parts& s, const std::string& s_drawing) {
    std::vector<Picture> left = t_drawing ? pictures_of(x, t, *t_drawing) : std::vector<Picture>{};
    std::vector<bool> used(left.size(), false);
    std::unordered_map<std::string, std::vector<std::size_t>> by_both, by_place;
    for (std::size_t i = left.size(); i-- > 0;) {
        by_both[left[i].key + "\n" + left[i].image].push_back(i);
        by_place[left[i].key].push_back(i);
    }
    // the first unused index of a list kept in reverse order
    auto take = [&](std::vector<std::size_t>& list) -> bool {
        while (!list.empty() && used[list.back()]) list.pop_back();
        if (list.empty()) return false;
        used[list.back()] = true;
        list.pop_back();
        return true;
    };
    std::vector<Picture> rest;
    for (Picture& p : pictures_of(x, s, s_drawing)) {
        auto found = by_both.find(p.key + "\n" + p.image);
        if (found == by_both.end() || !take(found->second)) rest.push_back(std::move(p));
    }
    std::vector<Owned> out;
    for (Picture& p : rest) {
        auto found = by_place.find(p.key);
        if (found == by_place.end() || !take(found->second)) out.push_back(p.anchor);
    }
    return out;
}

// The comment notes of a VML drawing by their 0-based (row, column).
std::vector<std::pair<std::pair<long, long>, Owned>> notes_of(const Xml& x, PyObject* root) {
    std::vector<std::pair<std::pair<long, long>, Owned>> out;
    for (Owned& shape : x.iter(root, clark(vml_ns, "shape"))) {
        Owned data = x.find(shape, clark(excel_ns, "ClientData"));
        if (!data || x.get(data, "ObjectType").value_or("") != "Note") continue;
        Owned row = x.find(data, clark(excel_ns, "Row")), column = x.find(data, clark(excel_ns, "Column"));
        if (!row || !column) continue;
        auto r = number(x.text_of(row)), c = number(x.text_of(column));
        if (r && c) out.emplace_back(std::make_pair(*r, *c), shape);
    }
    return out;
}

// ---------------------------------------------------------------------------
// What the merge keeps aside from the saved sheet's drawing and VML.

void Merge::keep_inserted_pictures(Plan& p, const std::string& s_drawing) {
    std::optional<std::string> t_drawing;
    for (Owned& el : p.t_elements) {
        if (kind_of(x_, el) != "drawing") continue;
        auto ids = relationship_ids(x_, el);
        if (ids.empty()) break;
        const Rel* r = p.t_rels.by_id(std::get<2>(ids.front()));
        if (r && r->target && t_.has(*r->target)) t_drawing = r->target;
        break;
    }
    p.inserted = inserted_pictures(x_, t_, t_drawing, parts_, s_drawing);
    p.s_drawing = s_drawing;
    p.s_drawing_rels = read_rels(x_, parts_, s_drawing);
    for (Owned& anchor : p.inserted)
        for (auto& [node, attribute, id] : relationship_ids(x_, anchor))
            if (const Rel* r = p.s_drawing_rels.by_id(id); r && r->target) pinned_.insert(*r->target);
}

void Merge::keep_notes(Plan& p, const std::string& vml) {
    Owned root;
    try {
        root = parse(vml);
    } catch (const PyError&) {
        if (!x_.syntax_error_pending()) throw;
        PyErr_Clear();  // a VML drawing that is not well formed: nothing to merge
        return;
    }
    p.notes = notes_of(x_, root);
    for (Owned& type : x_.iter(root, clark(vml_ns, "shapetype")))
        if (x_.get(type, "id").value_or("") == "_x0000_t202") {
            p.note_type = type;
            break;
        }
}

// ---------------------------------------------------------------------------
// What the carried drawing and VML get.

// A slicer that the saved workbook no longer has shows as the fallback
// shape its writer left for it; the pictures the fill inserted join the
// drawing with their image relationships.
void Merge::finish_drawing(const std::string& name, Plan& p) {
    Owned root = parse(name);
    bool changed = false;
    for (Owned& alternate : x_.iter(root, alternate_tag)) {
        bool slicer = false;
        for (Owned& data : x_.iter(alternate, clark(a_ns, "graphicData")))
            if (x_.get(data, "uri").value_or("").find("slicer") != std::string::npos) slicer = true;
        Owned parent = x_.parent(alternate);
        if (!slicer || !parent || slicers_kept_) continue;
        Py_ssize_t at = x_.index(parent, alternate);
        Owned fallback = x_.find(alternate, clark(mc_ns, "Fallback"));
        x_.remove(parent, alternate);
        changed = true;
        if (!fallback) continue;
        for (Owned& child : x_.children(fallback)) x_.insert(parent, at++, child);
    }
    if (!p.inserted.empty()) {
        Owned rels = rels_root(name);
        IdPool used = ids_in(rels);
        long next = 0;
        for (Owned& e : x_.iter(root))
            if (local_name(x_.tag(e)) == "cNvPr")
                if (auto n = number(x_.get(e, "id").value_or(""))) next = std::max(next, *n);
        for (Owned& original : p.inserted) {
            Owned anchor = x_.copy(original);
            for (auto& [node, attribute, id] : relationship_ids(x_, anchor)) {
                const Rel* r = p.s_drawing_rels.by_id(id);
                if (r == nullptr) continue;
                Owned rel = x_.copy(r->el);
                std::string rid = used.fresh();
                x_.set(rel, "Id", rid);
                if (r->target) x_.set(rel, "Target", relative(name, *r->target));
                x_.append(rels, rel);
                x_.set(node, attribute, rid);
            }
            for (Owned& e : x_.iter(anchor))
                if (local_name(x_.tag(e)) == "cNvPr") x_.set(e, "id", std::to_string(++next));
            x_.append(root, anchor);
        }
        put(rels_name(name), x_.serialize(rels));
        changed = true;
    }
    if (changed) put(name, x_.serialize(root));
}

// The template's VML keeps its controls and the notes of the comments
// the saved sheet still has; notes for comments it gained come from the
// saved VML.
void Merge::finish_vml(const std::string& name, Plan& p) {
    Owned root;
    try {
        root = parse(name);
    } catch (const PyError&) {
        if (!x_.syntax_error_pending()) throw;
        PyErr_Clear();  // kept as the template has it
        return;
    }
    bool changed = false;
    std::set<std::pair<long, long>> present;
    for (auto& [cell, shape] : notes_of(x_, root)) {
        if (p.comment_cells.count(cell)) {
            present.insert(cell);
        } else if (Owned parent = x_.parent(shape)) {
            x_.remove(parent, shape);
            changed = true;
        }
    }
    std::vector<Owned> extra;
    for (auto& [cell, shape] : p.notes)
        if (p.comment_cells.count(cell) && present.insert(cell).second) extra.push_back(shape);
    if (!extra.empty()) {
        bool has_type = false;
        for (Owned& type : x_.iter(root, clark(vml_ns, "shapetype")))
            if (x_.get(type, "id").value_or("") == "_x0000_t202") has_type = true;
        if (!has_type && p.note_type) x_.append(root, x_.copy(p.note_type));
        long next = 1024;
        for (Owned& shape : x_.iter(root, clark(vml_ns, "shape"))) {
            std::string id = x_.get(shape, "id").value_or("");
            std::size_t digits = id.size();
            while (digits > 0 && std::isdigit(static_cast<unsigned char>(id[digits - 1]))) --digits;
            if (auto n = number(id.substr(digits))) next = std::max(next, *n);
        }
        for (Owned& shape : extra) {
            Owned copy = x_.copy(shape);
            x_.set(copy, "id", "_x0000_s" + std::to_string(++next));
            x_.append(root, copy);
        }
        changed = true;
    }
    if (changed) put(name, x_.serialize_bare(root));
}
}  // namespace murvel::gridfill::restore
