// Pictures in runs, sized to the page or the cell that holds them.
#include "pictures.hpp"

#include "xml.hpp"

#include <algorithm>
#include <cmath>

namespace murvel::pagefill {

namespace {

// An inch is 1440 twips or 914400 EMU, so a twip is 914400 / 1440 = 635 EMU. Lengths read as
// python-docx attributes are already EMU; numbers read straight from the XML by XPath are twips
// and need this factor.
constexpr double emu_per_twip = 635.0;

struct Names : xml::Names {
    explicit Names(const State& st) : xml::Names(st) {}
    Owned add_picture{intern("add_picture")};
    Owned width{intern("width")};
    Owned height{intern("height")};
    Owned page_width{intern("page_width")};
    Owned left_margin{intern("left_margin")};
    Owned right_margin{intern("right_margin")};
    Owned gutter{intern("gutter")};
    Owned grid_offset{intern("grid_offset")};
    Owned grid_span{intern("grid_span")};
    Owned element_attr{intern("_element")};
};

// A length attribute of python-docx (EMU, or None): NaN when it has none.
double length(PyObject* object, PyObject* name) {
    Owned value = getattr(object, name);
    // NaN rather than 0 marks a missing length, so that callers can tell "not set" from a real
    // zero.
    if (value.get() == Py_None || !PyLong_Check(value.get())) return NAN;
    double emu = PyLong_AsDouble(value);
    // -1.0 is both a possible value and the error return, hence the second test.
    if (emu == -1.0 && PyErr_Occurred()) raise_current();
    return emu;
}

double or_zero(double value) { return std::isnan(value) ? 0.0 : value; }

// The width of a section's text: the page less its margins and gutter, and,
// with several columns of text, one column.
double text_width(const Names& n, PyObject* sect_pr) {
    double page = length(sect_pr, n.page_width);
    // With no page width given, a page of 12240 twips (8.5 inches) is assumed.
    if (std::isnan(page)) page = 12240 * emu_per_twip;
    double width = page - or_zero(length(sect_pr, n.left_margin)) - or_zero(length(sect_pr, n.right_margin)) -
                   or_zero(length(sect_pr, n.gutter));
    double columns = xml::number(n, sect_pr, xml::str_of("number(./w:cols/@w:num)"));
    // A missing column count is NaN and fails both comparisons, which leaves the full width as one
    // column.
    if (columns >= 2 && columns < 100) {
        double space = xml::number(n, sect_pr, xml::str_of("number(./w:cols/@w:space)"));
        space = std::isnan(space) ? 720 * emu_per_twip : space * emu_per_twip;
        // For example, 12240 less two margins of 1440 leaves 9360 twips; two columns 720 apart
        // then get (9360 - 720) / 2 = 4320 twips each.
        width = (width - (columns - 1) * space) / columns;
    }
    return width;
}

// The text width where `r` stands: its section's in the document body; in a
// header, footer or note, the narrowest of the document's sections.
double section_width(const Names& n, PyObject* run, PyObject* r) {
    // A section's properties stand at its end: in the last paragraph's own properties, which
    // precede the run, or somewhere after it. The union is in document order, so [1] prefers the
    // run's own paragraph. last() takes the outermost paragraph, since a text box nests one inside
    // another. Properties under w:sectPrChange are the former ones of a tracked change and don't
    // count.
    Owned body = xml::select(n, r, xml::str_of(
        "(ancestor::w:p[last()]/w:pPr/w:sectPr | following::w:sectPr[not(parent::w:sectPrChange)])[1]"));
    Owned in_document = xml::select(n, r, xml::str_of("/w:document"));
    if (PyTuple_GET_SIZE(in_document.get()) > 0) {
        if (PyTuple_GET_SIZE(body.get()) > 0) return text_width(n, PyTuple_GET_ITEM(body.get(), 0));
        // 9360 twips is the assumed 12240 page less two margins of 1440.
        return 9360 * emu_per_twip;
    }
    // A header, footer or note has its own XML tree, so the sections are reached through the
    // package's main document. The narrowest is taken because such a part may be shown in several
    // sections.
    Owned part = getattr(run, n.part);
    Owned document = getattr(getattr(getattr(part, n.package), n.main_document_part), n.element);
    Owned sections = xml::select(n, document, xml::str_of("./w:body//w:sectPr[not(parent::w:sectPrChange)]"));
    double narrowest = NAN;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(sections.get()); ++k) {
        double width = text_width(n, PyTuple_GET_ITEM(sections.get(), k));
        if (std::isnan(narrowest) || width < narrowest) narrowest = width;
    }
    return std::isnan(narrowest) ? 9360 * emu_per_twip : narrowest;
}

// The width inside a table cell: its own width, else the grid columns it
// spans, less its left and right margins.
double cell_width(const Names& n, PyObject* tc) {
    double width = length(tc, n.width);
    if (std::isnan(width) || width <= 0) {
        Owned columns = xml::select(n, tc, xml::str_of("ancestor::w:tbl[1]/w:tblGrid/w:gridCol"));
        Owned offset_value = getattr(tc, n.grid_offset);
        Owned span_value = getattr(tc, n.grid_span);
        Py_ssize_t offset = PyLong_AsSsize_t(offset_value);
        Py_ssize_t span = PyLong_AsSsize_t(span_value);
        if ((offset == -1 || span == -1) && PyErr_Occurred()) raise_current();
        width = 0;
        // A span that runs past the grid counts only the columns that exist.
        for (Py_ssize_t c = offset; c < offset + span && c < PyTuple_GET_SIZE(columns.get()); ++c)
            width += or_zero(length(PyTuple_GET_ITEM(columns.get(), c), n.w));
        if (width <= 0) return NAN;
    }
    double margins = 0;
    for (const char* side : {"left", "right"}) {
        const char* other = side[0] == 'l' ? "start" : "end";
        // Each side has two names, left/start and right/end; the first one present decides. If its
        // type isn't dxa (twips), the result is NaN and the table's default margin is tried, then
        // 108 twips. A cell of 2880 twips with no margins set thus gives 2880 - 2 * 108 = 2664.
        Owned own = Owned(PyUnicode_FromFormat(
            "number((./w:tcPr/w:tcMar/w:%s | ./w:tcPr/w:tcMar/w:%s)[1][not(@w:type) or @w:type='dxa']/@w:w)", side,
            other));
        double margin = xml::number(n, tc, own);
        if (std::isnan(margin)) {
            Owned table = Owned(PyUnicode_FromFormat(
                "number((ancestor::w:tbl[1]/w:tblPr/w:tblCellMar/w:%s | ancestor::w:tbl[1]/w:tblPr/w:tblCellMar/w:%s)[1]"
                "[not(@w:type) or @w:type='dxa']/@w:w)",
                side, other));
            margin = xml::number(n, tc, table);
        }
        margins += (std::isnan(margin) ? 108 : margin) * emu_per_twip;
    }
    return width - margins;
}

double available_width(const Names& n, PyObject* run, PyObject* r) {
    double width = section_width(n, run, r);
    Owned cell = xml::select(n, r, xml::str_of("ancestor::w:tc[1]"));
    if (PyTuple_GET_SIZE(cell.get()) > 0) {
        double inside = cell_width(n, PyTuple_GET_ITEM(cell.get(), 0));
        // The cell can only narrow the limit: one wider than the section's text, or of unknown
        // width, leaves the section's width in force.
        if (!std::isnan(inside) && inside > 0) width = std::min(width, inside);
    }
    return width;
}

}  // namespace

