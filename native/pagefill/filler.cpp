// The document filler: body paragraphs first, then the body's tables, where
// a cell whose whole text is one placeholder naming a data frame is the
// top-left corner of a frame expansion that grows the table as needed.
//
//     def __call__(self, template_path, save_path, env=None):
//         assert template_path.endswith('.docx'), "template_path must be endwith .docx file."
//         assert save_path.endswith('.docx'), "save_path must be endwith .docx file."
//         doc = Document(template_path)
//         if env is None:
//             env = get_outer_frame_variables()
//         except_placeholders = []
//         for paragraph in doc.paragraphs:
//             self.concat_run(paragraph)
//             except_placeholders.extend(self.replace_paragraph(paragraph, env))
//         for table in doc.tables:
//             replaced = []
//             for i, row in enumerate(table.rows):
//                 for j, cell in enumerate(row.cells):
//                     if (i, j) in replaced and not self.recurse:
//                         continue
//                     for placeholder in re.findall(self.pattern, cell.text):
//                         _placeholder_ = <literal text of placeholder under self.pattern>
//                         if cell.text == _placeholder_:
//                             try:
//                                 is_dataframe = isinstance(eval(placeholder, env), pandas.DataFrame)
//                             except:
//                                 is_dataframe = None
//                                 except_placeholders.append(placeholder)
//                             if is_dataframe:
//                                 <expand the frame from (i, j)>
//                             elif is_dataframe is False:
//                                 <fill the cell's paragraphs>
//                         else:
//                             <fill the cell's paragraphs>
//         doc.save(save_path)      # a failure half way leaves save_path as it was
//         return except_placeholders
#include "filler.hpp"

#include "../core/safe_save.hpp"

#include <set>
#include <utility>
#include <vector>

namespace murvel::pagefill {

void Filler::walk_table(PyObject* table) const {
    const Core& c = ctx.core();
    // Cells written by a frame expansion. Only membership is asked of it.
    std::set<Position> replaced;
    // The rows as they stand now: rows that an expansion appends are not walked.
    Owned rows(PySequence_List(getattr(table, st().n_rows)));
    const Py_ssize_t row_count = PyList_GET_SIZE(rows.get());
    for (Py_ssize_t i = 0; i < row_count; ++i) {
        Owned row = Owned::borrowing(PyList_GET_ITEM(rows.get(), i));
        Owned cells = getattr(row, st().n_cells);
        Owned it(PyObject_GetIter(cells));
        Py_ssize_t j = -1;
        while (PyObject* raw = PyIter_Next(it)) {
            Owned cell(raw);
            ++j;
            if (replaced.contains({i, j}) && !truth(getattr(self, c.n_recurse))) continue;
            Owned found = placeholder::find(ctx.rules, ctx.pattern(self), getattr(cell, st().n_text));
            placeholder::for_each(found, [&](PyObject* expr) {
                Owned literal = placeholder::literal(ctx.rules, ctx.pattern(self), expr);
                Owned text = getattr(cell, st().n_text);
                Owned same(PyObject_RichCompare(text, literal, Py_EQ));
                if (truth(same))
                    whole_cell(table, cell, i, j, expr, replaced);
                else
                    fill_cell_paragraphs(cell);
            });
        }
        if (PyErr_Occurred()) raise_current();
    }
}

Owned fill_document(const Ctx& ctx, PyObject* self, PyObject* template_path, PyObject* save_path,
                    PyObject* env_arg) {
    const Core& c = ctx.core();
    const State& s = *ctx.st;
    if (assertions_on(c)) {
        assert_suffix(c, template_path, s.docx_suffix, "template_path must be endwith .docx file.");
        assert_suffix(c, save_path, s.docx_suffix, "save_path must be endwith .docx file.");
    }
    Owned doc = call(late(ctx.module, s.n_Document), template_path);
    Owned env = call_environment(ctx.module, c, env_arg);
    Owned except_placeholders(PyList_New(0));
    Filler filler{ctx, self, env, except_placeholders};

    placeholder::for_each(getattr(doc, s.n_paragraphs), [&](PyObject* paragraph) { filler.fill_paragraph(paragraph); });
    placeholder::for_each(getattr(doc, s.n_tables), [&](PyObject* table) { filler.walk_table(table); });

    // A save that fails half way leaves save_path as it was.
    save_in_place(save_path, [&] { call_method(doc, s.n_save, save_path); });
    return except_placeholders;
}

}  // namespace murvel::pagefill
