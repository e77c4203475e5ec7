// The document filler: body paragraphs first, then the body's tables, where
// a cell whose whole text is one placeholder naming a data frame is the
// top-left corner of a frame expansion that grows the table as needed.
//
//     def __call__(self, template_path, save_path, env=None):
//         template_path, save_path = fspath_of(template_path), fspath_of(save_path)   # a Path as its text
//         assert ends_with(template_path, '.docx'), "template_path must be endwith .docx file."  # any case
//         assert ends_with(save_path, '.docx'), "save_path must be endwith .docx file."
//         doc = Document(template_path)
//         if env is None:
//             env = get_outer_frame_variables()
//         elif not isinstance(env, dict) and isinstance(env, collections.abc.Mapping):
//             env = dict(env)                          # a copy: its changes stay in it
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

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

namespace murvel::pagefill {

namespace {

// Elements met during one walk, each kept alive so that its identity holds.
struct ElementSet {
    std::vector<Owned> held;
    std::set<PyObject*> seen;
    // true the first time `element` is offered
    bool add(PyObject* element) {
        if (!seen.insert(element).second) return false;
        held.push_back(Owned::borrowing(element));
        return true;
    }
    bool contains(PyObject* element) const { return seen.contains(element); }
};

}  // namespace

void Filler::list_unjoined(PyObject* paragraph) const {
    const Core& c = ctx.core();
    const int kind = builtin_pattern(c, ctx.pattern(self));
    if (kind == 0) return;
    RunList runs(ctx, paragraph);
    const Py_ssize_t n = runs.size();
    if (n < 2) return;
    // Runs that can all be joined hold no placeholder across them once the
    // joining is done: their texts need not be read again.
    const std::vector<bool> joinable = runs.joinable();
    if (std::find(joinable.begin(), joinable.end(), false) == joinable.end()) return;
    std::vector<Owned> texts;
    std::vector<Py_ssize_t> ends;
    Py_ssize_t at = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        texts.push_back(runs.text(i));
        if (!PyUnicode_Check(texts.back())) return;
        at += PyUnicode_GET_LENGTH(texts.back());
        ends.push_back(at);
    }
    Owned joined = join_texts(c.empty, texts);
    std::size_t run = 0;
    for (const Span& span : scan(kind, joined)) {
        while (ends[run] <= span.begin) ++run;  // the run where it begins
        if (span.end <= ends[run]) continue;    // whole in that run
        Owned expr(PyUnicode_Substring(joined, span.begin + kind, span.end - kind));
        placeholder::report(except_placeholders, expr);
    }
}

Owned Filler::cell_text(PyObject* cell) const {
    Owned tc = getattr(cell, st().n_element);
    Owned paragraphs = query(st().xp_block_paragraphs, st().kw_c, tc);
    const Py_ssize_t n = PyTuple_GET_SIZE(paragraphs.get());
    std::vector<Owned> lines;
    for (Py_ssize_t k = 0; k < n; ++k) {
        RunList runs(ctx, paragraph_of(PyTuple_GET_ITEM(paragraphs.get(), k), cell));
        std::vector<Owned> texts;
        for (Py_ssize_t i = 0; i < runs.size(); ++i) texts.push_back(runs.text(i));
        lines.push_back(join_texts(ctx.core().empty, texts));
    }
    return join_texts(st().newline, lines);
}

// A story (the body, a cell's text box, a header, the notes): first its
// paragraphs, each followed by its text boxes, then its tables, each in
// document order, those inside content controls included.
void Filler::walk_story(PyObject* container, PyObject* holder) const {
    Owned paragraphs = query(st().xp_block_paragraphs, st().kw_c, container);
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(paragraphs.get()); ++k) {
        PyObject* p = PyTuple_GET_ITEM(paragraphs.get(), k);
        placeholder::At here([&] { return Owned(PyUnicode_FromFormat("paragraph %zd", k + 1)); });
        fill_paragraph(paragraph_of(p, holder));
        walk_text_boxes(p, holder);
    }
    Owned tables = query(st().xp_block_tables, st().kw_c, container);
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(tables.get()); ++k) {
        placeholder::At here([&] { return Owned(PyUnicode_FromFormat("table %zd", k + 1)); });
        walk_table(call(st().table_cls, PyTuple_GET_ITEM(tables.get(), k), holder));
    }
}

