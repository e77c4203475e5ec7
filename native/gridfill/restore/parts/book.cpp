// The workbook part and what hangs from it: the parts the library drops,
// the extensions that name them, pivot cache records, slicer caches' sheet
// numbers and the theme's pictures.
#include "merge.hpp"

#include "sheet_elements.hpp"

namespace murvel::gridfill::restore {

namespace {

// Workbook relationships to parts that the workbook library drops and that
// come back from the template when the saved workbook has none of the type:
// pictures in cells (value metadata and rich values), the people of threaded
// comments, cell check boxes, slicer and timeline caches.
constexpr const char* book_kinds[] = {
    "sheetMetadata", "rdRichValue", "rdRichValueStructure", "rdRichValueTypes", "richValueRel",
    "rdSupportingPropertyBag", "rdSupportingPropertyBagStructure", "rdArray", "person", "FeaturePropertyBag",
    "slicerCache", "timelineCache",
};

}  // namespace

// The workbook's own parts that the library drops, the extensions of the
// workbook part that name them, the theme's pictures and the styles of
// cell check boxes.
void Merge::restore_book() {
    auto id_map = carry_relationships(t_book_, s_book_, book_kinds);
    Owned t_root = x_.parse(t_.bytes(t_book_));
    if (!id_map.empty()) {
        Owned s_root = parse(s_book_);
        if (put_back_extensions(t_root, s_root, id_map)) put(s_book_, x_.serialize(s_root));
    }
    Rels t_rels = read_rels(x_, t_, t_book_);
    for (const Rel& r : t_rels.list) {
        auto carried = id_map.find(r.id);
        if (carried == id_map.end() || (r.type != "slicerCache" && r.type != "timelineCache")) continue;
        slicers_kept_ = true;
        renumber_sheet_ids(carried_.at(*r.target), t_root);
    }
    restore_theme(t_rels);
    read_ext_styles(t_rels);
    restore_cache_records();
}

// A pivot cache definition names its records part by r:id; the library
// writes the records under one name and the relationship under another
// (or the same name for every cache). Each definition gets the records
// its template counterpart has.
void Merge::restore_cache_records() {
    const std::string r_id = clark(office_rels_ns, "id");
    for (auto& [t_part, s_part] : cache_pairs_) {
        if (!parts_.has(s_part) || !t_.has(t_part)) continue;
        Owned s_root = parse(s_part);
        if (local_name(x_.tag(s_root)) != "pivotCacheDefinition") continue;
        auto id = x_.get(s_root, r_id);
        if (!id) continue;
        Owned t_root = x_.parse(t_.bytes(t_part));
        Rels t_rels = read_rels(x_, t_, t_part);
        const Rel* records = t_rels.by_id(x_.get(t_root, r_id).value_or(""));
        if (!records || !records->target || !t_.has(*records->target)) continue;
        Owned root = rels_root(s_part);
        for (Owned& rel : x_.children(root))
            if (x_.get(rel, "Id").value_or("") == *id) x_.remove(root, rel);
        Owned rel = x_.copy(records->el);
        x_.set(rel, "Id", *id);
        x_.set(rel, "Target", relative(s_part, carry(*records->target)));
        x_.append(root, rel);
        put(rels_name(s_part), x_.serialize(root));
    }
}

// Give the result root `s_root` the template's extension elements (ext
// children of extLst) that it lacks, when every relationship they name
// came back (`id_map`). True when something was added.
bool Merge::put_back_extensions(PyObject* t_root, PyObject* s_root, const std::map<std::string, std::string>& id_map) {
    const std::string ext_list = clark(main_ns, "extLst");
    Owned t_list = x_.find(t_root, ext_list);
    if (!t_list) return false;
    Owned s_list = x_.find(s_root, ext_list);
    std::set<std::string> uris;
    if (s_list)
        for (Owned& ext : x_.children(s_list)) uris.insert(x_.get(ext, "uri").value_or(""));
    bool added = false;
    for (Owned& ext : x_.children(t_list)) {
        if (x_.tag(ext).empty() || uris.count(x_.get(ext, "uri").value_or(""))) continue;
        Owned copy = x_.copy(ext);
        bool complete = true;
        for (auto& [node, attribute, id] : relationship_ids(x_, copy)) {
            auto mapped = id_map.find(id);
            if (mapped == id_map.end()) {
                complete = false;
                break;
            }
            x_.set(node, attribute, mapped->second);
        }
        if (!complete) continue;
        if (!s_list) {
            Owned attrib(PyDict_New()), nsmap(PyDict_New());
            s_list = x_.element(text(ext_list), attrib, nsmap);
            x_.append(s_root, s_list);
        }
        x_.append(s_list, copy);
        added = true;
    }
    return added;
}

// A slicer or timeline cache names its pivot tables' sheets by sheetId,
// which the library renumbers: the template's Ids become the saved
// workbook's, through the sheets' names.
void Merge::renumber_sheet_ids(const std::string& part, PyObject* t_book_root) {
    std::map<std::string, std::string> t_ids, s_ids;  // sheetId -> name, name -> sheetId
    for (Owned& sheet : x_.iter(t_book_root, clark(main_ns, "sheet")))
        t_ids[x_.get(sheet, "sheetId").value_or("")] = x_.get(sheet, "name").value_or("");
    Owned s_book_root = parse(s_book_);
    for (Owned& sheet : x_.iter(s_book_root, clark(main_ns, "sheet")))
        s_ids[x_.get(sheet, "name").value_or("")] = x_.get(sheet, "sheetId").value_or("");
    Owned root = parse(part);
    bool changed = false;
    for (Owned& el : x_.iter(root)) {
        if (local_name(x_.tag(el)) != "pivotTable") continue;
        auto tab = x_.get(el, "tabId");
        if (!tab) continue;
        auto name = t_ids.find(*tab);
        if (name == t_ids.end()) continue;
        auto id = s_ids.find(name->second);
        if (id == s_ids.end() || id->second == *tab) continue;
        x_.set(el, "tabId", id->second);
        changed = true;
    }
    if (changed) put(part, x_.serialize(root));
}

// The library writes the template's theme as it is, without the
// relationships of the pictures the theme fills with.
void Merge::restore_theme(const Rels& t_book_rels) {
    std::optional<std::string> t_theme, s_theme;
    for (const Rel& r : t_book_rels.list)
        if (r.type == "theme" && r.target && t_.has(*r.target)) t_theme = r.target;
    for (const Rel& r : read_rels(x_, parts_, s_book_).list)
        if (r.type == "theme" && r.target && parts_.has(*r.target)) s_theme = r.target;
    if (!t_theme || !s_theme || parts_.find(rels_name(*s_theme))) return;
    Rels t_rels = read_rels(x_, t_, *t_theme);
    if (!t_rels.root || t_rels.list.empty()) return;
    Owned root = rels_root(*s_theme);
    for (const Rel& r : t_rels.list) {
        Owned rel = x_.copy(r.el);
        if (!r.external && r.target) {
            if (!t_.has(*r.target)) continue;
            x_.set(rel, "Target", relative(*s_theme, carry(*r.target)));
        }
        x_.append(root, rel);
    }
    put(rels_name(*s_theme), x_.serialize(root));
}
}  // namespace murvel::gridfill::restore
