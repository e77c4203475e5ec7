// The restoration of a saved workbook from its template, done part by part.
//
// The workbook library renames and renumbers what it saves: sheet parts go
// by tab order, drawing parts by sheet order, a comment's VML becomes
// xl/drawings/commentsDrawingN.vml. Copying the template's folders over the
// saved package by file name therefore gives sheets each other's drawings
// and leaves relationships pointing nowhere. Here the two packages are
// paired through what they say about themselves instead. The Python this
// file corresponds to, in outline:
//
//     def restore_by_parts(template_path, save_path):
//         t, s = parts(template_path), parts(save_path)   # {part name: entry}, read on demand
//         if workbook(t) is None or workbook(s) is None:   # by _rels/.rels, else content types
//             return False                                 # left to the folder copy
//         result = dict(s)
//         pairs = [(t_sheet, s_sheet) for name, s_sheet in workbook_sheets(s).items()
//                  if (t_sheet := workbook_sheets(t).get(name))]
//         pair pivot caches by cacheId
//         restore_book()
//         # the workbook's relationships to parts the library drops (rich
//         # values and metadata of pictures in cells, people of threaded
//         # comments, check-box property bags, slicer and timeline caches),
//         # carried with the workbook extensions that name them; the theme's
//         # pictures; each pivot cache's own records
//         plans = [plan(t_sheet, s_sheet) for t_sheet, s_sheet in pairs]
//         # plan: take the drawing, legacyDrawing, legacyDrawingHF, drawingHF,
//         # picture, oleObjects, controls, conditionalFormatting and extLst
//         # elements that the template sheet has out of the saved sheet, with
//         # their relationships; keep aside the picture anchors of the saved
//         # drawing that the template's drawing does not have (matched by place
//         # and picture), the saved VML's notes and the cells that have comments
//         collect_garbage(result)                          # what nothing reaches
//         for p in plans:
//             for element in p.template_elements:          # in schema order
//                 for rid in element's r:* attributes:
//                     name = carry(target)                 # the part and all it reaches,
//                                                          # under a name free in result
//                     add a relationship to it with a fresh Id
//                 insert a copy of element, its Ids renamed, at its schema place
//             append the kept picture anchors to the carried drawing
//             merge the kept notes into the carried VML
//         for each pair: carry threaded comments; put back the rows' height
//         rule, the cells' value metadata (vm) and check-box styles
//         the template's differential formats, when its conditional formats came back
//         collect_garbage(result); drop_dangling_relationships(result)
//         declare_content_types(result)                    # from the template's declarations
//         write result beside save_path, then os.replace it over save_path
//         return True
//
// A part is read only when the restoration parses it; every other part goes
// from archive to archive in pieces, and a part that nothing reaches is never
// read at all. Sheets are parsed without their cell table. Nothing is
// extracted to disk. Packages that have no workbook part (a bare tree of
// parts) are left to the folder-by-folder chain of restore_save.
#include "state.hpp"
#include "sheet_text.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace murvel::gridfill {
namespace {

constexpr const char* mc_ns = "http://schemas.openxmlformats.org/markup-compatibility/2006";
constexpr const char* xdr_ns = "http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing";
constexpr const char* a_ns = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr const char* vml_ns = "urn:schemas-microsoft-com:vml";
constexpr const char* excel_ns = "urn:schemas-microsoft-com:office:excel";
constexpr const char* content_types_part = "[Content_Types].xml";
constexpr const char* package_rels_part = "_rels/.rels";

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

// Workbook relationships to parts that the workbook library drops and that
// come back from the template when the saved workbook has none of the type:
// pictures in cells (value metadata and rich values), the people of threaded
// comments, cell check boxes, slicer and timeline caches.
constexpr const char* book_kinds[] = {
    "sheetMetadata", "rdRichValue", "rdRichValueStructure", "rdRichValueTypes", "richValueRel",
    "rdSupportingPropertyBag", "rdSupportingPropertyBagStructure", "rdArray", "person", "FeaturePropertyBag",
    "slicerCache", "timelineCache",
};

// Sheet relationships of the same kind, to parts that no element of the
// sheet names.
constexpr const char* sheet_kinds[] = {"threadedComment"};

// Relationship types that lead from a carried part to the workbook's own
// structure: those parts are never copied.
constexpr const char* stop_types[] = {
    "worksheet", "chartsheet", "officeDocument", "pivotTable", "pivotCacheDefinition", "table", "externalLink",
    "slicer", "slicerCache", "sharedStrings", "styles", "theme", "calcChain", "comments", "dialogsheet",
    "macrosheet",
};

template <std::size_t N>
bool one_of(const std::string& s, const char* const (&list)[N]) {
    return std::any_of(std::begin(list), std::end(list), [&](const char* item) { return s == item; });
}

int schema_rank(const std::string& kind) {
    for (std::size_t i = 0; i < std::size(schema_order); ++i)
        if (kind == schema_order[i]) return static_cast<int>(i);
    return -1;
}

std::string clark(const char* ns, const char* name) { return std::string("{") + ns + "}" + name; }

std::string local_name(const std::string& tag) {
    auto brace = tag.rfind('}');
    return brace == std::string::npos ? tag : tag.substr(brace + 1);
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string strip(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string utf8(PyObject* s) {
    Py_ssize_t n = 0;
    const char* c = PyUnicode_AsUTF8AndSize(s, &n);
    if (c == nullptr) raise_current();
    return std::string(c, static_cast<std::size_t>(n));
}

Owned text(const std::string& s) {
    return Owned(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

std::vector<std::string> split_words(const std::string& s) {
    std::vector<std::string> out;
    std::string word;
    for (char c : s) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!word.empty()) out.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) out.push_back(word);
    return out;
}

// ---------------------------------------------------------------------------
// Part names: package paths with "/" separators, no leading "/".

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

std::string rels_name(const std::string& part) {
    std::string dir = dirname(part);
    return (dir.empty() ? "" : dir + "/") + "_rels/" + basename(part) + ".rels";
}

// The part whose relationships `name` holds, if it is a relationships part.
std::optional<std::string> source_of_rels(const std::string& name) {
    std::string dir = dirname(name), base = basename(name);
    if (basename(dir) != "_rels" || base.size() <= 5 || base.substr(base.size() - 5) != ".rels") return std::nullopt;
    std::string owner_dir = dirname(dir);
    return (owner_dir.empty() ? "" : owner_dir + "/") + base.substr(0, base.size() - 5);
}

bool has_scheme(const std::string& target) {
    if (target.empty() || !std::isalpha(static_cast<unsigned char>(target[0]))) return false;
    for (char c : target) {
        if (c == ':') return true;
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '.' && c != '-') return false;
    }
    return false;
}

// The part that an internal relationship of `source` names, or nothing for
// a fragment ("#Sheet!A1") or a target outside the package.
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

// The target that names `part` from a relationship of `source`.
std::string relative(const std::string& source, const std::string& part) {
    std::vector<std::string> from = dirname(source).empty() ? std::vector<std::string>{} : segments(dirname(source));
    std::vector<std::string> to = segments(part);
    std::size_t common = 0;
    while (common < from.size() && common + 1 < to.size() && from[common] == to[common]) ++common;
    std::string out;
    for (std::size_t i = common; i < from.size(); ++i) out += "../";
    for (std::size_t i = common; i < to.size(); ++i) out += to[i] + (i + 1 < to.size() ? "/" : "");
    return out;
}

// Relationship Ids in use in one relationships part, and new ones for it:
// rId1, rId2, ... skipping those in use.
struct IdPool {
    std::set<std::string> used;
    long next = 0;

    std::string fresh() {
        for (;;) {
            std::string id = "rId" + std::to_string(++next);
            if (used.insert(id).second) return id;
        }
    }
};

std::string short_type(const std::string& type) {
    auto slash = type.rfind('/');
    return slash == std::string::npos ? type : type.substr(slash + 1);
}

std::string extension_of(const std::string& part) {
    std::string base = basename(part);
    auto dot = base.rfind('.');
    return dot == std::string::npos ? "" : lower(base.substr(dot + 1));
}

// 0-based (row, column) of a cell reference such as "B7" or "$B$7".
std::optional<std::pair<long, long>> cell_index(const std::string& ref) {
    std::size_t i = 0;
    if (i < ref.size() && ref[i] == '$') ++i;
    long column = 0;
    std::size_t letters = i;
    while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) {
        if (column > 100000) return std::nullopt;  // no such column, and no overflow either
        column = column * 26 + (std::toupper(static_cast<unsigned char>(ref[i++])) - 'A' + 1);
    }
    if (i == letters || column > 100000) return std::nullopt;
    if (i < ref.size() && ref[i] == '$') ++i;
    if (i == ref.size()) return std::nullopt;
    long row = 0;
    for (; i < ref.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(ref[i])) || row > 10000000) return std::nullopt;
        row = row * 10 + (ref[i] - '0');
    }
    return std::make_pair(row - 1, column - 1);
}

