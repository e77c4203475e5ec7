// fix_content_types: declare in the saved package the drawing, chart, VML
// and image parts that the template declares by part name.
//
// The Python this function corresponds to:
//
//     def fix_content_types(src_dir, des_dir):
//         """修复内容类型声明"""
//         src_ct = os.path.join(src_dir, "[Content_Types].xml")
//         des_ct = os.path.join(des_dir, "[Content_Types].xml")
//         if not os.path.exists(src_ct) or not os.path.exists(des_ct):
//             return
//         ns = {"ct": <content-types namespace>}
//         src_tree = ET.parse(src_ct)
//         des_tree = ET.parse(des_ct)
//         src_root = src_tree.getroot()
//         des_root = des_tree.getroot()
//         content_types = [<drawing>, <chart>, <vmlDrawing>, "image/png", "image/jpeg", "image/gif"]
//         for override in src_root.findall("ct:Override", ns):
//             if not any(ct in override.get("ContentType", "") for ct in content_types):
//                 continue
//             part_name = override.get("PartName")
//             if <the saved part declares a part named str(part_name)>:
//                 continue
//             des_root.append(override)
//         des_tree.write(des_ct, encoding="UTF-8", xml_declaration=True)
//
// A declaration is found by comparing PartName values, so any part name,
// one with an apostrophe included, is looked up as it is.
#include "folders.hpp"

namespace murvel::gridfill {
namespace {

constexpr const char* fix_content_types_doc =
    "fix_content_types($module, /, src_dir, des_dir)\n--\n\n"
    "修复内容类型声明";

constexpr const char* content_types[] = {
    "vnd.openxmlformats-officedocument.drawing+xml",
    "vnd.openxmlformats-officedocument.drawingml.chart+xml",
    "vnd.openxmlformats-officedocument.vmlDrawing",
    "image/png",
    "image/jpeg",
    "image/gif",
};

bool candidate(const State& st, PyObject* override) {
    Owned content_type = xml_get(st, override, st.s_content_type, st.core.empty);
    for (const char* ct : content_types)
        if (contains(content_type, ct)) return true;
    return false;
}

PyObject* fix_content_types(PyObject* module, PyObject* args, PyObject* kwargs) {
    return entry([&] {
        PyObject* src_dir = nullptr;
        PyObject* des_dir = nullptr;
        parse_dirs(args, kwargs, "OO:fix_content_types", &src_dir, &des_dir);
        const State& st = state_of<State>(module);
        Owned src_ct = path_join(st, module, src_dir, "[Content_Types].xml");
        Owned des_ct = path_join(st, module, des_dir, "[Content_Types].xml");
        if (!path_exists(st, module, src_ct) || !path_exists(st, module, des_ct)) return none();
        Owned ns = namespace_map("ct", content_types_ns);
        Owned et = late(module, st.n_ET);
        Owned src_tree = call_method(et, st.n_parse, src_ct.get());
        Owned des_tree = call_method(et, st.n_parse, des_ct.get());
        Owned src_root = call_method(src_tree, st.n_getroot);
        Owned des_root = call_method(des_tree, st.n_getroot);
        Owned overrides = str("ct:Override");

        // The part names the saved part declares, kept up to date as
        // declarations are added.
        Owned declared(PySet_New(nullptr));
        placeholder::for_each(call_method(des_root, st.core.n_findall, overrides.get(), ns.get()),
                              [&](PyObject* override) {
                                  Owned name = xml_get(st, override, st.s_part_name);
                                  if (name.get() != Py_None) check(PySet_Add(declared, name));
                              });
        placeholder::for_each(call_method(src_root, st.core.n_findall, overrides.get(), ns.get()),
                              [&](PyObject* override) {
                                  if (!candidate(st, override)) return;
                                  Owned part_name = xml_get(st, override, st.s_part_name);
                                  Owned key = call(st.core.str, part_name.get());
                                  if (check(PySet_Contains(declared, key))) return;
                                  Owned ignored = call_method(des_root, st.n_append, override);
                                  if (part_name.get() != Py_None) check(PySet_Add(declared, part_name));
                              });
        xml_write(st, des_tree, des_ct);
        return none();
    });
}

}  // namespace

PyMethodDef fix_content_types_def = {
    "fix_content_types", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fix_content_types)),
    METH_VARARGS | METH_KEYWORDS, fix_content_types_doc};

}  // namespace murvel::gridfill
