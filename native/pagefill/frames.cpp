// Frame expansion: a table cell whose whole text is one placeholder naming a
// data frame is the top-left corner of the frame's values, and the table
// grows by rows and columns as needed.
#include "filler.hpp"
#include "run_text.hpp"
#include "xml.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace murvel::pagefill {

namespace {

Py_ssize_t as_size(PyObject* number) {
    Owned index(PyNumber_Index(number));
    return check_size(PyLong_AsSsize_t(index));
}

Owned item(PyObject* sequence, Py_ssize_t index) { return Owned(PySequence_GetItem(sequence, index)); }

using xml::Names;

// The XPath expressions of one expansion. The runs of a cell are those of its
// own paragraphs: not those of a nested table, not those inside a picture's
// text box (runs within runs), not deleted ones.
struct Paths {
    Owned rows, cells, grid_before, grid_span, paragraphs, runs, simple_runs, own_runs, own_row;
    Owned empty_holders, bare, range_marks, ppr, mark, mark_records, vmerge, row_runs, grid, last_grid_col, depth;

    Paths() {
        rows = xml::str_of("./w:tr | ./w:sdt/w:sdtContent/w:tr | ./w:customXml/w:tr");
        cells = xml::str_of("./w:tc | ./w:sdt/w:sdtContent/w:tc | ./w:customXml/w:tc");
        grid_before = xml::str_of("number(./w:trPr/w:gridBefore/@w:val)");
        grid_span = xml::str_of("number(./w:tcPr/w:gridSpan/@w:val)");
        paragraphs = xml::str_of("./w:p | ./w:sdt/w:sdtContent/w:p | ./w:customXml/w:p");
        own_row = xml::str_of("ancestor::w:tr[1]");
        bare = xml::str_of(
            "count(./*[not(self::w:pPr or self::w:proofErr or self::w:bookmarkStart or self::w:bookmarkEnd"
            " or self::w:commentRangeStart or self::w:commentRangeEnd or self::w:permStart or self::w:permEnd)])");
        range_marks = xml::str_of(
            "./w:bookmarkStart | ./w:bookmarkEnd | ./w:commentRangeStart | ./w:commentRangeEnd | ./w:permStart"
            " | ./w:permEnd");
        ppr = xml::str_of("./w:pPr");
        mark = xml::str_of("./w:rPr");
        mark_records = xml::str_of("./w:ins | ./w:del | ./w:moveFrom | ./w:moveTo | ./w:rPrChange");
        vmerge = xml::str_of("./w:tcPr/w:vMerge");
        row_runs = xml::str_of("./w:tc/w:p/w:r");
        grid = xml::str_of("./w:tblGrid");
        last_grid_col = xml::str_of("./w:gridCol[last()]");
        depth = xml::str_of("count(ancestor::w:r)");
    }

    // The expressions that depend on how deep in runs (text boxes) the table sits.
    void at_depth(long d) {
        const char* in_paragraphs = "(./w:p | ./w:sdt/w:sdtContent/w:p | ./w:customXml/w:p)";
        runs = Owned(PyUnicode_FromFormat(
            "%s//w:r[count(ancestor::w:r)=%ld and not(ancestor::w:del) and not(ancestor::w:moveFrom)]", in_paragraphs, d));
        simple_runs = Owned(PyUnicode_FromFormat("%s//w:fldSimple//w:r[count(ancestor::w:r)=%ld]", in_paragraphs, d));
        own_runs = Owned(PyUnicode_FromFormat(".//w:r[count(ancestor::w:r)=%ld and not(ancestor::w:del)]", d));
        empty_holders = Owned(PyUnicode_FromFormat(
            "%s//*[self::w:hyperlink or self::w:smartTag or self::w:ins or self::w:customXml or self::w:sdt]"
            "[count(ancestor::w:r)=%ld and not(.//w:r) and not(.//w:fldSimple) and not(.//w:bookmarkStart)"
            " and not(.//w:bookmarkEnd)]",
            in_paragraphs, d));
    }
};

// The visible cells of one row: its w:tc elements, each one cell however
// many grid columns it spans, and where each starts on the grid.
struct Row {
    Owned tr;
    Owned tcs;
    Py_ssize_t before = 0;
    std::vector<Py_ssize_t> start, span;

