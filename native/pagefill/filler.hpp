// The document filler's walk over one document: what the walk (filler.cpp)
// and the frame expansion (frames.cpp) share.
#pragma once

#include "nodes.hpp"
#include "pagefill.hpp"

#include <set>
#include <utility>

namespace murvel::pagefill {

using Position = std::pair<Py_ssize_t, Py_ssize_t>;

struct Filler {
    const Ctx& ctx;
    PyObject* self;
    PyObject* env;
    // where failures go: the call's list, or a list that is dropped while
    // the fallback copy of a text box is filled
    mutable PyObject* except_placeholders;

    const State& st() const { return *ctx.st; }

    // One of the walk's tree queries, read off the nodes where it can be,
    // else evaluated.
    Owned query(PyObject* xpath, PyObject* kwname, PyObject* element) const {
        Owned found;
        if (xpath == st().xp_block_paragraphs)
            found = nodes::block_items(st(), element, false);
        else if (xpath == st().xp_block_tables)
            found = nodes::block_items(st(), element, true);
        else if (xpath == st().xp_text_boxes)
            found = nodes::text_boxes(st(), element);
        else if (xpath == st().xp_table_cells)
            found = nodes::table_cells(st(), element);
        if (found) return found;
        return snapshot(call_kw(xpath, 1, kwname, element, element));
    }
    Owned paragraph_of(PyObject* p, PyObject* holder) const { return call(st().paragraph_cls, p, holder); }

    // self.concat_run(paragraph), then the failures of
    // self.replace_paragraph(paragraph, env), both reached through the
    // instance, so that a subclass or an instance attribute can replace them.
    // Then the placeholders that still show in the paragraph's text across
    // runs that could not be joined (across a hyperlink, an insertion, a
    // field) are listed: they were not filled.
    void fill_paragraph(PyObject* paragraph) const {
        check(PyErr_CheckSignals());
        call_method(self, st().n_concat_run, paragraph);
        Owned failed = call_method(self, st().n_replace_paragraph, paragraph, env);
        call_method(except_placeholders, st().n_extend, failed.get());
        list_unjoined(paragraph);
    }

    void list_unjoined(PyObject* paragraph) const;
    // The text of a cell as a reader sees it: its paragraphs' texts, one line each.
    Owned cell_text(PyObject* cell) const;
    void fill_cell_paragraphs(PyObject* cell) const {
        Owned tc = getattr(cell, st().n_element);
        Owned paragraphs = query(st().xp_block_paragraphs, st().kw_c, tc);
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(paragraphs.get()); ++k)
            fill_paragraph(paragraph_of(PyTuple_GET_ITEM(paragraphs.get(), k), cell));
    }

    void walk_story(PyObject* container, PyObject* holder) const;
    void walk_text_boxes(PyObject* p, PyObject* holder) const;
    void walk_table(PyObject* table) const;
    void walk_cell(PyObject* table, PyObject* cell, Py_ssize_t i, Py_ssize_t j, bool placed,
                   std::set<Position>& replaced) const;
    void walk_parts(PyObject* doc) const;
    void whole_cell(PyObject* table, PyObject* cell, Py_ssize_t i, Py_ssize_t j, PyObject* expr,
                    std::set<Position>& replaced) const;
    void expand(PyObject* table, PyObject* cell, Py_ssize_t i, Py_ssize_t j, PyObject* expr,
                std::set<Position>& replaced) const;
};

}  // namespace murvel::pagefill