std::optional<long> number(const std::string& s) {
    std::string t = strip(s);
    if (t.empty() || t.size() > 15) return std::nullopt;
    long n = 0;
    for (char c : t) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

// ---------------------------------------------------------------------------
// Element trees, through the module's lxml.

class Xml {
public:
    Xml(const State& st, PyObject* module) : st_(st) {
        etree_ = late(module, st.n_etree);
        // No entity expansion, no network, no external DTD.
        Owned parser_class = getattr(etree_, st.n_XMLParser);
        Owned kw(Py_BuildValue("(sss)", "resolve_entities", "no_network", "load_dtd"));
        parser_ = call_kw(parser_class, 0, kw, Py_False, Py_True, Py_False);
        syntax_error_ = getattr(etree_, st.n_XMLSyntaxError);
        tostring_kw_ = Owned(Py_BuildValue("(sss)", "xml_declaration", "encoding", "standalone"));
        plain_kw_ = Owned(Py_BuildValue("(ss)", "xml_declaration", "encoding"));
        element_kw_ = Owned(Py_BuildValue("(ss)", "attrib", "nsmap"));
        utf8_ = str("UTF-8");
    }

    Owned parse(PyObject* data) const { return call_method(etree_, st_.n_fromstring, data, parser_.get()); }

    // Is the pending exception a syntax error of the XML library?
    bool syntax_error_pending() const { return PyErr_ExceptionMatches(syntax_error_) != 0; }

    // A part's bytes: with a standalone XML declaration, or (VML) without any.
    Owned serialize(PyObject* root) const {
        Owned tostring = getattr(etree_, st_.n_tostring);
        return call_kw(tostring, 1, tostring_kw_, root, Py_True, utf8_.get(), Py_True);
    }
    Owned serialize_bare(PyObject* root) const {
        Owned tostring = getattr(etree_, st_.n_tostring);
        return call_kw(tostring, 1, plain_kw_, root, Py_False, utf8_.get());
    }

    // The tag in {namespace}name form; "" for comments and processing instructions.
    std::string tag(PyObject* el) const {
        Owned t = getattr(el, st_.n_tag);
        return PyUnicode_Check(t.get()) ? utf8(t) : std::string();
    }
    std::optional<std::string> get(PyObject* el, const std::string& name) const {
        Owned v = call_method(el, st_.n_get, text(name).get());
        if (v.get() == Py_None) return std::nullopt;
        return utf8(v);
    }
    void set(PyObject* el, const std::string& name, const std::string& value) const {
        Owned ignored = call_method(el, st_.n_set, text(name).get(), text(value).get());
    }
    void unset(PyObject* el, const std::string& name) const {
        Owned attrib = getattr(el, st_.n_attrib);
        check(PyObject_DelItem(attrib, text(name)));
    }
    std::vector<std::pair<std::string, std::string>> items(PyObject* el) const {
        std::vector<std::pair<std::string, std::string>> out;
        placeholder::for_each(call_method(el, st_.n_items), [&](PyObject* pair) {
            // (name, value) pairs, whatever element class the module's etree makes
            Owned name(PySequence_GetItem(pair, 0)), value(PySequence_GetItem(pair, 1));
            out.emplace_back(utf8(name), utf8(value));
        });
        return out;
    }
    std::string text_of(PyObject* el) const {
        Owned t = getattr(el, st_.n_text);
        return PyUnicode_Check(t.get()) ? utf8(t) : std::string();
    }
    std::vector<Owned> list(PyObject* iterable) const {
        std::vector<Owned> out;
        placeholder::for_each(iterable, [&](PyObject* item) { out.push_back(Owned::borrowing(item)); });
        return out;
    }
    std::vector<Owned> children(PyObject* el) const { return list(el); }
    // Every element below and including `el` with that tag (all with "").
    std::vector<Owned> iter(PyObject* el, const std::string& tag = "") const {
        Owned it = tag.empty() ? call_method(el, st_.n_iter) : call_method(el, st_.n_iter, text(tag).get());
        return list(it);
    }
    Owned find(PyObject* el, const std::string& tag) const {
        Owned found = call_method(el, st_.n_find, text(tag).get());
        return found.get() == Py_None ? Owned() : found;
    }
    Owned parent(PyObject* el) const {
        Owned p = call_method(el, st_.n_getparent);
        return p.get() == Py_None ? Owned() : p;
    }
    void remove(PyObject* parent, PyObject* child) const { Owned ignored = call_method(parent, st_.n_remove, child); }
    void append(PyObject* parent, PyObject* child) const { Owned ignored = call_method(parent, st_.n_append, child); }
    void insert(PyObject* parent, Py_ssize_t i, PyObject* child) const {
        Owned at(PyLong_FromSsize_t(i));
        Owned ignored = call_method(parent, st_.n_insert, at.get(), child);
    }
    Py_ssize_t index(PyObject* parent, PyObject* child) const {
        Owned i = call_method(parent, st_.n_index, child);
        Py_ssize_t n = PyLong_AsSsize_t(i);
        if (n == -1 && PyErr_Occurred()) raise_current();
        return n;
    }
    Owned copy(PyObject* el) const {
        Owned memo(PyDict_New());
        return call_method(el, st_.n___deepcopy__, memo.get());
    }
    // etree.Element(tag, attrib=..., nsmap=...)
    Owned element(PyObject* tag, PyObject* attrib, PyObject* nsmap) const {
        Owned make = getattr(etree_, st_.n_Element);
        return call_kw(make, 1, element_kw_, tag, attrib, nsmap);
    }
    Owned nsmap(PyObject* el) const { return getattr(el, st_.n_nsmap); }
    const State& st() const { return st_; }

private:
    const State& st_;
    Owned etree_, parser_, syntax_error_, tostring_kw_, plain_kw_, element_kw_, utf8_;
};

// ---------------------------------------------------------------------------
// Packages.

// Give Ctrl-C its chance: the long loops below call this now and then.
inline void checkpoint() {
    if (PyErr_CheckSignals() < 0) raise_current();
}

// The parts of a package. A part is read from its archive only when it is
// first asked for; one that nobody asks for is never read, and goes from
// archive to archive in pieces when the result is written. Part names are
// looked up as the package convention wants, without regard to letter case.
class Parts {
public:
    struct Entry {
        Owned data;     // the bytes, once read or once given
        Owned archive;  // the open archive that holds the part (null for given bytes)
        Owned info;     // and its entry there
        unsigned long crc = 0;
        long long size = -1;
    };

    // Every file entry of the open archive `archive`, in archive order; a
    // name given twice is the later entry, as the archive library reads it.
    void list(const State& st, PyObject* archive) {
        Owned crc_name = str("CRC"), size_name = str("file_size");
        placeholder::for_each(call_method(archive, st.n_infolist), [&](PyObject* info) {
            checkpoint();
            if (truth(call_method(info, st.n_is_dir))) return;
            Entry e;
            e.archive = Owned::borrowing(archive);
            e.info = Owned::borrowing(info);
            e.crc = PyLong_AsUnsignedLong(getattr(info, crc_name));
            e.size = PyLong_AsLongLong(getattr(info, size_name));
            if (PyErr_Occurred()) raise_current();
            adopt(utf8(getattr(info, st.n_filename)), std::move(e));
        });
    }

    bool has(const std::string& name) const { return map_.count(name) != 0; }

    // The name the package gives the part `name`: that name, or one that
    // differs from it only in letter case.
    std::optional<std::string> find(const std::string& name) const {
        if (map_.count(name)) return name;
        auto folded = folded_.find(lower(name));
        if (folded == folded_.end()) return std::nullopt;
        return folded->second;
    }
    // Is a part of this name, in any letter case, in the package?
    bool taken(const std::string& name) const { return folded_.count(lower(name)) != 0; }

    const Entry& entry(const std::string& name) const { return map_.at(name); }

    // The part's bytes, read once.
    PyObject* bytes(const std::string& name) const {
        Entry& e = map_.at(name);
        if (!e.data) e.data = call_method(e.archive, read_name, e.info.get());
        return e.data;
    }

    void put(const std::string& name, Owned data) {
        Entry e;
        e.data = std::move(data);
        adopt(name, std::move(e));
    }
    // The part `name` as `e` holds it (a part of another package, unread).
    void adopt(const std::string& given, Entry e) {
        std::string name = find(given).value_or(given);
        if (listed_.insert(name).second) order_.push_back(name);
        folded_.emplace(lower(name), name);
        map_[name] = std::move(e);
    }
    void drop(const std::string& name) {
        if (!map_.erase(name)) return;
        auto folded = folded_.find(lower(name));
        if (folded != folded_.end() && folded->second == name) folded_.erase(folded);
    }

    // The names of the parts, in the order they came.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        out.reserve(map_.size());
        for (const std::string& name : order_)
            if (map_.count(name)) out.push_back(name);
        return out;
    }

    Owned types;  // the parsed content-types part, or null
    PyObject* read_name = nullptr;  // interned "read"

private:
    mutable std::unordered_map<std::string, Entry> map_;
    std::unordered_map<std::string, std::string> folded_;  // lower case -> name
    std::vector<std::string> order_;
    std::unordered_set<std::string> listed_;
};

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