    Py_ssize_t size() const { return PyTuple_GET_SIZE(tcs.get()); }
    PyObject* tc(Py_ssize_t t) const { return PyTuple_GET_ITEM(tcs.get(), t); }
    // The first cell that covers grid column `g` or starts after it.
    Py_ssize_t first_at(Py_ssize_t g) const {
        for (std::size_t t = 0; t < start.size(); ++t)
            if (start[t] + span[t] > g) return static_cast<Py_ssize_t>(t);
        return size();
    }
};

Py_ssize_t whole_number(double value, Py_ssize_t fallback) {
    if (!(value >= 1.0) || value > 1e6) return fallback;
    return static_cast<Py_ssize_t>(value);
}

Row row_of(const Names& n, const Paths& p, PyObject* tr) {
    Row row;
    row.tr = Owned::borrowing(tr);
    row.tcs = xml::select(n, tr, p.cells);
    double before = xml::number(n, tr, p.grid_before);
    row.before = before >= 1.0 && before <= 1e6 ? static_cast<Py_ssize_t>(before) : 0;
    Py_ssize_t at = row.before;
    for (Py_ssize_t t = 0; t < row.size(); ++t) {
        Py_ssize_t span = whole_number(xml::number(n, row.tc(t), p.grid_span), 1);
        row.start.push_back(at);
        row.span.push_back(span);
        at += span;
    }
    return row;
}

// What a run holds: text (including tabs and breaks), part of a field (its
// code, its marks or its result), or other content (a picture, an object, a
// note reference) that is no text and must stay.
struct RunKind {
    PyObject* r;  // borrowed from the tuple of runs
    bool text = false;
    bool field = false;
    bool other = false;
    bool plain() const { return text && !field; }
};

bool is_text_tag(const Names& n, PyObject* tag) {
    for (PyObject* name : {n.w_t.get(), n.w_tab.get(), n.w_br.get(), n.w_cr.get(), n.w_sym.get(), n.w_ptab.get(),
                           n.w_noBreakHyphen.get(), n.w_softHyphen.get()})
        if (xml::same_name(tag, name)) return true;
    return false;
}

// Runs in document order; a field runs from its begin mark to its end mark,
// across runs and paragraphs, and a simple field holds its runs.
std::vector<RunKind> classify(const Names& n, PyObject* runs, PyObject* simple_runs) {
    std::vector<RunKind> kinds;
    int depth = 0;
    const Py_ssize_t count = PyTuple_GET_SIZE(runs);
    for (Py_ssize_t i = 0; i < count; ++i) {
        RunKind kind{PyTuple_GET_ITEM(runs, i)};
        bool in_field = depth > 0;
        for (Py_ssize_t s = 0; s < PyTuple_GET_SIZE(simple_runs); ++s)
            if (PyTuple_GET_ITEM(simple_runs, s) == kind.r) in_field = true;
        Owned kids = xml::children(kind.r);
        for (Py_ssize_t c = 0; c < PyTuple_GET_SIZE(kids.get()); ++c) {
            PyObject* child = PyTuple_GET_ITEM(kids.get(), c);
            Owned tag = getattr(child, n.tag);
            if (!PyUnicode_Check(tag.get())) continue;  // a comment or processing instruction
            if (xml::same_name(tag, n.w_rPr) || xml::same_name(tag, n.w_lastRenderedPageBreak)) continue;
            if (is_text_tag(n, tag)) {
                kind.text = true;
            } else if (xml::same_name(tag, n.w_fldChar)) {
                in_field = true;
                Owned type = call_method(child, n.get, n.w_fldCharType.get());
                if (type.get() != Py_None && xml::same_name(type, n.begin)) ++depth;
                else if (type.get() != Py_None && xml::same_name(type, n.end) && depth > 0) --depth;
            } else if (xml::same_name(tag, n.w_instrText)) {
                in_field = true;
            } else {
                kind.other = true;
            }
        }
        kind.field = in_field;
        kinds.push_back(kind);
    }
    return kinds;
}

void remove_text_of(const Names& n, PyObject* run) {
    Owned kids = xml::children(run);
    for (Py_ssize_t c = 0; c < PyTuple_GET_SIZE(kids.get()); ++c) {
        PyObject* child = PyTuple_GET_ITEM(kids.get(), c);
        Owned tag = getattr(child, n.tag);
        if (PyUnicode_Check(tag.get()) && is_text_tag(n, tag)) call_method(run, n.remove, child);
    }
}

void drop_ids(const Names& n, PyObject* element) {
    Owned attrib = getattr(element, n.attrib);
    call_method(attrib, n.pop, n.w14_paraId.get(), Py_None);
    call_method(attrib, n.pop, n.w14_textId.get(), Py_None);
}

// Writes values into the cells of one expansion, cell by cell.
struct CellWriter {
    const State& s;
    const Names& n;
    const Paths& p;
    // The placeholder cell's look, given to a cell that has no run of its
    // own: its first paragraph's properties, its vertical alignment and the
    // formatting of the run where the placeholder began.
    Owned look_ppr, look_valign, look_run;
    Owned name_tcPr{intern("tcPr")}, name_vAlign_val{intern("vAlign_val")};
    Owned name_get_or_add_tcPr{intern("get_or_add_tcPr")};
    Owned name_insert_pPr{intern("_insert_pPr")}, name_add_r{intern("add_r")}, name_add_p{intern("add_p")};

