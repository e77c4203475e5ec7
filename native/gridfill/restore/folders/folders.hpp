// The calls that the repairs over unpacked package folders make over and
// over, each with the module's current `os` and element trees.
#pragma once

#include "../../state.hpp"

namespace murvel::gridfill {

// os.path.join(a, b) with the module's current `os`.
Owned path_join(const State& st, PyObject* module, PyObject* a, PyObject* b);
Owned path_join(const State& st, PyObject* module, PyObject* a, const char* b);
// os.path.exists(p) with the module's current `os`.
bool path_exists(const State& st, PyObject* module, PyObject* p);

// `element.get(name)` / `element.get(name, default)`.
Owned xml_get(const State& st, PyObject* element, PyObject* name);
Owned xml_get(const State& st, PyObject* element, PyObject* name, PyObject* fallback);
// `tree.write(path, encoding="UTF-8", xml_declaration=True)`.
void xml_write(const State& st, PyObject* tree, PyObject* path);
// A one-entry namespace map {prefix: uri}.
Owned namespace_map(const char* prefix, const char* uri);

// Does `text` (a str) contain `needle`? A non-str `text` is a TypeError, as
// for the `in` operator.
bool contains(PyObject* text, const char* needle);

// Parse the arguments (src_dir, des_dir) of a repair function.
void parse_dirs(PyObject* args, PyObject* kwargs, const char* format, PyObject** src_dir, PyObject** des_dir);

}  // namespace murvel::gridfill