const std::string rel_tag = clark(package_rels_ns, "Relationship");

// The relationships of `part` ("" for the package's own) in `parts`; each
// internal target named as the package names that part.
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
        if (r.target)
            if (auto named = parts.find(*r.target)) r.target = named;
        r.el = el;
        out.ids.emplace(r.id, out.list.size());
        out.list.push_back(std::move(r));
    }
    return out;
}

struct Declared {
    std::optional<std::string> type;
    bool by_default = false;
};

const std::string override_tag = clark(content_types_ns, "Override");
const std::string default_tag = clark(content_types_ns, "Default");

// A package's content-type declarations, looked up by part name and by
// extension (the first declaration of each counts).
class Declarations {
public:
    Declarations() = default;
    Declarations(const Xml& x, PyObject* types) {
        if (types == nullptr) return;
        for (Owned& el : x.children(types)) {
            std::string tag = x.tag(el);
            if (tag == override_tag) {
                auto type = x.get(el, "ContentType");
                if (type) overrides_.emplace(lower(x.get(el, "PartName").value_or("")), *type);
            } else if (tag == default_tag) {
                std::string ext = lower(x.get(el, "Extension").value_or(""));
                auto type = x.get(el, "ContentType");
                if (type) defaults_.emplace(ext, *type);
                elements_.emplace(ext, el);
            }
        }
    }

