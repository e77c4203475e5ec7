// The children of a sheet: see sheet_elements.hpp.
#include "sheet_elements.hpp"

#include "names.hpp"

#include <string_view>

namespace murvel::gridfill::restore {

namespace {

// The children of a worksheet or chart sheet, in the order the schema wants
// them (a chart sheet's own children keep the same relative order).
constexpr const char* schema_order[] = {
    "sheetPr", "dimension", "sheetViews", "sheetFormatPr", "cols", "sheetData", "sheetCalcPr",
    "sheetProtection", "protectedRanges", "scenarios", "autoFilter", "sortState", "dataConsolidate",
    "customSheetViews", "mergeCells", "phoneticPr", "conditionalFormatting", "dataValidations", "hyperlinks",
    "printOptions", "pageMargins", "pageSetup", "headerFooter", "rowBreaks", "colBreaks", "customProperties",
    "cellWatches", "ignoredErrors", "smartTags", "drawing", "legacyDrawing", "legacyDrawingHF", "drawingHF",
    "picture", "oleObjects", "controls", "webPublishItems", "tableParts", "extLst",
};

// The sheet elements whose parts come back from the template.
constexpr const char* drawing_kinds[] = {
    "drawing", "legacyDrawing", "legacyDrawingHF", "drawingHF", "picture", "oleObjects", "controls", "extLst",
    // the library rewrites conditional formats (renumbering their formats,
    // dropping rules it cannot read) in ways some readers fail on
    "conditionalFormatting",
};

}  // namespace

const std::string alternate_tag = clark(mc_ns, "AlternateContent");

// The rank is the index in schema_order, so a lower rank belongs earlier in the sheet: "sheetData"
// gives 5, "drawing" 29 and "legacyDrawing" 30. Callers must handle -1 apart from the rest, as it
// would otherwise sort before "sheetPr".
int schema_rank(const std::string& kind) {
    for (std::size_t i = 0; i < std::size(schema_order); ++i)
        if (kind == schema_order[i]) return static_cast<int>(i);
    return -1;
}

std::string kind_of(const Xml& x, PyObject* el) {
    std::string tag = x.tag(el);
    if (tag == alternate_tag) {
        // The first child with a tag decides, whichever branch holds it: an empty first branch
        // falls through to the next one. Its namespace is not checked, unlike that of a direct
        // child below.
        for (Owned& branch : x.children(el))
            for (Owned& child : x.children(branch)) {
                std::string inner = x.tag(child);
                if (!inner.empty()) return local_name(inner);
            }
        return "";
    }
    // An element of a foreign namespace gives "" even if its local name matches a sheet child's.
    return starts_with(tag, std::string("{") + main_ns + "}") ? local_name(tag) : "";
}

bool is_drawing_kind(const std::string& kind) { return one_of(kind, drawing_kinds); }

// The search is over raw text, so a match in a cell's string or an attribute counts too: true
// means only "perhaps". A kind added to drawing_kinds needs a name here that finds it, or sheets
// holding only that kind would be reported as having none.
bool may_name_drawing_kinds(PyObject* data) {
    // Anything but bytes cannot be searched here, so the answer is the cautious one.
    if (!PyBytes_Check(data)) return true;
    const std::string_view bytes(PyBytes_AS_STRING(data), static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
    if (bytes.find('\0') != std::string_view::npos) return true;
    for (const char* name : {"rawing", "picture", "oleObjects", "controls", "extLst", "conditionalFormatting"})
        if (bytes.find(name) != std::string_view::npos) return true;
    return false;
}

// Attributes are matched by namespace alone, so r:id, r:embed and others are all found, whatever
// prefix the document uses. Each result holds its element, so a caller can rewrite the Id in
// place.
std::vector<std::tuple<Owned, std::string, std::string>> relationship_ids(const Xml& x, PyObject* el) {
    std::vector<std::tuple<Owned, std::string, std::string>> out;
    const std::string r_prefix = std::string("{") + office_rels_ns + "}";
    for (Owned& node : x.iter(el)) {
        if (x.tag(node).empty()) continue;
        for (auto& [name, value] : x.items(node))
            if (starts_with(name, r_prefix)) out.emplace_back(node, name, value);
    }
    return out;
}

Owned prefixes_needed(const Xml& x, PyObject* el) {
    Owned out(PyDict_New());
    // Requires is written without a namespace, while the other three belong to the
    // markup-compatibility namespace and need qualified names.
    const std::string attributes[] = {"Requires", clark(mc_ns, "Ignorable"), clark(mc_ns, "ProcessContent"),
                                      clark(mc_ns, "MustUnderstand")};
    for (Owned& node : x.iter(el)) {
        if (x.tag(node).empty()) continue;
        // Fetched at the first attribute found, since few elements carry one, and then shared by
        // the node's remaining attributes.
        Owned nsmap;
        for (const std::string& attribute : attributes) {
            auto value = x.get(node, attribute);
            if (!value) continue;
            if (!nsmap) nsmap = x.nsmap(node);
            for (const std::string& word : split_words(*value)) {
                // ProcessContent lists element names, so "x14:foo" is cut to "x14". A bare prefix
                // has no colon, find gives npos and the whole word is kept.
                Owned prefix = text(word.substr(0, word.find(':')));
                PyObject* uri = PyDict_GetItemWithError(nsmap, prefix);
                if (uri == nullptr && PyErr_Occurred()) raise_current();
                // A prefix with no namespace in scope is skipped. If two nodes bind one prefix
                // differently, the later node's namespace replaces the earlier one.
                if (uri != nullptr) check(PyDict_SetItem(out, prefix, uri));
            }
        }
    }
    return out;
}

// Prefixes inside attribute values are plain text to an XML library, so nothing else carries their
// declarations along when an element is copied. Callers must go on with the returned element,
// which may not be the one passed in.
Owned declaring(const Xml& x, Owned el, PyObject* needed) {
    Owned nsmap = x.nsmap(el);
    bool missing = false;
    PyObject *prefix, *uri;
    Py_ssize_t pos = 0;
    while (PyDict_Next(needed, &pos, &prefix, &uri)) {
        PyObject* have = PyDict_GetItemWithError(nsmap, prefix);
        if (have == nullptr && PyErr_Occurred()) raise_current();
        // A prefix bound to another namespace counts as missing too, and the needed binding
        // replaces it.
        if (have == nullptr || !check(PyObject_RichCompareBool(have, uri, Py_EQ))) {
            check(PyDict_SetItem(nsmap, prefix, uri));
            missing = true;
        }
    }
    if (!missing) return el;
    const State& st = x.st();
    Owned attrib(PyDict_New());
    for (auto& [name, value] : x.items(el)) check(PyDict_SetItem(attrib, text(name), text(value)));
    // The namespace map is given when an element is made, so extra declarations call for a new
    // element, to which the tag, attributes, text, tail and children are then carried over.
    Owned made = x.element(getattr(el, st.n_tag), attrib, nsmap);
    setattr(made, st.n_text, getattr(el, st.n_text));
    setattr(made, st.n_tail, getattr(el, st.n_tail));
    for (Owned& child : x.children(el)) x.append(made, child);
    return made;
}
}  // namespace murvel::gridfill::restore
