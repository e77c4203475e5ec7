// Frame expansion: a table cell whose whole text is one placeholder naming a
// data frame is the top-left corner of the frame's values, and the table
// grows by rows and columns as needed.
#include "filler.hpp"

#include <vector>

namespace murvel::pagefill {

namespace {

Py_ssize_t as_size(PyObject* number) {
    Owned index(PyNumber_Index(number));
    return check_size(PyLong_AsSsize_t(index));
}

Owned item(PyObject* sequence, Py_ssize_t index) { return Owned(PySequence_GetItem(sequence, index)); }

// Where the value of a whole-cell placeholder goes in the placeholder cell:
// the run where the placeholder begins (the first run that holds text), and
// the later runs that hold the rest of it when it is split over runs.
struct PlaceholderRuns {
    Owned anchor;
    std::vector<Owned> rest;
};

}  // namespace

void Filler::whole_cell(PyObject* table, PyObject* cell, Py_ssize_t i, Py_ssize_t j, PyObject* expr,
                        std::set<Position>& replaced) const {
    bool is_dataframe = false;
    bool evaluated = placeholder::guarded([&] {
        Owned value = placeholder::evaluate(ctx.rules, expr, env);
        Owned frame_type = getattr(late(ctx.module, st().n_pandas), st().n_DataFrame);
        is_dataframe = isinstance(value, frame_type);
    });
    if (!evaluated) {
        // reported once; the placeholder stays in the cell
        placeholder::report(except_placeholders, expr);
        return;
    }
    if (is_dataframe)
        expand(table, cell, i, j, expr, replaced);
    else
        // Any other value fills the cell as it would with text around it:
        // as text in its run, as a picture for a byte stream.
        fill_cell_paragraphs(cell);
}

void Filler::expand(PyObject* table, PyObject* cell, Py_ssize_t i, Py_ssize_t j, PyObject* expr,
                    std::set<Position>& replaced) const {
    const State& s = st();
    Owned frame = placeholder::evaluate(ctx.rules, expr, env);
    Owned values = getattr(frame, s.n_values);
    Owned shape = getattr(values, s.n_shape);
    const Py_ssize_t row_span = as_size(item(shape, 0));
    const Py_ssize_t column_span = as_size(item(shape, 1));

    const Py_ssize_t new_rows = row_span - check_size(PyObject_Length(getattr(table, s.n_rows))) + i;
    for (Py_ssize_t n = 0; n < new_rows; ++n) call_method(table, s.n_add_row);
    const Py_ssize_t new_columns = column_span - check_size(PyObject_Length(getattr(table, s.n_columns))) + j;
    for (Py_ssize_t n = 0; n < new_columns; ++n) {
        // each new column takes the width of the last column at that moment
        Owned last(PyObject_GetItem(getattr(table, s.n_columns), s.minus_one));
        Owned width = getattr(last, s.n_width);
        call_kw(getattr(table, s.n_add_column), 0, s.width_kwnames, width.get());
    }
    if (row_span <= 0 || column_span <= 0) return;

    // The placeholder's runs, found before anything is written.
    PlaceholderRuns own;
    Owned cell_element = getattr(cell, s.n_element);
    {
        Owned paragraphs = getattr(cell, s.n_paragraphs);
        placeholder::for_each(paragraphs, [&](PyObject* paragraph) {
            placeholder::for_each(getattr(paragraph, s.n_runs), [&](PyObject* run) {
                if (!truth(getattr(run, s.n_text))) return;
                if (own.anchor)
                    own.rest.push_back(Owned::borrowing(run));
                else
                    own.anchor = Owned::borrowing(run);
            });
        });
        if (!own.anchor) own.anchor = item(getattr(item(paragraphs, 0), s.n_runs), 0);
    }
    // How a new cell is formatted after the placeholder cell, read once. The
    // document model resolves an assigned paragraph style against every style
    // of the document; that is done for the first new cell only, and the
    // style reference it wrote is given to the others as it stands.
    Owned style, alignment, vertical_alignment, style_reference;
    auto format_new_cell = [&](PyObject* cell_, PyObject* first) {
        if (!style) {
            Owned cell_first = item(getattr(cell, s.n_paragraphs), 0);
            style = getattr(cell_first, s.n_style);
            alignment = getattr(cell_first, s.n_alignment);
            vertical_alignment = getattr(cell, s.n_vertical_alignment);
        }
        if (!style_reference) {
            setattr(first, s.n_style, style);
            style_reference = getattr(getattr(first, s.n_element), s.n_style);
        } else {
            setattr(getattr(first, s.n_element), s.n_style, style_reference);
        }
        setattr(first, s.n_alignment, alignment);
        setattr(cell_, s.n_vertical_alignment, vertical_alignment);
        Owned clone = call_method(late(ctx.module, s.n_copy), s.n_deepcopy, getattr(own.anchor, s.n_element).get());
        call_method(getattr(first, s.n_element), s.n_append, clone.get());
    };

    // The rows once, now that they are all there, and each row's cells once:
    // indexing the rows or asking a row for its cells walks the table.
    Owned rows(PySequence_List(getattr(table, s.n_rows)));
    for (Py_ssize_t k = 0; k < row_span; ++k) {
        Owned cells = getattr(item(rows, i + k), s.n_cells);
        for (Py_ssize_t l = 0; l < column_span; ++l) {
            Owned cell_ = item(cells, j + l);
            Owned first = item(getattr(cell_, s.n_paragraphs), 0);
            // The first paragraph's runs, read once: before the formatting
            // gives it one, and after only when it did.
            Owned runs = getattr(first, s.n_runs);
            if (check_size(PyObject_Length(runs)) == 0) {
                format_new_cell(cell_, first);
                runs = getattr(first, s.n_runs);
            }
            Owned key(Py_BuildValue("(nn)", k, l));
            Owned value(PyObject_GetItem(values, key));
            Owned text = placeholder::text_of(ctx.rules, value);
            if (getattr(cell_, s.n_element).get() == cell_element.get()) {
                // The placeholder cell: the value takes the place of the whole
                // placeholder text, also when it was split over several runs.
                setattr(own.anchor, s.n_text, text);
                for (const Owned& run : own.rest) {
                    Owned element = getattr(run, s.n_element);
                    call_method(call_method(element, s.n_getparent), s.n_remove, element.get());
                }
                own.rest.clear();
            } else {
                setattr(item(runs, 0), s.n_text, text);
            }
            replaced.insert({i + k, j + l});
        }
    }
}

}  // namespace murvel::pagefill
