// murvel.pagefill: what the module's parts share. The module state (names
// looked up at each use, the shared default environment of
// `replace_paragraph`), the module definition, and the three methods that
// the filler's pieces call into.
#pragma once

#include "../core/placeholder.hpp"

namespace murvel::pagefill {

struct State {
    Core core;
    // the environment that `replace_paragraph` uses when none is passed:
    // one dictionary, made when the class is defined and shared by all calls
    PyObject* default_env;
    // module-level names, looked up in the module's namespace at each use
    PyObject* n_Document;
    PyObject* n_BytesIO;
    PyObject* n_pandas;
    PyObject* n_copy;
    // attribute and method names of the document model and its helpers
    PyObject* n_DataFrame;
    PyObject* n_deepcopy;
    PyObject* n_paragraphs;
    PyObject* n_tables;
    PyObject* n_runs;
    PyObject* n_text;
    PyObject* n_add_picture;
    PyObject* n_rows;
    PyObject* n_columns;
    PyObject* n_cells;
    PyObject* n_add_row;
    PyObject* n_add_column;
    PyObject* n_width;
    PyObject* n_values;
    PyObject* n_shape;
    PyObject* n_style;
    PyObject* n_alignment;
    PyObject* n_vertical_alignment;
    PyObject* n_element;  // _element
    PyObject* n_getparent;
    PyObject* n_remove;
    PyObject* n_append;
    PyObject* n_save;
    PyObject* n_extend;
    PyObject* n_concat_run;
    PyObject* n_replace_paragraph;
    // constants
    PyObject* width_kwnames;  // ("width",)
    PyObject* minus_one;
    PyObject* docx_suffix;    // .docx
};

extern PyModuleDef pagefill_def;

// Everything a method needs: its module, the module's state and the
// placeholder rules bound to that module's namespace.
struct Ctx {
    PyObject* module;
    State* st;
    placeholder::Ctx rules;

    explicit Ctx(PyObject* self)
        : module(module_of(self, &pagefill_def)),
          st(&state_of<State>(module)),
          rules{module, &st->core} {}

    const Core& core() const { return st->core; }
    // The instance's search expression, read now.
    Owned pattern(PyObject* self) const { return getattr(self, st->core.n_pattern); }
};

// concat_run(paragraph): join placeholders split over runs into the run
// where each begins. Returns the paragraph.
Owned concat_run(const Ctx& ctx, PyObject* self, PyObject* paragraph);

// replace_paragraph(paragraph, env): fill the placeholders run by run.
// Returns the list of expression strings that failed.
Owned replace_paragraph(const Ctx& ctx, PyObject* self, PyObject* paragraph, PyObject* env);

// __call__(template_path, save_path, env=None): fill a document, save it,
// return the failed expression strings.
Owned fill_document(const Ctx& ctx, PyObject* self, PyObject* template_path, PyObject* save_path,
                    PyObject* env);

}  // namespace murvel::pagefill