    Declared of(const std::string& part) const {
        Declared d;
        auto over = overrides_.find("/" + lower(part));
        if (over != overrides_.end()) {
            d.type = over->second;
            return d;
        }
        auto by_ext = defaults_.find(extension_of(part));
        if (by_ext != defaults_.end()) {
            d.type = by_ext->second;
            d.by_default = true;
        }
        return d;
    }
    // The Default element for an extension, or null.
    PyObject* default_element(const std::string& ext) const {
        auto found = elements_.find(ext);
        return found == elements_.end() ? nullptr : found->second.get();
    }
    // The parts declared with a type that ends in `suffix`.
    std::vector<std::string> parts_of_type(const std::string& suffix) const {
        std::vector<std::string> out;
        for (auto& [part, type] : overrides_)
            if (type.size() >= suffix.size() && type.compare(type.size() - suffix.size(), suffix.size(), suffix) == 0)
                out.push_back(part.empty() || part[0] != '/' ? part : part.substr(1));
        return out;
    }

private:
    std::unordered_map<std::string, std::string> overrides_, defaults_;
    std::unordered_map<std::string, Owned> elements_;
};

// The workbook part: the one the package's relationships name, or else the
// one its content types declare as a workbook.
std::optional<std::string> book_of(const Xml& x, const Parts& pkg) {
    for (const Rel& r : read_rels(x, pkg, "").list)
        if (r.type == "officeDocument" && r.target && pkg.has(*r.target)) return r.target;
    Declarations types(x, pkg.types);
    for (const char* kind : {"sheet.main+xml", "template.main+xml", "sheet.macroEnabled.main+xml",
                             "template.macroEnabledTemplate.main+xml"})
        for (const std::string& part : types.parts_of_type(kind))
            if (auto named = pkg.find(part)) return named;
    return std::nullopt;
}

// The sheets (name, part) of the workbook `book` in workbook order.
std::vector<std::pair<std::string, std::string>> sheets_of(const Xml& x, const Parts& pkg, const std::string& book) {
    Rels rels = read_rels(x, pkg, book);
    std::vector<std::pair<std::string, std::string>> out;
    Owned root = x.parse(pkg.bytes(book));
    const std::string r_id = clark(office_rels_ns, "id");
    for (Owned& sheet : x.iter(root, clark(main_ns, "sheet"))) {
        const Rel* r = rels.by_id(x.get(sheet, r_id).value_or(""));
        auto name = x.get(sheet, "name");
        if (r && r->target && pkg.has(*r->target) && name) out.emplace_back(*name, *r->target);
    }
    return out;
}

// ---------------------------------------------------------------------------
// What the elements of a sheet are.

const std::string alternate_tag = clark(mc_ns, "AlternateContent");

// Which child of a sheet `el` is, looking through mc:AlternateContent to
// what its first branch holds; "" for anything else.
std::string kind_of(const Xml& x, PyObject* el) {
    std::string tag = x.tag(el);
    if (tag == alternate_tag) {
        for (Owned& branch : x.children(el))
            for (Owned& child : x.children(branch)) {
                std::string inner = x.tag(child);
                if (!inner.empty()) return local_name(inner);
            }
        return "";
    }
    return starts_with(tag, std::string("{") + main_ns + "}") ? local_name(tag) : "";
}

bool is_drawing_kind(const std::string& kind) { return one_of(kind, drawing_kinds); }

// Could the XML text `data` hold an element of a drawing kind? False only
// when it certainly does not: it is bytes in an encoding that writes names
// in ASCII (no NUL byte, so not UTF-16 or UTF-32), and none of the kinds'
// names ("rawing" stands for drawing, drawingHF, legacyDrawing and
// legacyDrawingHF) occurs in it.
bool may_name_drawing_kinds(PyObject* data) {
    if (!PyBytes_Check(data)) return true;
    const std::string_view bytes(PyBytes_AS_STRING(data), static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
    if (bytes.find('\0') != std::string_view::npos) return true;
    for (const char* name : {"rawing", "picture", "oleObjects", "controls", "extLst", "conditionalFormatting"})
        if (bytes.find(name) != std::string_view::npos) return true;
    return false;
}

// Every relationship-Id attribute below `el`: (element, attribute, Id).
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

// The namespace prefixes that markup-compatibility attributes below `el`
// name in their values (Requires="x14"), with the namespace each has there.
Owned prefixes_needed(const Xml& x, PyObject* el) {
    Owned out(PyDict_New());
    const std::string attributes[] = {"Requires", clark(mc_ns, "Ignorable"), clark(mc_ns, "ProcessContent"),
                                      clark(mc_ns, "MustUnderstand")};
    for (Owned& node : x.iter(el)) {
        if (x.tag(node).empty()) continue;
        Owned nsmap;
        for (const std::string& attribute : attributes) {
            auto value = x.get(node, attribute);
            if (!value) continue;
            if (!nsmap) nsmap = x.nsmap(node);
            for (const std::string& word : split_words(*value)) {
                Owned prefix = text(word.substr(0, word.find(':')));
                PyObject* uri = PyDict_GetItemWithError(nsmap, prefix);
                if (uri == nullptr && PyErr_Occurred()) raise_current();
                if (uri != nullptr) check(PyDict_SetItem(out, prefix, uri));
            }
        }
    }
    return out;
}

// `el`, or a copy of it that declares the prefixes in `needed` itself.
Owned declaring(const Xml& x, Owned el, PyObject* needed) {
    Owned nsmap = x.nsmap(el);
    bool missing = false;
    PyObject *prefix, *uri;
    Py_ssize_t pos = 0;
    while (PyDict_Next(needed, &pos, &prefix, &uri)) {
        PyObject* have = PyDict_GetItemWithError(nsmap, prefix);
        if (have == nullptr && PyErr_Occurred()) raise_current();
        if (have == nullptr || !check(PyObject_RichCompareBool(have, uri, Py_EQ))) {
            check(PyDict_SetItem(nsmap, prefix, uri));
            missing = true;
        }
    }
    if (!missing) return el;
    const State& st = x.st();
    Owned attrib(PyDict_New());
    for (auto& [name, value] : x.items(el)) check(PyDict_SetItem(attrib, text(name), text(value)));
    Owned made = x.element(getattr(el, st.n_tag), attrib, nsmap);
    setattr(made, st.n_text, getattr(el, st.n_text));
    setattr(made, st.n_tail, getattr(el, st.n_tail));
    for (Owned& child : x.children(el)) x.append(made, child);
    return made;
}

// ---------------------------------------------------------------------------
// A worksheet without its cell table. The restoration changes only the
// sheet's other children, so the cells (nearly all of a large sheet) are cut
// out of the text before the sheet is parsed and put back, as they were,
// into the text the changed tree gives: parsing and writing them would cost
// seconds and hundreds of megabytes, with no chance for an interrupt.

struct SheetText {
    Owned original;          // the sheet's bytes
    std::size_t begin = 0;   // the cell table's element in them: [begin, end)
    std::size_t end = 0;
    std::string qname;       // its name as written ("sheetData", "x:sheetData")
    bool cut = false;
};

bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; }

