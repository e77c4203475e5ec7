// murvel.pagefill: what the module's parts share. The module state (names
// looked up at each use, the shared default environment of
// `replace_paragraph`), the module definition, and the three methods that
// the filler's pieces call into.
#pragma once

#include "../core/placeholder.hpp"

#include <vector>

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
    PyObject* n_tag;
    PyObject* n_getnext;
    PyObject* n_get;
    PyObject* n_body;          // _body
    PyObject* n_part;
    PyObject* n_rels;
    PyObject* n_related_parts;
    PyObject* n_reltype;
    PyObject* n_is_external;
    PyObject* n_target_part;
    PyObject* n_blob;
    PyObject* n_blob_slot;     // _blob
    PyObject* n_element_attr;  // element
    // The document model's classes, taken privately at load (no module
    // names): the filler presents what it finds in the tree through them.
    PyObject* paragraph_cls;  // docx.text.paragraph.Paragraph
    PyObject* run_cls;        // docx.text.run.Run
    PyObject* table_cls;      // docx.table.Table
    PyObject* cell_cls;       // docx.table._Cell
    PyObject* parse_xml;      // docx.oxml.parse_xml
    PyObject* serialize_xml;  // docx.opc.oxml.serialize_part_xml
    PyObject* story_part_cls; // docx.parts.story.StoryPart
    // Run texts read and written on the element (see run_text.hpp): the
    // model's own `text` properties of a run element and of a run, the
    // element maker, and the names and texts involved.
    PyObject* run_text_property;      // docx.oxml.text.run.CT_R.text
    PyObject* run_obj_text_property;  // docx.text.run.Run.text
    PyObject* make_element;           // lxml.etree._Element.makeelement
    PyObject* kw_nsmap;               // ("nsmap",)
    PyObject* w_nsmap;                // {"w": namespace}
    PyObject* w_t;
    PyObject* w_tab;
    PyObject* w_ptab;
    PyObject* w_br;
    PyObject* w_cr;
    PyObject* w_noBreakHyphen;
    PyObject* w_rPr;
    PyObject* w_type;
    PyObject* xml_space;
    PyObject* preserve;
    PyObject* text_wrapping;
    PyObject* tab;
    PyObject* dash;
    PyObject* n_set;
    PyObject* n_clear_content;
    PyObject* xpath_cache;            // expression text -> compiled XPath (xml.hpp)
    PyObject* run_clear_content;      // docx.oxml.text.run.CT_R.clear_content
    PyObject* lxml_element;           // lxml.etree._Element, where its nodes can be read (nodes.hpp)
    // Compiled tree queries (see walk.cpp for what each one finds).
    PyObject* xp_runs;
    PyObject* xp_unplain_runs;
    PyObject* xp_block_paragraphs;
    PyObject* xp_block_tables;
    PyObject* xp_text_boxes;
    PyObject* xp_in_fallback;
    PyObject* xp_table_cells;
    PyObject* xp_sections;
    PyObject* xp_header_refs;
    PyObject* xp_footer_refs;
    // elements that may stand between two runs without showing anything
    PyObject* unseen_tags;  // frozenset of Clark names
    PyObject* kw_p;         // ("p",)
    PyObject* kw_c;         // ("c",)
    PyObject* kw_t;         // ("t",)
    PyObject* reference_types;  // ("default", "first", "even")
    PyObject* r_id;             // {r namespace}id
    PyObject* footnotes_type;   // relationship types of the notes parts
    PyObject* endnotes_type;
    PyObject* newline;
    PyObject* n_partname;
    PyObject* n_content_type;
    PyObject* n_package;
    PyObject* n_dict;  // __dict__
    PyObject* n_tail;
    // constants
    PyObject* width_kwnames;  // ("width",)
    PyObject* minus_one;
    PyObject* docx_suffix;    // .docx
};

extern PyModuleDef pagefill_def;

// Compile the tree queries and bind the document model's classes into the
// state (at load, after the module's own imports).
void bind_tree(State& st);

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

