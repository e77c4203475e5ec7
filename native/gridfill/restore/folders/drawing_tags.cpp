// restore_drawing_tags: give each saved worksheet that lost it the drawing
// element of its template sheet.
//
// The Python this function corresponds to:
//
//     def restore_drawing_tags(src_dir, des_dir):
//         """恢复工作表级别的<drawing>标签"""
//         src_dir = os.path.join(src_dir, "xl/worksheets")
//         des_dir = os.path.join(des_dir, "xl/worksheets")
//         for file in os.listdir(src_dir):
//             if not file.endswith(".xml"):
//                 continue
//             src_path = os.path.join(src_dir, file)
//             des_path = os.path.join(des_dir, file)
//             if not os.path.exists(des_path):
//                 continue
//             src_tree = etree.parse(src_path, <parser that fetches nothing>)
//             des_tree = etree.parse(des_path, <parser that fetches nothing>)
//             src_root = src_tree.getroot()
//             des_root = des_tree.getroot()
//             drawing = None
//             ns = {"main": <SpreadsheetML main namespace>}
//             for element in src_root.findall("main:drawing", ns):
//                 drawing = element
//                 break
//             if drawing is None or des_root.find("main:drawing", ns) is not None:
//                 continue
//             <make the element name the template's drawing relationship>
//             <insert the element where the worksheet schema puts it>
//             des_tree.write(des_path, encoding="UTF-8", xml_declaration=True)
//
// Where the element goes: after sheetData and every other child that the
// schema orders before `drawing`, and before the ones it orders after it.
// Right after sheetData would put it ahead of pageMargins, which the
// workbook library always writes, and the sheet would no longer be valid.
//
// Which relationship it names: when the saved sheet's relationship part
// already uses the element's Id for another relationship, the template's
// drawing relationship joins the saved part under a fresh Id, and the
// element is pointed at that Id.
#include "folders.hpp"

#include <string>
#include <string_view>