// The text boxes of paragraph `p`. Word keeps a second copy of a text box
// for older readers (the fallback of compatibility markup): it is filled
// too, so that every reader shows the values, but its failures are the
// first copy's and are not listed again.
void Filler::walk_text_boxes(PyObject* p, PyObject* holder) const {
    Owned boxes = query(st().xp_text_boxes, st().kw_p, p);
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(boxes.get()); ++k) {
        PyObject* box = PyTuple_GET_ITEM(boxes.get(), k);
        placeholder::At here([&] { return Owned(PyUnicode_FromFormat("text box %zd", k + 1)); });
        Owned fallback = call_kw(st().xp_in_fallback, 1, st().kw_p, box, p);
        if (!truth(fallback)) {
            walk_story(box, holder);
            continue;
        }
        Owned dropped(PyList_New(0));
        PyObject* listed = except_placeholders;
        except_placeholders = dropped;
        try {
            walk_story(box, holder);
        } catch (...) {
            except_placeholders = listed;
            throw;
        }
        except_placeholders = listed;
    }
}

void Filler::walk_table(PyObject* table) const {
    const Core& c = ctx.core();
    // Cells written by a frame expansion. Only membership is asked of it.
    std::set<Position> replaced;
    Owned tbl = getattr(table, st().n_element);
    // Every cell of the table as it stands now, those inside row and cell
    // content controls too (the document model does not list them).
    Owned all_cells = query(st().xp_table_cells, st().kw_t, tbl);
    // A cell is walked once: the document model lists a merged cell at each
    // grid position it covers.
    ElementSet walked;
    // The rows as they stand now: rows that an expansion appends are not walked.
    Owned rows = snapshot(getattr(table, st().n_rows));
    const Py_ssize_t row_count = PyTuple_GET_SIZE(rows.get());
    for (Py_ssize_t i = 0; i < row_count; ++i) {
        Owned cells = snapshot(getattr(PyTuple_GET_ITEM(rows.get(), i), st().n_cells));
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(cells.get()); ++j) {
            PyObject* cell = PyTuple_GET_ITEM(cells.get(), j);
            Owned tc = getattr(cell, st().n_element);
            const bool first = walked.add(tc);
            if (replaced.contains({i, j}) && !truth(getattr(self, c.n_recurse))) continue;
            if (!first) continue;
            walk_cell(table, cell, i, j, true, replaced);
        }
    }
    // The cells that the rows do not list, in document order.
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(all_cells.get()); ++k) {
        PyObject* tc = PyTuple_GET_ITEM(all_cells.get(), k);
        if (!walked.add(tc)) continue;
        walk_cell(table, call(st().cell_cls, tc, table), -1, -1, false, replaced);
    }
}

// One cell: its placeholders as the cell's text shows them (a cell whose
// whole text is one placeholder may take a frame), then its text boxes,
// then the tables nested in it, each walked in full before the next cell.
void Filler::walk_cell(PyObject* table, PyObject* cell, Py_ssize_t i, Py_ssize_t j, bool placed,
                       std::set<Position>& replaced) const {
    check(PyErr_CheckSignals());
    placeholder::At here([&] {
        return Owned(placed ? PyUnicode_FromFormat("row %zd, cell %zd", i + 1, j + 1)
                            : PyUnicode_FromString("a cell inside a content control"));
    });
    Owned found = placeholder::find(ctx.rules, ctx.pattern(self), cell_text(cell));
    placeholder::for_each(found, [&](PyObject* expr) {
        Owned literal = placeholder::literal(ctx.rules, ctx.pattern(self), expr);
        Owned text = cell_text(cell);
        Owned same(PyObject_RichCompare(text, literal, Py_EQ));
        if (placed && truth(same))
            whole_cell(table, cell, i, j, expr, replaced);
        else
            fill_cell_paragraphs(cell);
    });
    Owned tc = getattr(cell, st().n_element);
    Owned paragraphs = query(st().xp_block_paragraphs, st().kw_c, tc);
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(paragraphs.get()); ++k)
        walk_text_boxes(PyTuple_GET_ITEM(paragraphs.get(), k), cell);
    Owned tables = query(st().xp_block_tables, st().kw_c, tc);
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(tables.get()); ++k)
        walk_table(call(st().table_cls, PyTuple_GET_ITEM(tables.get(), k), cell));
}

