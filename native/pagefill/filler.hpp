// The document filler's walk over one document: what the walk (filler.cpp)
// and the frame expansion (frames.cpp) share.
#pragma once

#include "pagefill.hpp"

#include <set>
#include <utility>

namespace murvel::pagefill {

using Position = std::pair<Py_ssize_t, Py_ssize_t>;

struct Filler {
    const Ctx& ctx;
    PyObject* self;
    PyObject* env;
    PyObject* except_placeholders;

    const State& st() const { return *ctx.st; }

    // self.concat_run(paragraph), then the failures of
    // self.replace_paragraph(paragraph, env), both reached through the
    // instance, so that a subclass or an instance attribute can replace them.
    void fill_paragraph(PyObject* paragraph) const {
        call_method(self, st().n_concat_run, paragraph);
        Owned failed = call_method(self, st().n_replace_paragraph, paragraph, env);
        call_method(except_placeholders, st().n_extend, failed.get());
    }

    void fill_cell_paragraphs(PyObject* cell) const {
        Owned paragraphs = getattr(cell, st().n_paragraphs);
        placeholder::for_each(paragraphs, [&](PyObject* paragraph) { fill_paragraph(paragraph); });
    }

    void walk_table(PyObject* table) const;
    void whole_cell(PyObject* table, PyObject* cell, Py_ssize_t i, Py_ssize_t j, PyObject* expr,
                    std::set<Position>& replaced) const;
    void expand(PyObject* table, PyObject* cell, Py_ssize_t i, Py_ssize_t j, PyObject* expr,
                std::set<Position>& replaced) const;
};

}  // namespace murvel::pagefill