    CellWriter(const State& s_, const Names& n_, const Paths& p_) : s(s_), n(n_), p(p_) {}

    Owned paragraphs_of(PyObject* tc) const {
        Owned paragraphs = xml::select(n, tc, p.paragraphs);
        if (PyTuple_GET_SIZE(paragraphs.get()) == 0) {
            call_method(tc, name_add_p);
            paragraphs = xml::select(n, tc, p.paragraphs);
        }
        return paragraphs;
    }

    // The run whose formatting a value takes in this cell: the first run of
    // plain text, else the first run of its first paragraph (none: NULL).
    Owned model_run(PyObject* tc, PyObject* first, const std::vector<RunKind>& kinds) const {
        for (const RunKind& kind : kinds)
            if (kind.plain()) return Owned::borrowing(kind.r);
        Owned own = xml::select(n, first, p.own_runs);
        if (PyTuple_GET_SIZE(own.get()) > 0) return Owned::borrowing(PyTuple_GET_ITEM(own.get(), 0));
        (void)tc;
        return Owned();
    }

    void take_look_of(PyObject* tc) {
        Owned paragraphs = paragraphs_of(tc);
        PyObject* first = PyTuple_GET_ITEM(paragraphs.get(), 0);
        Owned ppr = xml::select(n, first, p.ppr);
        if (PyTuple_GET_SIZE(ppr.get()) > 0) look_ppr = xml::clone(n, PyTuple_GET_ITEM(ppr.get(), 0));
        Owned tcpr = getattr(tc, name_tcPr);
        look_valign = tcpr.get() == Py_None ? none() : getattr(tcpr, name_vAlign_val);
        Owned runs = xml::select(n, tc, p.runs);
        Owned simple = xml::select(n, tc, p.simple_runs);
        Owned model = model_run(tc, first, classify(n, runs, simple));
        if (model) {
            look_run = xml::clone(n, model);
            clear_run_content(s, look_run);
        }
    }