// The runs of a paragraph as the filler sees them. For a python-docx
// paragraph: every run whose text a reader sees, in document order: the
// runs directly in the paragraph and those inside hyperlinks, tracked
// insertions, smart tags, content controls, simple fields and custom XML
// (deleted and moved-away text is not text, the alternative copy of
// compatibility markup and the paragraphs of text boxes are not this
// paragraph's); they are held as their elements, and a python-docx run over
// one is made only where a run object is needed. Any other object: the
// items of its `runs`. Either way one immutable snapshot, taken once.
struct RunList {
    const Ctx& ctx;
    PyObject* paragraph;
    Owned items;  // tuple
    bool elements = false;

    RunList(const Ctx& ctx, PyObject* paragraph);
    Py_ssize_t size() const { return PyTuple_GET_SIZE(items.get()); }
    PyObject* item(Py_ssize_t i) const { return PyTuple_GET_ITEM(items.get(), i); }
    Owned text(Py_ssize_t i) const;
    void set_text(Py_ssize_t i, PyObject* text) const;
    Owned run(Py_ssize_t i) const;
    Owned element(Py_ssize_t i) const;
    // For python-docx paragraphs: may run i and run i + 1 be joined, that
    // is, are they siblings in one container with nothing a reader sees
    // between them, and do both hold text and nothing else (no field
    // character, picture, note reference or page break, which an assigned
    // text would drop)? Any other paragraph: always.
    std::vector<bool> joinable() const;
};

// The texts joined by `separator`. The texts are all read before the
// sequence handed to the join is made, so no code that runs while they are
// read can meet a half-filled container.
Owned join_texts(PyObject* separator, const std::vector<Owned>& texts);

// Is `pattern` one of the two built-in search expressions? Only for those
// the placeholders of a text are found by the scan below.
int builtin_pattern(const Core& core, PyObject* pattern);  // 0 none, 1 "{}", 2 "{{}}"
struct Span {
    Py_ssize_t begin, end;  // the literal's code points
};
// The matches of built-in search expression `kind` in `text`, left to
// right, as `re.finditer` finds them.
std::vector<Span> scan(int kind, PyObject* text);

// concat_run(paragraph): join placeholders split over runs into the run
// where each begins. Returns the paragraph.
Owned concat_run(const Ctx& ctx, PyObject* self, PyObject* paragraph);

// Does the filler write a string value's form feed as a page break? Its
// `page_breaks` attribute, read now (none: no, as the Parts' filler, for
// which a form feed fails the placeholder like the other control
// characters). The fillers of murvel.blocks, which murvel.fill, the batch and
// the command use, set it.
bool page_breaks_of(PyObject* self);

// Is `value` a string whose form feed a filler with page breaks writes as a
// page break?
bool page_text(PyObject* value, bool page_breaks);

// A frame value that is not written as its text: one of murvel.values' types
// (a picture, a link, rich text), or, with page breaks, a string holding a
// form feed (as rich text of one piece). `base` is murvel.values' value base
// class, or null when that module was never imported. Null for any other
// value.
Owned special_value(PyObject* value, PyObject* base, bool page_breaks);

// The base class of murvel.values' types, or null when the module is not
// imported (a value of its types can only come when it is).
Owned value_base();

// Put `value` (a special value) where run element `r` stands, `r` holding no
// text: a picture in it (fitted as any picture), a link or rich text as runs
// of their own in its place. `holder` gives the run its part (a python-docx
// table, paragraph or story).
void put_special(const Ctx& ctx, PyObject* r, PyObject* holder, PyObject* value);

// replace_paragraph(paragraph, env): fill the placeholders run by run.
// Returns the list of expression strings that failed.
Owned replace_paragraph(const Ctx& ctx, PyObject* self, PyObject* paragraph, PyObject* env);

// __call__(template_path, save_path, env=None): fill a document, save it,
// return the failed expression strings.
Owned fill_document(const Ctx& ctx, PyObject* self, PyObject* template_path, PyObject* save_path,
                    PyObject* env);

}  // namespace murvel::pagefill
