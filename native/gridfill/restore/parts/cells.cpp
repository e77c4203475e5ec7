// Styles, rows and cells: the template's differential formats, the styles
// of cell check boxes, and the rows' and cells' facts (sheet_text.hpp).
#include "merge.hpp"

#include "sheet_text.hpp"

#include <string_view>

namespace murvel::gridfill::restore {

// The template's cell styles that carry an extension (a cell check box).
void Merge::read_ext_styles(const Rels& t_book_rels) {
    // FeaturePropertyBag is looked up in the result, not the template, so restore_book has to call
    // carry_relationships before this.
    bool bags = false;
    for (const Rel& r : read_rels(x_, parts_, s_book_).list)
        if (r.type == "FeaturePropertyBag" && r.target && parts_.has(*r.target)) bags = true;
    if (!bags) return;  // the check boxes' properties did not come back
    std::optional<std::string> t_styles;
    for (const Rel& r : t_book_rels.list)
        if (r.type == "styles" && r.target && t_.has(*r.target)) t_styles = r.target;
    // Kept in a member because restyle and restore_formats load the saved style sheet through it.
    for (const Rel& r : read_rels(x_, parts_, s_book_).list)
        if (r.type == "styles" && r.target && parts_.has(*r.target)) s_styles_part_ = *r.target;
    if (!t_styles || s_styles_part_.empty()) return;
    Owned root = x_.parse(t_.bytes(*t_styles));
    Owned xfs = x_.find(root, clark(main_ns, "cellXfs"));
    if (!xfs) return;
    // Counts xf children alone, so index is the number by which a cell names its style; another
    // element between them shifts nothing.
    long index = 0;
    for (Owned& xf : x_.children(xfs)) {
        if (x_.tag(xf) != clark(main_ns, "xf")) continue;
        if (x_.find(xf, clark(main_ns, "extLst"))) t_ext_styles_.insert(index);
        ++index;
    }
    // restyle searches this tree for the extension to copy, so it must outlive this call.
    if (!t_ext_styles_.empty()) t_styles_ = root;
}

// The style a check-box cell gets: its saved style with the template
// style's extension, one new style per pair.
std::optional<long> Merge::restyle(long saved, long from_template) {
    // Cells that share both styles share one new style, so the style sheet grows with distinct
    // pairs and not with cells.
    auto done = restyled_.find({saved, from_template});
    if (done != restyled_.end()) return done->second;
    if (!s_styles_) s_styles_ = parse(s_styles_part_);
    const std::string xf_tag = clark(main_ns, "xf");
    Owned s_xfs = x_.find(s_styles_, clark(main_ns, "cellXfs"));
    Owned t_xfs = x_.find(t_styles_, clark(main_ns, "cellXfs"));
    if (!s_xfs || !t_xfs) return std::nullopt;
    // n drops by one at each xf and the match comes where it was 0: for n = 2 the tests see 2, 1,
    // 0 and the third xf is returned. A number past the end gives an empty Owned.
    auto nth = [&](PyObject* list, long n) -> Owned {
        for (Owned& xf : x_.children(list))
            if (x_.tag(xf) == xf_tag && n-- == 0) return xf;
        return Owned();
    };
    Owned base = nth(s_xfs, saved), source = nth(t_xfs, from_template);
    if (!base || !source) return std::nullopt;
    Owned made = x_.copy(base);
    const std::string ext_list = clark(main_ns, "extLst");
    // Without this removal the copy would hold two extension lists, its own and the template's.
    if (Owned old = x_.find(made, ext_list)) x_.remove(made, old);
    x_.append(made, x_.copy(x_.find(source, ext_list)));
    // Taken before the append, so count is also the new style's number: with 12 styles, numbered 0
    // to 11, the new one is 12 and the attribute becomes 13.
    long count = 0;
    for (Owned& xf : x_.children(s_xfs))
        if (x_.tag(xf) == xf_tag) ++count;
    x_.append(s_xfs, made);
    x_.set(s_xfs, "count", std::to_string(count + 1));
    restyled_[{saved, from_template}] = count;
    return count;
}

// The conditional formats that came back name the template's
// differential formats by number: the saved style sheet gets those.
void Merge::restore_formats() {
    std::optional<std::string> t_styles;
    for (const Rel& r : read_rels(x_, t_, t_book_).list)
        if (r.type == "styles" && r.target && t_.has(*r.target)) t_styles = r.target;
    // read_ext_styles returns before it fills this name when the result has no check box
    // properties, so the lookup is repeated here.
    if (s_styles_part_.empty())
        for (const Rel& r : read_rels(x_, parts_, s_book_).list)
            if (r.type == "styles" && r.target && parts_.has(*r.target)) s_styles_part_ = *r.target;
    if (!t_styles || s_styles_part_.empty()) return;
    Owned t_root = x_.parse(t_.bytes(*t_styles));
    const std::string dxfs_tag = clark(main_ns, "dxfs");
    Owned t_dxfs = x_.find(t_root, dxfs_tag);
    if (!t_dxfs) return;
    // Reuses the tree that restyle may already have extended; a fresh parse of the part would lack
    // those styles.
    if (!s_styles_) s_styles_ = parse(s_styles_part_);
    Owned s_dxfs = x_.find(s_styles_, dxfs_tag);
    Owned copy = x_.copy(t_dxfs);
    // The whole list is replaced, in its old position, because merging two lists would shift the
    // numbers that the conditional formats use.
    if (s_dxfs) {
        Owned parent = x_.parent(s_dxfs);
        Py_ssize_t at = x_.index(parent, s_dxfs);
        x_.remove(parent, s_dxfs);
        x_.insert(parent, at, copy);
        return;
    }
    // after the cell styles, before the table styles and what follows
    static const char* const later[] = {"tableStyles", "colors", "extLst"};
    auto children = x_.children(s_styles_);
    // Stays at the end when none of the later elements is present; with fonts, cellXfs,
    // tableStyles it becomes 2.
    Py_ssize_t at = static_cast<Py_ssize_t>(children.size());
    for (std::size_t i = 0; i < children.size(); ++i)
        if (one_of(local_name(x_.tag(children[i])), later)) {
            at = static_cast<Py_ssize_t>(i);
            break;
        }
    x_.insert(s_styles_, at, copy);
}

void Merge::restore_rows_and_cells(const std::string& t_part, const std::string& s_part) {
    PyObject* t_bytes = t_.bytes(t_part);
    if (!PyBytes_Check(t_bytes)) return;
    std::string_view t_text(PyBytes_AS_STRING(t_bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(t_bytes)));
    // Leaves before the sheet is read in full when this test finds nothing to bring back.
    if (!may_have_sheet_facts(t_text, !t_ext_styles_.empty())) return;
    SheetFacts facts = read_sheet_facts(t_text, t_ext_styles_);
    checkpoint();
    if (facts.empty()) return;
    PyObject* s_bytes = parts_.bytes(s_part);
    if (!PyBytes_Check(s_bytes)) return;
    std::string_view s_text(PyBytes_AS_STRING(s_bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(s_bytes)));
    // The callback turns a pair of style numbers into a new style's number, adding to the style
    // sheet tree while the sheet text is processed.
    auto changed = apply_sheet_facts(
        s_text, facts, [&](long saved, long from_template) { return restyle(saved, from_template); },
        [] { checkpoint(); });
    // An empty result leaves the saved sheet's bytes as they were.
    if (changed)
        put(s_part, Owned(PyBytes_FromStringAndSize(changed->data(), static_cast<Py_ssize_t>(changed->size()))));
}
}  // namespace murvel::gridfill::restore
