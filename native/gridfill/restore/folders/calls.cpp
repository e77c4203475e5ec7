// The calls that the folder repairs share: see folders.hpp.
#include "folders.hpp"

namespace murvel::gridfill {

// Joining follows os.path.join, so an absolute `b` discards `a`.
Owned path_join(const State& st, PyObject* module, PyObject* a, PyObject* b) {
    Owned os = late(module, st.n_os);
    Owned path = getattr(os, st.n_path);
    return call_method(path, st.n_join, a, b);
}

Owned path_join(const State& st, PyObject* module, PyObject* a, const char* b) {
    return path_join(st, module, a, str(b).get());
}

bool path_exists(const State& st, PyObject* module, PyObject* p) {
    Owned os = late(module, st.n_os);
    Owned path = getattr(os, st.n_path);
    return truth(call_method(path, st.n_exists, p));
}

// An absent attribute comes back as None, which callers compare with Py_None.
Owned xml_get(const State& st, PyObject* element, PyObject* name) {
    return call_method(element, st.n_get, name);
}

// With a text fallback, an absent attribute can go straight to contains().
Owned xml_get(const State& st, PyObject* element, PyObject* name, PyObject* fallback) {
    return call_method(element, st.n_get, name, fallback);
}

// The 1 counts the positional arguments: `path` is positional, and the two values after it pair in
// order with the names in kw_xml_write.
void xml_write(const State& st, PyObject* tree, PyObject* path) {
    Owned write = getattr(tree, st.n_write);
    Owned ignored = call_kw(write, 1, st.kw_xml_write, path, st.s_utf8, Py_True);
}

Owned namespace_map(const char* prefix, const char* uri) {
    return Owned(Py_BuildValue("{ss}", prefix, uri));
}

// PySequence_Contains returns -1 on error, which a bare `!= 0` would take for a match, hence
// check() first.
bool contains(PyObject* text, const char* needle) {
    return check(PySequence_Contains(text, str(needle))) != 0;
}

// `format` must describe two objects, as "OO:fix_content_types" does, to match the two keywords.
void parse_dirs(PyObject* args, PyObject* kwargs, const char* format, PyObject** src_dir, PyObject** des_dir) {
    static const char* const keywords[] = {"src_dir", "des_dir", nullptr};
    parse_args(args, kwargs, format, keywords, src_dir, des_dir);
}

}  // namespace murvel::gridfill