// Where the element named `local` (any prefix) begins in `text`: the '<'
// and its qualified name, or npos.
std::pair<std::size_t, std::string> find_element(std::string_view text, std::string_view local, std::size_t from = 0) {
    for (std::size_t at = text.find(local, from); at != std::string_view::npos; at = text.find(local, at + 1)) {
        std::size_t after = at + local.size();
        if (after >= text.size() || !(text[after] == '>' || text[after] == '/' || std::isspace(static_cast<unsigned char>(text[after]))))
            continue;
        std::size_t start = at;
        if (start > 0 && text[start - 1] == ':') {
            --start;
            while (start > 0 && name_char(text[start - 1])) --start;
        }
        if (start == 0 || text[start - 1] != '<') continue;
        return {start - 1, std::string(text.substr(start, after - start))};
    }
    return {std::string_view::npos, std::string()};
}

// The sheet's text with its cell table emptied, and where the table was.
std::pair<Owned, SheetText> without_cells(PyObject* data) {
    SheetText where;
    where.original = Owned::borrowing(data);
    if (!PyBytes_Check(data)) return {where.original, where};
    std::string_view text(PyBytes_AS_STRING(data), static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
    if (text.find('\0') != std::string_view::npos) return {where.original, where};
    std::string_view head = text.substr(0, std::min<std::size_t>(text.size(), 200));
    auto declared = head.find("encoding=");
    if (declared != std::string_view::npos) {
        std::string encoding = lower(std::string(head.substr(declared + 10, 5)));
        if (encoding != "utf-8") return {where.original, where};
    }
    auto [begin, qname] = find_element(text, "sheetData");
    if (begin == std::string_view::npos) return {where.original, where};
    std::size_t open_end = text.find('>', begin);
    if (open_end == std::string_view::npos || text[open_end - 1] == '/') return {where.original, where};
    std::size_t close = text.find("</" + qname, open_end);
    if (close == std::string_view::npos) return {where.original, where};
    std::size_t end = text.find('>', close);
    if (end == std::string_view::npos) return {where.original, where};
    where.begin = begin;
    where.end = end + 1;
    where.qname = qname;
    where.cut = true;
    std::string skeleton;
    skeleton.reserve(begin + (open_end - begin) + 2 + (text.size() - where.end));
    skeleton.append(text.substr(0, open_end)).append("/>").append(text.substr(where.end));
    return {Owned(PyBytes_FromStringAndSize(skeleton.data(), static_cast<Py_ssize_t>(skeleton.size()))), where};
}

// The text of the changed skeleton with the cell table put back.
Owned with_cells(Owned written, const SheetText& where) {
    if (!where.cut) return written;
    std::string_view text(PyBytes_AS_STRING(written.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(written.get())));
    auto [begin, qname] = find_element(text, "sheetData");
    std::size_t end = begin == std::string_view::npos ? begin : text.find("/>", begin);
    if (end == std::string_view::npos || text.find('>', begin) != end + 1) {
        PyErr_SetString(PyExc_ValueError, "the worksheet's cell table was not found again");
        raise_current();
    }
    std::string_view cells(PyBytes_AS_STRING(where.original.get()) + where.begin, where.end - where.begin);
    std::string out;
    out.reserve(text.size() + cells.size());
    out.append(text.substr(0, begin)).append(cells).append(text.substr(end + 2));
    return Owned(PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
}

// ---------------------------------------------------------------------------
// Pictures: which ones of the saved drawing the template does not have.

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

// The saved drawing's picture anchors that match none of the template's:
// first by place and picture content, then by place alone (a picture the
// library converted). Each saved picture takes the first template picture
// left that matches it.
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

struct Plan {
    std::string t_part, s_part;
    Rels t_rels;
    std::vector<Owned> t_elements;  // the template sheet's drawing-related children
    std::vector<Owned> inserted;    // picture anchors of the saved drawing to keep
    Rels s_drawing_rels;            // the relationships of the saved drawing
    std::string s_drawing;
    std::vector<std::pair<std::pair<long, long>, Owned>> notes;  // the saved VML's notes
    Owned note_type;                                             // its note shape type
    std::set<std::pair<long, long>> comment_cells;               // cells with a comment in the saved sheet
};

class Merge {
public:
    Merge(const Xml& x, Parts t, Parts s)
        : x_(x), t_(std::move(t)), parts_(std::move(s)), t_types_(x, t_.types) {}

    // False when either package does not name its sheets through a workbook.
    bool run() {
        auto t_book = book_of(x_, t_);
        auto s_book = book_of(x_, parts_);
        if (!t_book || !s_book || !parts_.types || !parts_.has(content_types_part)) return false;
        t_book_ = *t_book;
        s_book_ = *s_book;
        auto t_sheets = sheets_of(x_, t_, t_book_);
        std::unordered_map<std::string, std::string> t_by_name;
        for (auto& [name, t_part] : t_sheets) t_by_name.emplace(name, t_part);
        std::vector<std::pair<std::string, std::string>> pairs;  // (template part, saved part)
        for (auto& [name, s_part] : sheets_of(x_, parts_, s_book_)) {
            auto t = t_by_name.find(name);
            if (t == t_by_name.end()) continue;
            sheet_map_[t->second] = s_part;
            pairs.emplace_back(t->second, s_part);
        }
        // pivot caches by their Ids, for the slicer caches that name them
        auto t_caches = pivot_caches(t_, t_book_), s_caches = pivot_caches(parts_, s_book_);
        for (auto& [id, t_part] : t_caches) {
            auto s_part = s_caches.find(id);
            if (s_part == s_caches.end()) continue;
            sheet_map_[t_part] = s_part->second;
            cache_pairs_.emplace_back(t_part, s_part->second);
        }
        restore_book();
        std::vector<Plan> plans;
        for (auto& [t_part, s_part] : pairs) plans.push_back(plan(t_part, s_part));
        collect_garbage();
        for (Plan& p : plans) apply(p);
        for (auto& [t_part, s_part] : pairs) {
            carry_sheet_relationships(t_part, s_part);
            restore_rows_and_cells(t_part, s_part);
        }
        if (formats_restored_) restore_formats();
        if (s_styles_) put(s_styles_part_, x_.serialize(s_styles_));
        collect_garbage();
        drop_dangling();
        declare_types();
        tidy();
        return true;
    }

    // Write the result into the archive at `path`: the content types first,
    // then the saved package's parts in their order, then the carried ones.
    // A part that was never read goes from its archive in pieces.
    void pack(PyObject* module, PyObject* path) const {
        const State& st = x_.st();
        Owned zipfile = late(module, st.n_zipfile);
        Owned deflated = getattr(zipfile, st.n_ZIP_DEFLATED);
        Owned zf = call_method(zipfile, st.n_ZipFile, path, st.s_w, deflated.get());
        Owned open_name = str("open"), copy_name = str("copyfileobj"), mode_w = str("w");
        Owned zip64_kw(Py_BuildValue("(s)", "force_zip64"));
        Owned chunk(PyLong_FromLong(1 << 20));
        with_context(st.core, zf, [&](PyObject* opened) {
            auto write = [&](const std::string& name) {
                checkpoint();
                const Parts::Entry& e = parts_.entry(name);
                if (e.data) {
                    Owned ignored = call_method(opened, st.n_writestr, text(name).get(), e.data.get());
                    return;
                }
                Owned source = call_method(e.archive, open_name, e.info.get());
                with_context(st.core, source, [&](PyObject* reader) {
                    Owned open = getattr(opened, open_name);
                    PyObject* big = e.size > (1LL << 30) ? Py_True : Py_False;
                    Owned target = call_kw(open, 2, zip64_kw, text(name).get(), mode_w.get(), big);
                    with_context(st.core, target, [&](PyObject* writer) {
                        Owned copy = getattr(late(module, st.n_shutil), copy_name);
                        Owned ignored = call(copy, reader, writer, chunk.get());
                    });
                });
            };
            write(content_types_part);
            for (const std::string& name : parts_.names())
                if (name != content_types_part) write(name);
        });
    }

private:
    // -- the result's parts ------------------------------------------------------

    void put(const std::string& name, Owned data) { parts_.put(name, std::move(data)); }
    void drop(const std::string& name) { parts_.drop(name); }
    Owned parse(const std::string& name) const { return x_.parse(parts_.bytes(name)); }

    // `name` itself when the result has no part of that name (in any letter
    // case), otherwise the same folder and stem with a number that is free.
    // The numbers tried go on from the last one given for the same stem.
    std::string free_name(const std::string& name) {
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
    Owned rels_root(const std::string& part) {
        if (auto found = parts_.find(rels_name(part))) return parse(*found);
        Owned nsmap(Py_BuildValue("{Os}", Py_None, package_rels_ns));
        Owned attrib(PyDict_New());
        return x_.element(text(clark(package_rels_ns, "Relationships")), attrib, nsmap);
    }

    IdPool ids_in(PyObject* rels_root) const {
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
    std::string carry(const std::string& part) {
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

    // -- the workbook -------------------------------------------------------------

    // cacheId -> pivot cache definition part, as the workbook part lists them.
    std::map<std::string, std::string> pivot_caches(const Parts& pkg, const std::string& book) const {
        std::map<std::string, std::string> out;
        Owned root = x_.parse(pkg.bytes(book));
        Rels rels = read_rels(x_, pkg, book);
        const std::string r_id = clark(office_rels_ns, "id");
        for (Owned& cache : x_.iter(root, clark(main_ns, "pivotCache"))) {
            const Rel* r = rels.by_id(x_.get(cache, r_id).value_or(""));
            auto id = x_.get(cache, "cacheId");
            if (r && r->target && pkg.has(*r->target) && id) out.emplace(*id, *r->target);
        }
        return out;
    }

    // Relationships of the template part `t_part` to parts the result lacks,
    // of the kinds in `kinds`, carried to the result part `s_part` when it
    // has no relationship of that kind. Returns template Id -> result Id.
    template <std::size_t N>
    std::map<std::string, std::string> carry_relationships(const std::string& t_part, const std::string& s_part,
                                                           const char* const (&kinds)[N]) {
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

    // The workbook's own parts that the library drops, the extensions of the
    // workbook part that name them, the theme's pictures and the styles of
    // cell check boxes.
    void restore_book() {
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
    void restore_cache_records() {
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
    bool put_back_extensions(PyObject* t_root, PyObject* s_root, const std::map<std::string, std::string>& id_map) {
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
    void renumber_sheet_ids(const std::string& part, PyObject* t_book_root) {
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
    void restore_theme(const Rels& t_book_rels) {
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

    // The template's cell styles that carry an extension (a cell check box).
    void read_ext_styles(const Rels& t_book_rels) {
        bool bags = false;
        for (const Rel& r : read_rels(x_, parts_, s_book_).list)
            if (r.type == "FeaturePropertyBag" && r.target && parts_.has(*r.target)) bags = true;
        if (!bags) return;  // the check boxes' properties did not come back
        std::optional<std::string> t_styles;
        for (const Rel& r : t_book_rels.list)
            if (r.type == "styles" && r.target && t_.has(*r.target)) t_styles = r.target;
        for (const Rel& r : read_rels(x_, parts_, s_book_).list)
            if (r.type == "styles" && r.target && parts_.has(*r.target)) s_styles_part_ = *r.target;
        if (!t_styles || s_styles_part_.empty()) return;
        Owned root = x_.parse(t_.bytes(*t_styles));
        Owned xfs = x_.find(root, clark(main_ns, "cellXfs"));
        if (!xfs) return;
        long index = 0;
        for (Owned& xf : x_.children(xfs)) {
            if (x_.tag(xf) != clark(main_ns, "xf")) continue;
            if (x_.find(xf, clark(main_ns, "extLst"))) t_ext_styles_.insert(index);
            ++index;
        }
        if (!t_ext_styles_.empty()) t_styles_ = root;
    }

    // The style a check-box cell gets: its saved style with the template
    // style's extension, one new style per pair.
    std::optional<long> restyle(long saved, long from_template) {
        auto done = restyled_.find({saved, from_template});
        if (done != restyled_.end()) return done->second;
        if (!s_styles_) s_styles_ = parse(s_styles_part_);
        const std::string xf_tag = clark(main_ns, "xf");
        Owned s_xfs = x_.find(s_styles_, clark(main_ns, "cellXfs"));
        Owned t_xfs = x_.find(t_styles_, clark(main_ns, "cellXfs"));
        if (!s_xfs || !t_xfs) return std::nullopt;
        auto nth = [&](PyObject* list, long n) -> Owned {
            for (Owned& xf : x_.children(list))
                if (x_.tag(xf) == xf_tag && n-- == 0) return xf;
            return Owned();
        };
        Owned base = nth(s_xfs, saved), source = nth(t_xfs, from_template);
        if (!base || !source) return std::nullopt;
        Owned made = x_.copy(base);
        const std::string ext_list = clark(main_ns, "extLst");
        if (Owned old = x_.find(made, ext_list)) x_.remove(made, old);
        x_.append(made, x_.copy(x_.find(source, ext_list)));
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
    void restore_formats() {
        std::optional<std::string> t_styles;
        for (const Rel& r : read_rels(x_, t_, t_book_).list)
            if (r.type == "styles" && r.target && t_.has(*r.target)) t_styles = r.target;
        if (s_styles_part_.empty())
            for (const Rel& r : read_rels(x_, parts_, s_book_).list)
                if (r.type == "styles" && r.target && parts_.has(*r.target)) s_styles_part_ = *r.target;
        if (!t_styles || s_styles_part_.empty()) return;
        Owned t_root = x_.parse(t_.bytes(*t_styles));
        const std::string dxfs_tag = clark(main_ns, "dxfs");
        Owned t_dxfs = x_.find(t_root, dxfs_tag);
        if (!t_dxfs) return;
        if (!s_styles_) s_styles_ = parse(s_styles_part_);
        Owned s_dxfs = x_.find(s_styles_, dxfs_tag);
        Owned copy = x_.copy(t_dxfs);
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
        Py_ssize_t at = static_cast<Py_ssize_t>(children.size());
        for (std::size_t i = 0; i < children.size(); ++i)
            if (one_of(local_name(x_.tag(children[i])), later)) {
                at = static_cast<Py_ssize_t>(i);
                break;
            }
        x_.insert(s_styles_, at, copy);
    }

    // -- the sheets' own parts and their rows and cells ----------------------------

    void carry_sheet_relationships(const std::string& t_part, const std::string& s_part) {
        if (!t_.find(rels_name(t_part))) return;
        carry_relationships(t_part, s_part, sheet_kinds);
    }

    void restore_rows_and_cells(const std::string& t_part, const std::string& s_part) {
        PyObject* t_bytes = t_.bytes(t_part);
        if (!PyBytes_Check(t_bytes)) return;
        std::string_view t_text(PyBytes_AS_STRING(t_bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(t_bytes)));
        if (!may_have_sheet_facts(t_text, !t_ext_styles_.empty())) return;
        SheetFacts facts = read_sheet_facts(t_text, t_ext_styles_);
        checkpoint();
        if (facts.empty()) return;
        PyObject* s_bytes = parts_.bytes(s_part);
        if (!PyBytes_Check(s_bytes)) return;
        std::string_view s_text(PyBytes_AS_STRING(s_bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(s_bytes)));
        auto changed = apply_sheet_facts(
            s_text, facts, [&](long saved, long from_template) { return restyle(saved, from_template); },
            [] { checkpoint(); });
        if (changed)
            put(s_part, Owned(PyBytes_FromStringAndSize(changed->data(), static_cast<Py_ssize_t>(changed->size()))));
    }

    // -- one pair of sheets ------------------------------------------------------

    // Take out of the saved sheet what the template's parts replace, keeping
    // aside what it has that the template lacks.
    Plan plan(const std::string& t_part, const std::string& s_part) {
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
    bool complete(const Rels& rels, PyObject* el) const {
        for (auto& [node, attribute, id] : relationship_ids(x_, el)) {
            const Rel* r = rels.by_id(id);
            if (r == nullptr || (!r->external && r->target && !t_.has(*r->target))) return false;
        }
        return true;
    }

    void keep_inserted_pictures(Plan& p, const std::string& s_drawing) {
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

    void keep_notes(Plan& p, const std::string& vml) {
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

    // Give the saved sheet the template's elements, pointed at the carried parts.
    void apply(Plan& p) {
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

    // A slicer that the saved workbook no longer has shows as the fallback
    // shape its writer left for it; the pictures the fill inserted join the
    // drawing with their image relationships.
    void finish_drawing(const std::string& name, Plan& p) {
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
    void finish_vml(const std::string& name, Plan& p) {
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

    // -- the whole package -------------------------------------------------------

    // Drop every part that no relationship reaches from the package's own
    // relationships (or from a picture kept aside), with its relationships.
    void collect_garbage() {
        std::set<std::string> reach;
        std::vector<std::string> stack{""};
        for (const std::string& part : pinned_)
            if (parts_.has(part)) stack.push_back(part);
        std::set<std::string> seen;
        while (!stack.empty()) {
            std::string part = stack.back();
            stack.pop_back();
            if (!seen.insert(part).second) continue;
            checkpoint();
            if (!part.empty()) reach.insert(part);
            for (const Rel& r : read_rels(x_, parts_, part).list)
                if (r.target && parts_.has(*r.target)) stack.push_back(*r.target);
        }
        for (const std::string& name : parts_.names()) {
            if (name == content_types_part || name == package_rels_part) continue;
            auto owner = source_of_rels(name);
            if (!reach.count(owner ? *owner : name)) drop(name);
        }
    }

    // Relationships whose internal target is not in the result go.
    void drop_dangling() {
        for (const std::string& name : parts_.names()) {
            auto owner = source_of_rels(name);
            if (!owner && name != package_rels_part) continue;
            checkpoint();
            Rels rels = read_rels(x_, parts_, owner ? *owner : "");
            bool changed = false;
            for (const Rel& r : rels.list) {
                if (r.external || !r.target || parts_.has(*r.target)) continue;
                x_.remove(rels.root, r.el);
                changed = true;
            }
            if (changed) put(name, x_.serialize(rels.root));
        }
    }

    // Declare every part: Overrides of parts that are gone go; a carried part
    // gets its template type, by the template's Default for its extension
    // when the result has none for it, else by an Override.
    void declare_types() {
        Owned types = parse(content_types_part);
        std::map<std::string, Owned> defaults, overrides;
        for (Owned& el : x_.children(types)) {
            std::string tag = x_.tag(el);
            if (tag == override_tag) {
                std::string part = x_.get(el, "PartName").value_or("");
                if (!part.empty() && part[0] == '/') part = part.substr(1);
                if (!parts_.find(part)) {
                    x_.remove(types, el);
                } else {
                    overrides[lower(part)] = el;
                }
            } else if (tag == default_tag) {
                defaults.emplace(lower(x_.get(el, "Extension").value_or("")), el);
            }
        }
        for (const std::string& name : parts_.names()) {
            if (name == content_types_part) continue;
            std::string ext = extension_of(name);
            Declared want;
            auto carried = types_.find(name);
            if (carried != types_.end()) {
                want = carried->second;
            } else if (overrides.count(lower(name)) || defaults.count(ext)) {
                continue;
            } else {
                want = t_types_.of(name);
            }
            if (!want.type) continue;
            auto have = overrides.find(lower(name));
            if (have != overrides.end()) {
                x_.set(have->second, "ContentType", *want.type);
                continue;
            }
            auto by_ext = defaults.find(ext);
            if (by_ext != defaults.end() && x_.get(by_ext->second, "ContentType") == want.type) continue;
            if (by_ext == defaults.end() && want.by_default && t_types_.default_element(ext)) {
                Owned copy = x_.copy(t_types_.default_element(ext));
                Owned first = x_.find(types, override_tag);
                if (first) {
                    Owned ignored = call_method(first, x_.st().n_addprevious, copy.get());
                } else {
                    x_.append(types, copy);
                }
                defaults.emplace(ext, copy);
                continue;
            }
            Owned attrib(PyDict_New());
            check(PyDict_SetItemString(attrib, "PartName", text("/" + name)));
            check(PyDict_SetItemString(attrib, "ContentType", text(*want.type)));
            Owned nsmap(PyDict_New());
            Owned made = x_.element(text(override_tag), attrib, nsmap);
            x_.append(types, made);
            overrides[lower(name)] = made;
        }
        put(content_types_part, x_.serialize(types));
    }

    // The workbook library writes an r:id on a pivot table definition, where
    // the schema allows none.
    void tidy() {
        Owned types = parse(content_types_part);
        const std::string r_id = clark(office_rels_ns, "id");
        for (Owned& el : x_.iter(types, override_tag)) {
            std::string type = x_.get(el, "ContentType").value_or("");
            std::string part = x_.get(el, "PartName").value_or("");
            if (!part.empty() && part[0] == '/') part = part.substr(1);
            const std::string suffix = ".pivotTable+xml";
            if (type.size() < suffix.size() || type.compare(type.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            auto named = parts_.find(part);
            if (!named) continue;
            part = *named;
            Owned root = parse(part);
            if (!x_.get(root, r_id)) continue;
            x_.unset(root, r_id);
            put(part, x_.serialize(root));
        }
    }

    const Xml& x_;
    Parts t_;                                       // the template
    Parts parts_;                                   // the result, at first the saved package
    Declarations t_types_;                          // the template's content types
    std::string t_book_, s_book_;                   // the workbook parts
    std::map<std::string, std::string> carried_;    // template part -> result part
    std::map<std::string, Declared> types_;         // result part -> its template declaration
    std::map<std::string, std::string> sheet_map_;  // template sheet (or pivot cache) part -> saved one
    std::set<std::string> pinned_;                  // saved parts that inserted pictures use
    std::unordered_map<std::string, long> next_number_;  // stem -> last number given
    std::vector<std::pair<std::string, std::string>> cache_pairs_;  // pivot caches: (template, saved)
    bool slicers_kept_ = false;                     // the template's slicer caches came back
    bool formats_restored_ = false;                 // the template's conditional formats came back
    std::unordered_set<long> t_ext_styles_;         // template cell styles with an extension
    Owned t_styles_, s_styles_;                     // the two style sheets, when those matter
    std::string s_styles_part_;
    std::map<std::pair<long, long>, long> restyled_;  // (saved style, template style) -> new style
};

}  // namespace

bool restore_by_parts(const State& st, PyObject* module, PyObject* template_path, PyObject* save_path) {
    Xml x(st, module);
    Owned zipfile = late(module, st.n_zipfile);
    Owned t_zip = call_method(zipfile, st.n_ZipFile, template_path, st.s_r);
    bool done = false;
    with_context(st.core, t_zip, [&](PyObject* t_archive) {
        Owned s_zip = call_method(late(module, st.n_zipfile), st.n_ZipFile, save_path, st.s_r);
        with_context(st.core, s_zip, [&](PyObject* s_archive) {
            Parts t, s;
            t.read_name = s.read_name = st.n_read;
            t.list(st, t_archive);
            s.list(st, s_archive);
            if (auto found = t.find(content_types_part)) t.types = x.parse(t.bytes(*found));
            if (auto found = s.find(content_types_part)) s.types = x.parse(s.bytes(*found));
            Merge merge(x, std::move(t), std::move(s));
            if (!merge.run()) return;
            write_beside(st, module, save_path, [&](PyObject* part_path) { merge.pack(module, part_path); });
            done = true;
        });
    });
    return done;
}

}  // namespace murvel::gridfill