// Adds the picture first and measures it afterwards, since its natural size is known only from the
// shape the model returns. An error during measuring therefore leaves the picture in the run; the
// callers in the paragraph filler catch it and restore the run.
void add_fitted_picture(const Ctx& ctx, PyObject* run, PyObject* stream, PyObject* width_asked,
                        PyObject* height_asked, bool fit) {
    const Names n(*ctx.st);
    Owned shape = width_asked == nullptr ? call_method(run, n.add_picture, stream)
                                         : call_method(run, n.add_picture, stream, width_asked, height_asked);
    if (!fit) return;
    double width = length(shape, n.width);
    double height = length(shape, n.height);
    if (std::isnan(width) || std::isnan(height) || width <= 0) return;
    PyObject* element = PyObject_GetAttr(run, n.element_attr);
    if (element == nullptr) {
        // a run of some other document model: its picture keeps its size
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
        PyErr_Clear();
        return;
    }
    Owned r(element);
    double room = available_width(n, run, r);
    // The negated test also catches NaN. Pictures are only shrunk, never enlarged.
    if (!(room > 0) || width <= room) return;
    const long long fitted_width = static_cast<long long>(std::floor(room));
    // Height follows the same ratio: 5486400 x 3657600 in a room of 2743200 becomes 2743200 x
    // 1828800. The minimum of 1 keeps a very flat picture from rounding to no height.
    const long long fitted_height = std::max(1LL, std::llround(height * room / width));
    setattr(shape, n.width, Owned(PyLong_FromLongLong(fitted_width)));
    setattr(shape, n.height, Owned(PyLong_FromLongLong(fitted_height)));
}

}  // namespace murvel::pagefill
