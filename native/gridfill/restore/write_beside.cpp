// write_beside: a package is never written straight into save_path; see
// state.hpp.
#include "../state.hpp"
#include "../../core/safe_save.hpp"

namespace murvel::gridfill {

// Write a fresh file in the folder of save_path and move it over the file
// that save_path names (through a symbolic link, if it is one), keeping that
// file's permission bits and, where the process may, its owner and group.
// A file with more than one name (hard links) is rewritten in place instead,
// so that every name holds the result.
void write_beside(const State& st, PyObject* module, PyObject* save_path,
                  const std::function<void(PyObject*)>& fill) {
    Owned os = late(module, st.n_os);
    Owned os_path = getattr(os, st.n_path);
    Owned target = call_method(os_path, st.n_realpath, save_path);
    Owned folder = call_method(os_path, st.n_dirname, target.get());
    Owned name = call_method(os_path, st.n_basename, target.get());
    // a short name of its own, so that it fits beside a file whose name is
    // as long as the system allows
    Owned prefix = str(".murvel-");
    Owned suffix = str(".part");
    Owned made = call_kw(st.mkstemp, 0, st.kw_temp_file, suffix.get(), prefix.get(), folder.get());
    Owned fd(PySequence_GetItem(made, 0));
    Owned part_path(PySequence_GetItem(made, 1));
    bool part_left = true;
    try {
        Owned closed(PyObject_CallMethod(os, "close", "O", fd.get()));
        fill(part_path);
        if (PyErr_CheckSignals() < 0) raise_current();
        // the file there now, if any: its links, owner and group
        PyObject* old = PyObject_CallMethod(os, "stat", "O", target.get());
        if (old == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) raise_current();
            PyErr_Clear();
        }
        Owned stat = Owned::maybe(old);
        long links = 1;
        if (stat) {
            Owned n = Owned(PyObject_GetAttrString(stat, "st_nlink"));
            links = PyLong_AsLong(n);
            if (links == -1 && PyErr_Occurred()) raise_current();
        }
        Owned shutil = late(module, st.n_shutil);
        if (links > 1) {
            Owned copied(PyObject_CallMethod(shutil, "copyfile", "OO", part_path.get(), target.get()));
            Owned gone(PyObject_CallMethod(os, "unlink", "O", part_path.get()));
            part_left = false;
            return;
        }
        if (stat) {
            Owned mode = call_method(shutil, st.n_copymode, target.get(), part_path.get());
            // the owner and group, as far as the process may give them
            murvel::give_owner_and_mode(target.get(), part_path.get());
        }
        Owned moved = call_method(late(module, st.n_os), st.core.n_replace, part_path.get(), target.get());
        part_left = false;
    } catch (...) {
        murvel::detail::translate_cpp_exception();
        if (part_left) {
            SavedError pending;
            PyObject* gone = PyObject_CallMethod(os, "unlink", "O", part_path.get());
            if (gone == nullptr) PyErr_Clear();
            Py_XDECREF(gone);
        }
        raise_current();
    }
}

}  // namespace murvel::gridfill
