// fix_workbook_relationships, fix_worksheet_relationships: carry the
// template's relationships to drawings, charts and images over into the
// saved package, never taking an Id that the saved part already uses.
//
// The Python these functions correspond to:
//
//     def fix_workbook_relationships(src_dir, des_dir):
//         """修复工作簿级关系"""
//         src_rel = os.path.join(src_dir, "xl/_rels/workbook.xml.rels")
//         des_rel = os.path.join(des_dir, "xl/_rels/workbook.xml.rels")
//         if not os.path.exists(src_rel) or not os.path.exists(des_rel):
//             return
//         ns = {"r": <package relationships namespace>}
//         src_tree = ET.parse(src_rel)
//         des_tree = ET.parse(des_rel)
//         src_root = src_tree.getroot()
//         des_root = des_tree.getroot()
//         existing_ids = {rel.get("Id") for rel in des_root.findall("r:Relationship", ns)}
//         for rel in src_root.findall("r:Relationship", ns):
//             rel_type = rel.get("Type", "")
//             if "drawing" in rel_type or "chart" in rel_type or "image" in rel_type:
//                 if rel.get("Id") not in existing_ids:
//                     des_root.append(rel)
//         des_tree.write(des_rel, encoding="UTF-8", xml_declaration=True)
//
//     def fix_worksheet_relationships(src_dir, des_dir):
//         """修复工作表级关系"""
//         src_dir = os.path.join(src_dir, "xl/worksheets/_rels")
//         des_dir = os.path.join(des_dir, "xl/worksheets/_rels")
//         if not os.path.exists(src_dir):
//             return
//         os.makedirs(des_dir, exist_ok=True)
//         for file in os.listdir(src_dir):
//             if not file.endswith(".rels"):
//                 continue
//             src_path = os.path.join(src_dir, file)
//             des_path = os.path.join(des_dir, file)
//             if not os.path.exists(des_path):
//                 shutil.copy2(src_path, des_path)
//                 continue
//             ns = {"r": <package relationships namespace>}
//             src_tree = ET.parse(src_path)
//             des_tree = ET.parse(des_path)
//             src_root = src_tree.getroot()
//             des_root = des_tree.getroot()
//             existing_ids = {rel.get("Id") for rel in des_root.findall("r:Relationship", ns)}
//             for rel in src_root.findall("r:Relationship", ns):
//                 if "drawing" in rel.get("Type", "") and rel.get("Id") not in existing_ids:
//                     des_root.append(rel)
//             des_tree.write(des_path, encoding="UTF-8", xml_declaration=True)
#include "folders.hpp"

