// restore_save: put back into a saved workbook package the shape resources
// of its template, then repair the references to them.
//
// The Python this function corresponds to:
//
//     def restore_save(template_path, save_path):
//         """恢复所有形状相关资源并保存"""
//         if restore_by_parts(template_path, save_path):   # parts/
//             return                  # workbooks: sheets paired by name, parts carried whole
//         with TemporaryDirectory() as temp_dir:
//             template_dir = os.path.join(temp_dir, "template")
//             save_dir = os.path.join(temp_dir, "save")
//             with zipfile.ZipFile(template_path, "r") as zf:
//                 zf.extractall(template_dir)
//             with zipfile.ZipFile(save_path, "r") as zf:
//                 zf.extractall(save_dir)
//             for path in ["xl/drawings", "xl/drawings/_rels", "xl/media",
//                          "xl/charts", "xl/embeddings", "xl/activeX"]:
//                 src_dir = os.path.join(template_dir, path)
//                 des_dir = os.path.join(save_dir, path)
//                 if os.path.exists(src_dir):
//                     shutil.rmtree(des_dir, ignore_errors=True)
//                     shutil.copytree(src_dir, des_dir)
//             fix_workbook_relationships(template_dir, save_dir)
//             fix_worksheet_relationships(template_dir, save_dir)
//             restore_drawing_tags(template_dir, save_dir)
//             fix_content_types(template_dir, save_dir)
//             <pack save_dir into a new file beside save_path, then move it over save_path>
//
// The package is never written straight into save_path: it is packed into
// a temporary file in the same folder and moved into place (os.replace)
// only once it is complete, so a failure while packing leaves save_path as
// it was. That file is removed on every failure, and the working folder by
// its context manager, so nothing is left behind. The new file gets the old
// one's permission bits and, where the process may, its owner and group; a
// file with more than one name (hard links) is written over in place
// instead, once the new package is complete, so that every name holds it.
//
// The stages (unpack, copy back, repair, pack) are separate functions so
// that each can be changed on its own.
#include "restore.hpp"
#include "folders/folders.hpp"

namespace murvel::gridfill {
namespace {

constexpr const char* restore_save_doc =
    "restore_save($module, /, template_path, save_path)\n--\n\n"
    "恢复所有形状相关资源并保存";

constexpr const char* resource_dirs[] = {
    "xl/drawings", "xl/drawings/_rels", "xl/media", "xl/charts", "xl/embeddings", "xl/activeX",
};

constexpr PyObject* State::*repair_chain[] = {
    &State::n_fix_workbook_relationships,
    &State::n_fix_worksheet_relationships,
    &State::n_restore_drawing_tags,
    &State::n_fix_content_types,
};

struct Paths {
    const State& st;
    PyObject* module;
};

// with zipfile.ZipFile(archive, "r") as zf: zf.extractall(directory)
void unpack(const Paths& p, PyObject* archive, PyObject* directory) {
    Owned zipfile = late(p.module, p.st.n_zipfile);
    Owned zf = call_method(zipfile, p.st.n_ZipFile, archive, p.st.s_r);
    with_context(p.st.core, zf, [&](PyObject* opened) { Owned ignored = call_method(opened, p.st.n_extractall, directory); });
}

// The template's resource directories replace the saved package's.
void copy_resources(const Paths& p, PyObject* template_dir, PyObject* save_dir) {
    for (const char* path : resource_dirs) {
        Owned src_dir = path_join(p.st, p.module, template_dir, path);
        Owned des_dir = path_join(p.st, p.module, save_dir, path);
        if (!path_exists(p.st, p.module, src_dir)) continue;
        Owned shutil = late(p.module, p.st.n_shutil);
        Owned rmtree = getattr(shutil, p.st.n_rmtree);
        Owned removed = call_kw(rmtree, 1, p.st.kw_ignore_errors, des_dir.get(), Py_True);
        shutil = late(p.module, p.st.n_shutil);
        Owned copied = call_method(shutil, p.st.n_copytree, src_dir.get(), des_dir.get());
    }
}

// The four repairs, each looked up in the module when it is called.
void repair(const Paths& p, PyObject* template_dir, PyObject* save_dir) {
    for (PyObject* State::*name : repair_chain) {
        Owned function = late(p.module, p.st.*name);
        Owned ignored = call(function, template_dir, save_dir);
    }
}

// Write every file of `save_dir` into the archive `archive_path`, named by
// its path relative to `save_dir`, in the order os.walk gives.
void pack_into(const Paths& p, PyObject* archive_path, PyObject* save_dir) {
    Owned zipfile = late(p.module, p.st.n_zipfile);
    Owned deflated = getattr(zipfile, p.st.n_ZIP_DEFLATED);
    Owned zf = call_method(zipfile, p.st.n_ZipFile, archive_path, p.st.s_w, deflated.get());
    with_context(p.st.core, zf, [&](PyObject* opened) {
        Owned walk = call_method(late(p.module, p.st.n_os), p.st.n_walk, save_dir);
        placeholder::for_each(walk, [&](PyObject* entry) {
            PyObject* root = PyTuple_Check(entry) && PyTuple_GET_SIZE(entry) == 3 ? PyTuple_GET_ITEM(entry, 0) : nullptr;
            if (root == nullptr) {
                PyErr_SetString(PyExc_ValueError, "os.walk gave an entry that is not (root, dirs, files)");
                raise_current();
            }
            placeholder::for_each(PyTuple_GET_ITEM(entry, 2), [&](PyObject* file) {
                Owned file_path = path_join(p.st, p.module, root, file);
                Owned os_path = getattr(late(p.module, p.st.n_os), p.st.n_path);
                Owned arcname = call_method(os_path, p.st.n_relpath, file_path.get(), save_dir);
                Owned ignored = call_method(opened, p.st.n_write, file_path.get(), arcname.get());
            });
        });
    });
}

// Pack `save_dir` into a fresh file beside save_path and move it in.
void pack(const Paths& p, PyObject* save_path, PyObject* save_dir) {
    write_beside(p.st, p.module, save_path, [&](PyObject* part_path) { pack_into(p, part_path, save_dir); });
}

PyObject* restore_save(PyObject* module, PyObject* args, PyObject* kwargs) {
    return entry([&] {
        static const char* const keywords[] = {"template_path", "save_path", nullptr};
        PyObject* template_path = nullptr;
        PyObject* save_path = nullptr;
        parse_args(args, kwargs, "OO:restore_save", keywords, &template_path, &save_path);
        const State& st = state_of<State>(module);
        Paths p{st, module};

        // Workbooks that name their sheets are restored part by part.
        if (restore_by_parts(st, module, template_path, save_path)) return none();

        Owned temporary = call(late(module, st.n_TemporaryDirectory));
        with_context(st.core, temporary, [&](PyObject* temp_dir) {
            Owned template_dir = path_join(st, module, temp_dir, "template");
            Owned save_dir = path_join(st, module, temp_dir, "save");
            unpack(p, template_path, template_dir);
            unpack(p, save_path, save_dir);
            copy_resources(p, template_dir, save_dir);
            repair(p, template_dir, save_dir);
            pack(p, save_path, save_dir);
        });
        return none();
    });
}

}  // namespace

PyMethodDef restore_save_def = {
    "restore_save", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(restore_save)),
    METH_VARARGS | METH_KEYWORDS, restore_save_doc};

}  // namespace murvel::gridfill