namespace murvel::gridfill {
namespace {

constexpr const char* restore_drawing_tags_doc =
    "restore_drawing_tags($module, /, src_dir, des_dir)\n--\n\n"
    "恢复工作表级别的<drawing>标签";

// Children of a worksheet that come before `drawing`, and after it.
constexpr std::string_view before_drawing[] = {
    "sheetPr", "dimension", "sheetViews", "sheetFormatPr", "cols", "sheetData", "sheetCalcPr",
    "sheetProtection", "protectedRanges", "scenarios", "autoFilter", "sortState", "dataConsolidate",
    "customSheetViews", "mergeCells", "phoneticPr", "conditionalFormatting", "dataValidations", "hyperlinks",
    "printOptions", "pageMargins", "pageSetup", "headerFooter", "rowBreaks", "colBreaks", "customProperties",
    "cellWatches", "ignoredErrors", "smartTags",
};
constexpr std::string_view after_drawing[] = {
    "legacyDrawing", "legacyDrawingHF", "drawingHF", "picture", "oleObjects", "controls", "webPublishItems",
    "tableParts", "extLst",
};

template <std::size_t N>
bool listed(const std::string_view (&names)[N], std::string_view name) {
    for (std::string_view n : names)
        if (n == name) return true;
    return false;
}

// The local name of a child in the main namespace, or empty for anything
// else (other namespaces, comments, processing instructions).
std::string main_local_name(const State& st, PyObject* child) {
    Owned tag = getattr(child, st.n_tag);
    if (!PyUnicode_Check(tag.get())) return {};
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(tag, &size);
    if (text == nullptr) raise_current();
    std::string_view full(text, static_cast<std::size_t>(size));
    const std::string_view ns(main_ns);
    if (full.size() < ns.size() + 2 || full[0] != '{' || full.substr(1, ns.size()) != ns || full[ns.size() + 1] != '}')
        return {};
    return std::string(full.substr(ns.size() + 2));
}

// Insert `drawing` among the children of `root` in schema order.
void insert_in_schema_order(const State& st, PyObject* root, PyObject* drawing) {
    Owned last_before;
    Owned first_after;
    placeholder::for_each(root, [&](PyObject* child) {
        const std::string name = main_local_name(st, child);
        if (name.empty()) return;
        if (listed(before_drawing, name)) {
            last_before = Owned::borrowing(child);
        } else if (!first_after && listed(after_drawing, name)) {
            first_after = Owned::borrowing(child);
        }
    });
    if (last_before) {
        Owned ignored = call_method(last_before, st.n_addnext, drawing);
    } else if (first_after) {
        Owned ignored = call_method(first_after, st.n_addprevious, drawing);
    } else {
        Owned ignored = call_method(root, st.n_append, drawing);
    }
}

// etree.parse(path, etree.XMLParser(resolve_entities=False, no_network=True))
Owned parse_safely(const State& st, PyObject* module, PyObject* path) {
    Owned etree = late(module, st.n_etree);
    Owned parser_class = getattr(etree, st.n_XMLParser);
    Owned parser = call_kw(parser_class, 0, st.kw_safe_parser, Py_False, Py_True);
    return call_method(etree, st.n_parse, path, parser.get());
}

// The first relationship of a parsed part whose Id is `id`, or nothing.
Owned relationship_with_id(const State& st, PyObject* root, PyObject* ns, PyObject* id) {
    Owned found;
    placeholder::for_each(call_method(root, st.core.n_findall, str("r:Relationship").get(), ns), [&](PyObject* rel) {
        if (found) return;
        Owned rel_id = xml_get(st, rel, st.s_id);
        if (check(PyObject_RichCompareBool(rel_id, id, Py_EQ))) found = Owned::borrowing(rel);
    });
    return found;
}

bool same_attribute(const State& st, PyObject* a, PyObject* b, PyObject* name) {
    return check(PyObject_RichCompareBool(xml_get(st, a, name), xml_get(st, b, name), Py_EQ)) != 0;
}

// When the saved sheet's relationship part gives the drawing element's Id
// to a relationship other than the template's drawing relationship, add
// the template's one under a fresh Id and point the element at it.
void name_own_relationship(const State& st, PyObject* module, PyObject* src_dir, PyObject* des_dir, PyObject* file,
                           PyObject* drawing) {
    Owned id_attribute(PyUnicode_FromFormat("{%s}id", office_rels_ns));
    Owned id = xml_get(st, drawing, id_attribute);
    if (id.get() == Py_None) return;
    Owned rels_name(PyUnicode_Concat(file, st.s_rels));
    Owned src_rels = path_join(st, module, path_join(st, module, src_dir, "_rels").get(), rels_name.get());
    Owned des_rels = path_join(st, module, path_join(st, module, des_dir, "_rels").get(), rels_name.get());
    if (!path_exists(st, module, src_rels) || !path_exists(st, module, des_rels)) return;

    Owned src_root = call_method(parse_safely(st, module, src_rels), st.n_getroot);
    Owned des_tree = parse_safely(st, module, des_rels);
    Owned des_root = call_method(des_tree, st.n_getroot);
    Owned ns = namespace_map("r", package_rels_ns);
    Owned own = relationship_with_id(st, src_root, ns, id);
    Owned taken = relationship_with_id(st, des_root, ns, id);
    if (!own || !taken) return;
    if (same_attribute(st, own, taken, st.s_type) && same_attribute(st, own, taken, st.s_target)) return;

    Owned used(PySet_New(nullptr));
    placeholder::for_each(call_method(des_root, st.core.n_findall, str("r:Relationship").get(), ns.get()),
                          [&](PyObject* rel) { check(PySet_Add(used, xml_get(st, rel, st.s_id))); });
    Owned fresh;
    for (long n = 1;; ++n) {
        fresh = Owned(PyUnicode_FromFormat("rId%ld", n));
        if (!check(PySet_Contains(used, fresh))) break;
    }
    Owned set_id = call_method(own, st.n_set, st.s_id, fresh.get());
    Owned appended = call_method(des_root, st.n_append, own.get());
    xml_write(st, des_tree, des_rels);
    Owned pointed = call_method(drawing, st.n_set, id_attribute.get(), fresh.get());
}

PyObject* restore_drawing_tags(PyObject* module, PyObject* args, PyObject* kwargs) {
    return entry([&] {
        PyObject* src_arg = nullptr;
        PyObject* des_arg = nullptr;
        parse_dirs(args, kwargs, "OO:restore_drawing_tags", &src_arg, &des_arg);
        const State& st = state_of<State>(module);
        Owned src_dir = path_join(st, module, src_arg, "xl/worksheets");
        Owned des_dir = path_join(st, module, des_arg, "xl/worksheets");
        Owned files = call_method(late(module, st.n_os), st.n_listdir, src_dir.get());
        placeholder::for_each(files, [&](PyObject* file) {
            if (!truth(call_method(file, st.core.n_endswith, st.s_xml))) return;
            Owned src_path = path_join(st, module, src_dir, file);
            Owned des_path = path_join(st, module, des_dir, file);
            if (!path_exists(st, module, des_path)) return;
            Owned src_tree = parse_safely(st, module, src_path);
            Owned des_tree = parse_safely(st, module, des_path);
            Owned src_root = call_method(src_tree, st.n_getroot);
            Owned des_root = call_method(des_tree, st.n_getroot);
            Owned ns = namespace_map("main", main_ns);
            Owned drawing;
            Owned drawings = call_method(src_root, st.core.n_findall, str("main:drawing").get(), ns.get());
            placeholder::for_each(drawings, [&](PyObject* element) {
                if (!drawing) drawing = Owned::borrowing(element);
            });
            if (!drawing) return;
            Owned present = call_method(des_root, st.n_find, str("main:drawing").get(), ns.get());
            if (present.get() != Py_None) return;
            name_own_relationship(st, module, src_dir, des_dir, file, drawing);
            insert_in_schema_order(st, des_root, drawing);
            xml_write(st, des_tree, des_path);
        });
        return none();
    });
}

}  // namespace

PyMethodDef restore_drawing_tags_def = {
    "restore_drawing_tags", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(restore_drawing_tags)),
    METH_VARARGS | METH_KEYWORDS, restore_drawing_tags_doc};

}  // namespace murvel::gridfill