    // A run for a cell whose first paragraph has none. A bare paragraph (no
    // properties, as in a new column) takes the placeholder cell's paragraph
    // properties and vertical alignment; one with properties keeps them, and
    // the run takes its paragraph mark's formatting where it has one. Else
    // the run takes the formatting of the run where the placeholder began.
    Owned run_for_empty(PyObject* tc, PyObject* paragraph) const {
        Owned ppr = xml::select(n, paragraph, p.ppr);
        Owned mark;
        if (PyTuple_GET_SIZE(ppr.get()) == 0) {
            if (look_ppr) call_method(paragraph, name_insert_pPr, xml::clone(n, look_ppr).get());
            Owned tcpr = call_method(tc, name_get_or_add_tcPr);
            setattr(tcpr, name_vAlign_val, look_valign);
        } else {
            Owned marks = xml::select(n, PyTuple_GET_ITEM(ppr.get(), 0), p.mark);
            if (PyTuple_GET_SIZE(marks.get()) > 0) mark = xml::clone(n, PyTuple_GET_ITEM(marks.get(), 0));
        }
        Owned run = look_run ? xml::clone(n, look_run) : call_method(paragraph, name_add_r);
        if (mark) {
            // the mark's revision records are no run formatting
            Owned records = xml::select(n, mark, p.mark_records);
            for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(records.get()); ++k) xml::detach(n, PyTuple_GET_ITEM(records.get(), k));
            Owned old = xml::select(n, run, p.mark);
            for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(old.get()); ++k) xml::detach(n, PyTuple_GET_ITEM(old.get(), k));
            call_method(run, n.insert, Owned(PyLong_FromLong(0)).get(), mark.get());
        }
        return run;
    }

    // A run for the value: the model's formatting, no content.
    Owned value_run(PyObject* model) const {
        Owned run = xml::clone(n, model);
        clear_run_content(s, run);
        return run;
    }

    // Put `text` into a cell of the table. The value takes the place of the
    // cell's first run of plain text, in its formatting; every other run of
    // plain text goes, whole, and a paragraph left with nothing goes with it.
    // Fields (from their begin to their end mark) and pictures stay, so no
    // field is ever cut in two. Returns the value's run.
    Owned write(PyObject* tc, PyObject* text) const {
        Owned paragraphs = paragraphs_of(tc);
        PyObject* first = PyTuple_GET_ITEM(paragraphs.get(), 0);
        Owned runs = xml::select(n, tc, p.runs);
        Owned simple = xml::select(n, tc, p.simple_runs);
        std::vector<RunKind> kinds = classify(n, runs, simple);

        Owned anchor;
        for (const RunKind& kind : kinds)
            if (kind.plain()) {
                anchor = Owned::borrowing(kind.r);
                break;
            }
        Owned run;
        if (anchor) {
            run = value_run(anchor);
            call_method(anchor, n.addprevious, run.get());
        } else {
            Owned own = xml::select(n, first, p.own_runs);
            if (PyTuple_GET_SIZE(own.get()) > 0)
                run = value_run(PyTuple_GET_ITEM(own.get(), 0));
            else
                run = run_for_empty(tc, first);
            // first in the paragraph, where no field can be open
            Owned ppr = xml::select(n, first, p.ppr);
            if (PyTuple_GET_SIZE(ppr.get()) > 0)
                call_method(PyTuple_GET_ITEM(ppr.get(), 0), n.addnext, run.get());
            else
                call_method(first, n.insert, Owned(PyLong_FromLong(0)).get(), run.get());
        }
        set_run_text(s, run, text);

        for (const RunKind& kind : kinds) {
            if (!kind.plain()) continue;
            if (kind.other)
                remove_text_of(n, kind.r);
            else
                xml::detach(n, kind.r);
        }
        Owned holders = xml::select(n, tc, p.empty_holders);
        for (Py_ssize_t h = 0; h < PyTuple_GET_SIZE(holders.get()); ++h) xml::detach(n, PyTuple_GET_ITEM(holders.get(), h));
        // Paragraphs left with nothing go; their bookmarks and other range
        // marks move into the value's paragraph, in their order.
        Owned home = xml::select(n, run, xml::str_of("ancestor::w:p[1]"));
        if (PyTuple_GET_SIZE(home.get()) == 0) return run;
        PyObject* home_paragraph = PyTuple_GET_ITEM(home.get(), 0);
        Owned home_ppr = xml::select(n, home_paragraph, p.ppr);
        Owned before_value = PyTuple_GET_SIZE(home_ppr.get()) > 0 ? Owned::borrowing(PyTuple_GET_ITEM(home_ppr.get(), 0)) : Owned();
        bool after_value = false;
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(paragraphs.get()); ++k) {
            PyObject* paragraph = PyTuple_GET_ITEM(paragraphs.get(), k);
            if (paragraph == home_paragraph) {
                after_value = true;
                continue;
            }
            if (xml::number(n, paragraph, p.bare) != 0.0) continue;
            Owned marks = xml::select(n, paragraph, p.range_marks);
            for (Py_ssize_t m = 0; m < PyTuple_GET_SIZE(marks.get()); ++m) {
                PyObject* mark = PyTuple_GET_ITEM(marks.get(), m);
                if (after_value) {
                    call_method(home_paragraph, n.append, mark);
                } else {
                    if (before_value)
                        call_method(before_value, n.addnext, mark);
                    else
                        call_method(home_paragraph, n.insert, Owned(PyLong_FromLong(0)).get(), mark);
                    before_value = Owned::borrowing(mark);
                }
            }
            xml::detach(n, paragraph);
        }
        return run;
    }

    // A cell of an added row: the template cell's properties, its first
    // paragraph's properties and one empty run in its formatting; no content.
    void clear_for_copy(PyObject* tc) const {
        Owned paragraphs = paragraphs_of(tc);
        PyObject* first = PyTuple_GET_ITEM(paragraphs.get(), 0);
        Owned runs = xml::select(n, tc, p.runs);
        Owned simple = xml::select(n, tc, p.simple_runs);
        Owned model = model_run(tc, first, classify(n, runs, simple));
        Owned paragraph = xml::clone(n, first);
        drop_ids(n, paragraph);
        Owned kids = xml::children(paragraph);
        for (Py_ssize_t c = 0; c < PyTuple_GET_SIZE(kids.get()); ++c) {
            PyObject* child = PyTuple_GET_ITEM(kids.get(), c);
            Owned tag = getattr(child, n.tag);
            if (!xml::same_name(tag, n.w_pPr)) call_method(paragraph, n.remove, child);
        }
        Owned run = model ? value_run(model) : run_for_empty(tc, paragraph);
        call_method(paragraph, n.append, run.get());
        Owned content = xml::children(tc);
        for (Py_ssize_t c = 0; c < PyTuple_GET_SIZE(content.get()); ++c) {
            PyObject* child = PyTuple_GET_ITEM(content.get(), c);
            Owned tag = getattr(child, n.tag);
            if (!xml::same_name(tag, n.w_tcPr)) call_method(tc, n.remove, child);
        }
        Owned merge = xml::select(n, tc, p.vmerge);
        for (Py_ssize_t m = 0; m < PyTuple_GET_SIZE(merge.get()); ++m) xml::detach(n, PyTuple_GET_ITEM(merge.get(), m));
        call_method(tc, n.append, paragraph.get());
    }

    // The model of an added row, made once from the row that held the
    // placeholder: its row properties and each cell cleared for a value.
    // Cells wrapped in content controls come out of them, and the row's
    // bookmarks and other marks stay behind, since the copies would repeat them.
    Owned row_model(PyObject* tr) const {
        Owned row = xml::clone(n, tr);
        drop_ids(n, row);
        Owned kids = xml::children(row);
        for (Py_ssize_t c = 0; c < PyTuple_GET_SIZE(kids.get()); ++c) {
            PyObject* child = PyTuple_GET_ITEM(kids.get(), c);
            Owned tag = getattr(child, n.tag);
            if (xml::same_name(tag, n.w_trPr) || xml::same_name(tag, n.w_tblPrEx)) continue;
            if (xml::same_name(tag, n.w_tc)) {
                clear_for_copy(child);
                continue;
            }
            Owned wrapped = xml::select(n, child, xml::str_of("./w:sdtContent/w:tc | ./w:tc"));
            for (Py_ssize_t t = 0; t < PyTuple_GET_SIZE(wrapped.get()); ++t) {
                PyObject* tc = PyTuple_GET_ITEM(wrapped.get(), t);
                call_method(child, n.addprevious, tc);
                clear_for_copy(tc);
            }
            call_method(row, n.remove, child);
        }
        return row;
    }
};