// The other stories of the document, after the body: the headers, then the
// footers, of each section in turn (default, first page, even pages; a part
// that several sections share once), then the footnotes and the endnotes.
void Filler::walk_parts(PyObject* doc) const {
    const State& s = st();
    Owned doc_part = getattr(doc, s.n_part);
    Owned related = getattr(doc_part, s.n_related_parts);
    Owned body = getattr(getattr(doc, s.n_body), s.n_element);
    Owned sections = snapshot(call(s.xp_sections, body.get()));
    ElementSet done;
    for (PyObject* refs_query : {s.xp_header_refs, s.xp_footer_refs}) {
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(sections.get()); ++k) {
            PyObject* section = PyTuple_GET_ITEM(sections.get(), k);
            for (Py_ssize_t t = 0; t < PyTuple_GET_SIZE(s.reference_types); ++t) {
                Owned refs = snapshot(call_kw(refs_query, 1, s.kw_t, section, PyTuple_GET_ITEM(s.reference_types, t)));
                for (Py_ssize_t r = 0; r < PyTuple_GET_SIZE(refs.get()); ++r) {
                    Owned rid = call_method(PyTuple_GET_ITEM(refs.get(), r), s.n_get, s.r_id);
                    if (rid.get() == Py_None) continue;
                    Owned part = Owned::maybe(PyObject_GetItem(related, rid));
                    if (!part) {
                        if (!PyErr_ExceptionMatches(PyExc_KeyError)) raise_current();
                        PyErr_Clear();  // a reference to no part shows nothing
                        continue;
                    }
                    if (!done.add(part)) continue;
                    placeholder::At here([&] {
                        return Owned(PyUnicode_FromFormat("%s of section %zd (%U)",
                                                          refs_query == s.xp_header_refs ? "header" : "footer", k + 1,
                                                          PyTuple_GET_ITEM(s.reference_types, t)));
                    });
                    walk_story(getattr(part, s.n_element_attr), part);
                }
            }
        }
    }
    // The notes: the document model keeps their parts as bytes. Their tree
    // is read here, filled as a story of its own part (which shares the
    // notes part's relationships, so that a picture lands in that part),
    // and written back when the fill changed it.
    Owned rels = snapshot(call_method(getattr(doc_part, s.n_rels), s.n_values));
    for (PyObject* type : {s.footnotes_type, s.endnotes_type}) {
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(rels.get()); ++k) {
            PyObject* rel = PyTuple_GET_ITEM(rels.get(), k);
            Owned reltype = getattr(rel, s.n_reltype);
            if (!PyUnicode_Check(reltype) || PyUnicode_Compare(reltype, type) != 0) {
                if (PyErr_Occurred()) raise_current();
                continue;
            }
            if (truth(getattr(rel, s.n_is_external))) continue;
            Owned part = getattr(rel, s.n_target_part);
            if (!done.add(part)) continue;
            placeholder::At here([&] { return Owned(PyUnicode_FromString(type == s.footnotes_type ? "footnotes" : "endnotes")); });
            Owned root = call(s.parse_xml, getattr(part, s.n_blob).get());
            Owned before = call(s.serialize_xml, root.get());
            Owned story = call(s.story_part_cls, getattr(part, s.n_partname).get(),
                               getattr(part, s.n_content_type).get(), root.get(), getattr(part, s.n_package).get());
            check(PyObject_SetItem(getattr(story, s.n_dict), s.n_rels, getattr(part, s.n_rels)));
            walk_story(root, story);
            Owned after = call(s.serialize_xml, root.get());
            if (!truth(Owned(PyObject_RichCompare(after, before, Py_EQ)))) setattr(part, s.n_blob_slot, after);
        }
    }
}

Owned fill_document(const Ctx& ctx, PyObject* self, PyObject* template_path, PyObject* save_path,
                    PyObject* env_arg) {
    const Core& c = ctx.core();
    const State& s = *ctx.st;
    // A pathlib.Path (any os.PathLike) is taken as its text from here on.
    Owned template_text = fspath_of(template_path);
    Owned save_text = fspath_of(save_path);
    template_path = template_text.get();
    save_path = save_text.get();
    if (assertions_on(c)) {
        assert_suffix(c, template_path, s.docx_suffix, "template_path must be endwith .docx file.");
        assert_suffix(c, save_path, s.docx_suffix, "save_path must be endwith .docx file.");
    }
    Owned doc = call(late(ctx.module, s.n_Document), template_path);
    Owned env = fill_environment(ctx.module, c, env_arg);
    Owned except_placeholders(PyList_New(0));
    placeholder::Fill log("murvel.pagefill", env);
    Filler filler{ctx, self, env, except_placeholders};

    // The body: its paragraphs (with their text boxes), then its tables;
    // then the headers, footers and notes.
    Owned body = getattr(doc, s.n_body);
    {
        placeholder::At here([] { return Owned(PyUnicode_FromString("body")); });
        filler.walk_story(getattr(body, s.n_element), body);
    }
    filler.walk_parts(doc);

    // A save that fails half way leaves save_path as it was.
    save_in_place(save_path, [&](PyObject* path) { call_method(doc, s.n_save, path); });
    return except_placeholders;
}

}  // namespace murvel::pagefill