namespace murvel::gridfill {
namespace {

constexpr const char* fix_workbook_relationships_doc =
    "fix_workbook_relationships($module, /, src_dir, des_dir)\n--\n\n"
    "修复工作簿级关系";

constexpr const char* fix_worksheet_relationships_doc =
    "fix_worksheet_relationships($module, /, src_dir, des_dir)\n--\n\n"
    "修复工作表级关系";

// The two parsed relationship parts of one pair, and the Ids the saved one
// uses before anything is added to it.
struct Pair {
    Owned des_tree;
    Owned src_root;
    Owned des_root;
    Owned ns;
    Owned existing_ids;
};

Owned relationships(const State& st, PyObject* root, PyObject* ns) {
    return call_method(root, st.core.n_findall, str("r:Relationship").get(), ns);
}

Pair parse_pair(const State& st, PyObject* module, PyObject* src_path, PyObject* des_path) {
    Pair p;
    p.ns = namespace_map("r", package_rels_ns);
    Owned et = late(module, st.n_ET);
    Owned src_tree = call_method(et, st.n_parse, src_path);
    p.des_tree = call_method(et, st.n_parse, des_path);
    p.src_root = call_method(src_tree, st.n_getroot);
    p.des_root = call_method(p.des_tree, st.n_getroot);
    p.existing_ids = Owned(PySet_New(nullptr));
    placeholder::for_each(relationships(st, p.des_root, p.ns),
                          [&](PyObject* rel) { check(PySet_Add(p.existing_ids, xml_get(st, rel, st.s_id))); });
    return p;
}

bool id_taken(const State& st, const Pair& p, PyObject* rel) {
    return check(PySet_Contains(p.existing_ids, xml_get(st, rel, st.s_id))) != 0;
}

PyObject* fix_workbook_relationships(PyObject* module, PyObject* args, PyObject* kwargs) {
    return entry([&] {
        PyObject* src_dir = nullptr;
        PyObject* des_dir = nullptr;
        parse_dirs(args, kwargs, "OO:fix_workbook_relationships", &src_dir, &des_dir);
        const State& st = state_of<State>(module);
        Owned src_rel = path_join(st, module, src_dir, "xl/_rels/workbook.xml.rels");
        Owned des_rel = path_join(st, module, des_dir, "xl/_rels/workbook.xml.rels");
        if (!path_exists(st, module, src_rel) || !path_exists(st, module, des_rel)) return none();
        Pair p = parse_pair(st, module, src_rel, des_rel);
        placeholder::for_each(relationships(st, p.src_root, p.ns), [&](PyObject* rel) {
            Owned rel_type = xml_get(st, rel, st.s_type, st.core.empty);
            if (!contains(rel_type, "drawing") && !contains(rel_type, "chart") && !contains(rel_type, "image"))
                return;
            if (id_taken(st, p, rel)) return;
            Owned ignored = call_method(p.des_root, st.n_append, rel);
        });
        xml_write(st, p.des_tree, des_rel);
        return none();
    });
}

PyObject* fix_worksheet_relationships(PyObject* module, PyObject* args, PyObject* kwargs) {
    return entry([&] {
        PyObject* src_arg = nullptr;
        PyObject* des_arg = nullptr;
        parse_dirs(args, kwargs, "OO:fix_worksheet_relationships", &src_arg, &des_arg);
        const State& st = state_of<State>(module);
        Owned src_dir = path_join(st, module, src_arg, "xl/worksheets/_rels");
        Owned des_dir = path_join(st, module, des_arg, "xl/worksheets/_rels");
        if (!path_exists(st, module, src_dir)) return none();
        {
            Owned makedirs = getattr(late(module, st.n_os), st.n_makedirs);
            Owned made = call_kw(makedirs, 1, st.kw_exist_ok, des_dir.get(), Py_True);
        }
        Owned files = call_method(late(module, st.n_os), st.n_listdir, src_dir.get());
        placeholder::for_each(files, [&](PyObject* file) {
            if (!truth(call_method(file, st.core.n_endswith, st.s_rels))) return;
            Owned src_path = path_join(st, module, src_dir, file);
            Owned des_path = path_join(st, module, des_dir, file);
            if (!path_exists(st, module, des_path)) {
                Owned copied = call_method(late(module, st.n_shutil), st.n_copy2, src_path.get(), des_path.get());
                return;
            }
            Pair p = parse_pair(st, module, src_path, des_path);
            placeholder::for_each(relationships(st, p.src_root, p.ns), [&](PyObject* rel) {
                if (!contains(xml_get(st, rel, st.s_type, st.core.empty), "drawing")) return;
                if (id_taken(st, p, rel)) return;
                Owned ignored = call_method(p.des_root, st.n_append, rel);
            });
            xml_write(st, p.des_tree, des_path);
        });
        return none();
    });
}

}  // namespace

PyMethodDef fix_workbook_relationships_def = {
    "fix_workbook_relationships",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fix_workbook_relationships)),
    METH_VARARGS | METH_KEYWORDS, fix_workbook_relationships_doc};

PyMethodDef fix_worksheet_relationships_def = {
    "fix_worksheet_relationships",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fix_worksheet_relationships)),
    METH_VARARGS | METH_KEYWORDS, fix_worksheet_relationships_doc};

}  // namespace murvel::gridfill