// The model's width of a grid column or cell (`name`: its width attribute):
// None where it has none, or one that does not read as a width (text, a
// negative number) -- the model raises ValueError for those.
Owned width_of(PyObject* element, PyObject* name) {
    Owned width = Owned::maybe(PyObject_GetAttr(element, name));
    if (!width) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) raise_current();
        PyErr_Clear();
        return none();
    }
    if (width.get() == Py_None) return width;
    if (!PyLong_Check(width.get())) return none();
    const int negative = PyObject_RichCompareBool(width, Owned(PyLong_FromLong(0)), Py_LT);
    return check(negative) ? none() : width;
}

// The widths of the table's grid columns, in twips (NaN where one has none).
std::vector<double> grid_widths(const Names& n, PyObject* tbl) {
    std::vector<double> widths;
    Owned columns = xml::select(n, tbl, xml::str_of("./w:tblGrid/w:gridCol"));
    Owned width = xml::str_of("number(@w:w)");
    for (Py_ssize_t c = 0; c < PyTuple_GET_SIZE(columns.get()); ++c)
        widths.push_back(xml::number(n, PyTuple_GET_ITEM(columns.get(), c), width));
    return widths;
}

// Cells that a row lacks for a frame's values come first out of cells that
// span several grid columns: such a cell is divided, as evenly as its span
// allows, into cells of its own, so that the table keeps its grid. The first
// part keeps the cell's content; the others take its look, empty.
void divide_cells(const Names& n, const CellWriter& writer, const Row& row, Py_ssize_t from, Py_ssize_t wanted,
                  const std::vector<double>& widths) {
    const Py_ssize_t count = row.size() - from;
    if (count <= 0 || count >= wanted) return;
    std::vector<Py_ssize_t> pieces(static_cast<std::size_t>(count), 1);
    for (Py_ssize_t total = count; total < wanted; ++total) {
        Py_ssize_t best = -1;
        double best_share = 0;
        for (Py_ssize_t t = 0; t < count; ++t) {
            const Py_ssize_t span = row.span[from + t];
            const double share = static_cast<double>(span) / static_cast<double>(pieces[t]);
            if (pieces[t] < span && share > best_share) {
                best = t;
                best_share = share;
            }
        }
        if (best < 0) break;
        ++pieces[best];
    }
    Owned name_grid_span(intern("grid_span")), name_width(intern("width"));
    for (Py_ssize_t t = 0; t < count; ++t) {
        const Py_ssize_t parts = pieces[t];
        if (parts < 2) continue;
        PyObject* tc = row.tc(from + t);
        const Py_ssize_t span = row.span[from + t];
        const Py_ssize_t start = row.start[from + t];
        Owned own_width = width_of(tc, name_width);
        Owned model = xml::clone(n, tc);
        Owned previous = Owned::borrowing(tc);
        Py_ssize_t at = start;
        for (Py_ssize_t q = 0; q < parts; ++q) {
            const Py_ssize_t size = span / parts + (q < span % parts ? 1 : 0);
            double twips = 0;
            for (Py_ssize_t g = at; g < at + size; ++g)
                twips += g < static_cast<Py_ssize_t>(widths.size()) ? widths[static_cast<std::size_t>(g)] : NAN;
            Owned part = Owned::borrowing(tc);
            if (q > 0) {
                part = xml::clone(n, model);
                writer.clear_for_copy(part);
                call_method(previous, n.addnext, part.get());
            }
            setattr(part, name_grid_span, Owned(PyLong_FromSsize_t(size)));
            if (!std::isnan(twips) && twips > 0) {
                setattr(part, name_width, Owned(PyLong_FromLongLong(static_cast<long long>(twips) * 635)));
            } else if (own_width.get() != Py_None) {
                Owned share(PyNumber_FloorDivide(Owned(PyNumber_Multiply(own_width, Owned(PyLong_FromSsize_t(size)))),
                                                 Owned(PyLong_FromSsize_t(span))));
                setattr(part, name_width, share);
            }
            previous = part;
            at += size;
        }
    }
}

bool continues_merge(const Names& n, PyObject* vmerge) {
    Owned value = call_method(vmerge, n.get, n.w_val.get());
    return value.get() == Py_None || !xml::same_name(value, n.restart);
}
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

// The expansion, in visible cells. Each w:tc of a row is one cell however
// many grid columns it spans, and the continuation of a vertical merge is a
// cell of its own row. The values of a frame row go into the cells of one
// table row, from the cell that covers the placeholder cell's first grid
// column (or the first cell after it) rightwards, one value per cell. A value
// written into the continuation of a vertical merge ends the merge there: the
// cell stands alone, and a continuation below it starts a merge of its own.
// Rows beyond the table's end are copies of the placeholder's row (cell,
// paragraph and run formatting, column by column). Cells a row lacks come
// out of its cells that span several grid columns, divided; what that
// cannot give comes from new grid columns, added to every row.
//
// Every value is turned into text before the table changes: a value whose
// text cannot be made is the placeholder's failure, and the table stays as
// it was. A special value (see special_value: a picture, a link or rich text
// of murvel.values, a string with a form feed given page breaks) is checked
// then, and put into its cell's run once the run is written, empty.
void Filler::expand(PyObject* table, PyObject* cell, Py_ssize_t i, Py_ssize_t j, PyObject* expr,
                    std::set<Position>& replaced) const {
    (void)j;
    const State& s = st();
    Owned frame = placeholder::evaluate(ctx.rules, expr, env);
    Owned values = getattr(frame, s.n_values);
    Owned shape = getattr(values, s.n_shape);
    const Py_ssize_t row_span = as_size(item(shape, 0));
    const Py_ssize_t column_span = as_size(item(shape, 1));

    std::vector<Owned> texts;
    std::vector<Owned> specials;  // null: the text alone
    if (row_span > 0 && column_span > 0) {
        texts.reserve(static_cast<std::size_t>(row_span) * static_cast<std::size_t>(column_span));
        const bool page_breaks = page_breaks_of(self);
        bool made = placeholder::guarded([&] {
            Owned base = value_base();
            for (Py_ssize_t k = 0; k < row_span; ++k)
                for (Py_ssize_t l = 0; l < column_span; ++l) {
                    Owned key(Py_BuildValue("(nn)", k, l));
                    Owned value(PyObject_GetItem(values, key));
                    Owned special = special_value(value, base, page_breaks);
                    if (special) {
                        texts.push_back(Owned::borrowing(ctx.core().empty));
                    } else {
                        texts.push_back(placeholder::text_of(ctx.rules, value));
                        placeholder::refuse_unholdable(texts.back());
                    }
                    specials.push_back(std::move(special));
                }
        });
        if (!made) {
            placeholder::report(except_placeholders, expr);
            return;
        }
    }

    const Names n(*ctx.st);
    Paths p;
    Owned tbl = getattr(table, s.n_element);
    Owned placeholder_tc = getattr(cell, s.n_element);
    p.at_depth(static_cast<long>(xml::number(n, placeholder_tc, p.depth)));

    Owned rows = xml::select(n, tbl, p.rows);
    // The walk counts only the table's own rows, not those inside a content
    // control: where each row stands in its count (-1: not counted).
    std::vector<Py_ssize_t> walk_index;
    {
        Owned direct = xml::select(n, tbl, xml::str_of("./w:tr"));
        Py_ssize_t d = 0;
        for (Py_ssize_t r = 0; r < PyTuple_GET_SIZE(rows.get()); ++r) {
            const bool own = d < PyTuple_GET_SIZE(direct.get()) && PyTuple_GET_ITEM(direct.get(), d) == PyTuple_GET_ITEM(rows.get(), r);
            walk_index.push_back(own ? d++ : -1);
        }
    }
    const Py_ssize_t row_count = PyTuple_GET_SIZE(rows.get());
    Owned own_row = xml::select(n, placeholder_tc, p.own_row);
    if (PyTuple_GET_SIZE(own_row.get()) == 0) return;
    PyObject* template_tr = PyTuple_GET_ITEM(own_row.get(), 0);
    Py_ssize_t top = -1;
    for (Py_ssize_t r = 0; r < row_count; ++r)
        if (PyTuple_GET_ITEM(rows.get(), r) == template_tr) top = r;
    if (top < 0) top = i < row_count ? i : row_count;  // not a row of this table: as the walk counts

    Row placeholder_row = row_of(n, p, template_tr);
    Py_ssize_t column = 0;
    for (Py_ssize_t t = 0; t < placeholder_row.size(); ++t)
        if (placeholder_row.tc(t) == placeholder_tc.get()) column = placeholder_row.start[t];
    // rows of the table that take values; the others are added
    const Py_ssize_t kept = std::max<Py_ssize_t>(0, std::min(row_span, row_count - top));

    CellWriter writer(s, n, p);
    writer.take_look_of(placeholder_tc);

    // Cells out of cells that span several columns, then new grid columns,
    // as many as the shortest row still needs.
    if (column_span > 0) {
        const std::vector<double> widths = grid_widths(n, tbl);
        for (Py_ssize_t k = 0; k < std::max<Py_ssize_t>(kept, 1); ++k) {
            Row row = row_of(n, p, k == 0 ? template_tr : PyTuple_GET_ITEM(rows.get(), top + k));
            divide_cells(n, writer, row, row.first_at(column), column_span, widths);
        }
        placeholder_row = row_of(n, p, template_tr);
    }
    Py_ssize_t missing = 0;
    for (Py_ssize_t k = 0; k < std::max<Py_ssize_t>(kept, 1); ++k) {
        Row row = k == 0 ? placeholder_row : row_of(n, p, PyTuple_GET_ITEM(rows.get(), top + k));
        missing = std::max(missing, row.first_at(column) + column_span - row.size());
    }
    if (missing > 0) {
        Owned grid = xml::select(n, tbl, p.grid);
        if (PyTuple_GET_SIZE(grid.get()) == 0) return;
        PyObject* tbl_grid = PyTuple_GET_ITEM(grid.get(), 0);
        Owned last = xml::select(n, tbl_grid, p.last_grid_col);
        // each new column takes the width of the last one; with none there
        // (a grid column's width may be left out) or none that reads as a
        // width, the new cells get none
        Owned width = PyTuple_GET_SIZE(last.get()) > 0 ? width_of(PyTuple_GET_ITEM(last.get(), 0), n.w) : none();
        for (Py_ssize_t c = 0; c < missing; ++c) {
            Owned grid_col = call_method(tbl_grid, n.add_gridCol);
            if (width.get() != Py_None) setattr(grid_col, n.w, width);
            for (Py_ssize_t r = 0; r < row_count; ++r) {
                Owned tc = call_method(PyTuple_GET_ITEM(rows.get(), r), n.add_tc);
                if (width.get() != Py_None) setattr(tc, s.n_width, width);
            }
        }
        placeholder_row = row_of(n, p, template_tr);
    }

    Owned model = row_span > kept ? writer.row_model(template_tr) : Owned();

    // The table's own rows.
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> unmerged;  // (row, grid column)
    for (Py_ssize_t k = 0; k < kept && column_span > 0; ++k) {
        Row row = k == 0 ? placeholder_row : row_of(n, p, PyTuple_GET_ITEM(rows.get(), top + k));
        const Py_ssize_t from = row.first_at(column);
        for (Py_ssize_t l = 0; l < column_span && from + l < row.size(); ++l) {
            PyObject* tc = row.tc(from + l);
            Owned merge = xml::select(n, tc, p.vmerge);
            if (PyTuple_GET_SIZE(merge.get()) > 0 && continues_merge(n, PyTuple_GET_ITEM(merge.get(), 0))) {
                xml::detach(n, PyTuple_GET_ITEM(merge.get(), 0));
                unmerged.emplace_back(top + k, row.start[from + l]);
            }
            const std::size_t at = static_cast<std::size_t>(k * column_span + l);
            Owned run = writer.write(tc, texts[at]);
            if (specials[at]) put_special(ctx, run, table, specials[at]);
            const Py_ssize_t walk_row = walk_index[static_cast<std::size_t>(top + k)];
            for (Py_ssize_t g = 0; g < row.span[from + l] && walk_row >= 0; ++g)
                replaced.insert({walk_row, row.start[from + l] - row.before + g});
        }
    }
    for (const auto& [r, g] : unmerged) {
        if (r + 1 >= row_count) continue;
        Row below = row_of(n, p, PyTuple_GET_ITEM(rows.get(), r + 1));
        for (Py_ssize_t t = 0; t < below.size(); ++t) {
            if (below.start[t] != g) continue;
            Owned merge = xml::select(n, below.tc(t), p.vmerge);
            if (PyTuple_GET_SIZE(merge.get()) > 0 && continues_merge(n, PyTuple_GET_ITEM(merge.get(), 0)))
                call_method(PyTuple_GET_ITEM(merge.get(), 0), n.set, n.w_val.get(), n.restart.get());
        }
    }

    // Added rows, copies of the model, at the bottom of the table.
    if (!model) return;
    Row model_row = row_of(n, p, model);
    const Py_ssize_t from = model_row.first_at(column);
    for (Py_ssize_t k = kept; k < row_span; ++k) {
        Owned copy = call_method(late(ctx.module, s.n_copy), s.n_deepcopy, model.get());
        call_method(tbl, n.append, copy.get());
        if (column_span <= 0) continue;
        Owned runs = xml::select(n, copy, p.row_runs);
        for (Py_ssize_t l = 0; l < column_span && from + l < PyTuple_GET_SIZE(runs.get()); ++l) {
            const std::size_t at = static_cast<std::size_t>(k * column_span + l);
            PyObject* r = PyTuple_GET_ITEM(runs.get(), from + l);
            set_run_text(s, r, texts[at]);
            if (specials[at]) put_special(ctx, r, table, specials[at]);
        }
    }
}

}  // namespace murvel::pagefill
