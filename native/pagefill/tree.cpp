// The document as the filler reads it: which runs a paragraph shows, which
// paragraphs, tables and text boxes a story holds, and the queries that find
// them, compiled once when the module loads. Everything found is taken as a
// tuple, so no code that runs later (a placeholder's value, the document
// model) can change what a loop walks.
#include "nodes.hpp"
#include "pagefill.hpp"
#include "run_text.hpp"

#include <array>
#include <string>

namespace murvel::pagefill {

namespace {

constexpr const char* W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* MC = "http://schemas.openxmlformats.org/markup-compatibility/2006";
constexpr const char* R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// The runs a reader sees in paragraph $p: its own (the nearest paragraph
// above them is $p, so not those of its text boxes), outside deleted or
// moved-away text and outside the fallback copy of compatibility markup.
constexpr const char* runs_query =
    ".//w:r[count(ancestor::w:p[1] | $p) = 1]"
    "[not(ancestor::w:del or ancestor::w:moveFrom)]"
    "[not(ancestor::mc:Fallback[count(ancestor::w:p[1] | $p) = 1])]";
// Of those, the runs that hold more than text: an assigned text would drop
// what else they hold, so they are never joined.
constexpr const char* unplain_suffix =
    "[*[not(self::w:rPr or self::w:t or self::w:tab or self::w:cr or self::w:lastRenderedPageBreak"
    " or self::w:br[not(@w:type) or @w:type = 'textWrapping'])]]";
// The paragraphs and tables of story $c (the body, a table cell, a text
// box, a header or footer, the notes): its own, at any depth of content
// controls and custom XML, not those of a nested table or text box.
constexpr const char* own_block =
    "[count((ancestor::w:body | ancestor::w:tc | ancestor::w:txbxContent | ancestor::w:hdr | ancestor::w:ftr"
    " | ancestor::w:footnotes | ancestor::w:endnotes | ancestor::w:comments)[last()] | $c) = 1]";
// The text boxes anchored in paragraph $p (DrawingML and VML both hold
// their text in w:txbxContent), and whether one is the fallback copy.
constexpr const char* text_boxes_query = ".//w:txbxContent[count(ancestor::w:p[1] | $p) = 1]";
constexpr const char* in_fallback_query = "boolean(ancestor::mc:Fallback[count(ancestor::w:p[1] | $p) = 1])";
// The cells of table $t, those inside row and cell content controls too.
constexpr const char* table_cells_query = ".//w:tc[count(ancestor::w:tbl[1] | $t) = 1]";
constexpr const char* sections_query = "./w:p/w:pPr/w:sectPr | ./w:sectPr";
constexpr const char* header_refs_query =
    "./w:headerReference[@w:type = $t or (not(@w:type) and $t = 'default')]";
constexpr const char* footer_refs_query =
    "./w:footerReference[@w:type = $t or (not(@w:type) and $t = 'default')]";

constexpr std::array unseen = {
    "bookmarkStart", "bookmarkEnd", "proofErr", "permStart", "permEnd", "commentRangeStart", "commentRangeEnd",
    "moveFromRangeStart", "moveFromRangeEnd", "moveToRangeStart", "moveToRangeEnd", "customXmlInsRangeStart",
    "customXmlInsRangeEnd", "customXmlDelRangeStart", "customXmlDelRangeEnd", "customXmlMoveFromRangeStart",
    "customXmlMoveFromRangeEnd", "customXmlMoveToRangeStart", "customXmlMoveToRangeEnd", "del", "moveFrom",
};

Owned attribute_of(const char* module, const char* name) {
    Owned fromlist(Py_BuildValue("(s)", name));
    Owned mod(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist, 0));
    return Owned(PyObject_GetAttrString(mod, name));
}

}  // namespace

void bind_tree(State& st) {
    keep(st.paragraph_cls, attribute_of("docx.text.paragraph", "Paragraph"));
    keep(st.run_cls, attribute_of("docx.text.run", "Run"));
    keep(st.table_cls, attribute_of("docx.table", "Table"));
    keep(st.cell_cls, attribute_of("docx.table", "_Cell"));
    keep(st.parse_xml, attribute_of("docx.oxml", "parse_xml"));
    keep(st.serialize_xml, attribute_of("docx.opc.oxml", "serialize_part_xml"));
    keep(st.story_part_cls, attribute_of("docx.parts.story", "StoryPart"));

    {
        Owned cls = attribute_of("docx.oxml.text.run", "CT_R");
        keep(st.run_text_property, getattr(cls, st.n_text));
        keep(st.run_clear_content, getattr(cls, Owned(intern("clear_content"))));
        Owned run = attribute_of("docx.text.run", "Run");
        keep(st.run_obj_text_property, getattr(run, st.n_text));
        Owned element = attribute_of("lxml.etree", "_Element");
        keep(st.make_element, getattr(element, Owned(intern("makeelement"))));
    }
    keep(st.xpath_cache, Owned(PyDict_New()));
    keep(st.kw_nsmap, Owned(Py_BuildValue("(s)", "nsmap")));
    keep(st.w_nsmap, Owned(Py_BuildValue("{ss}", "w", W)));
    auto w = [&](PyObject*& field, const char* local) { keep(field, Owned(PyUnicode_FromFormat("{%s}%s", W, local))); };
    w(st.w_t, "t");
    w(st.w_tab, "tab");
    w(st.w_ptab, "ptab");
    w(st.w_br, "br");
    w(st.w_cr, "cr");
    w(st.w_noBreakHyphen, "noBreakHyphen");
    w(st.w_rPr, "rPr");
    w(st.w_type, "type");
    keep(st.xml_space, str("{http://www.w3.org/XML/1998/namespace}space"));
    keep(st.preserve, str("preserve"));
    keep(st.text_wrapping, str("textWrapping"));
    keep(st.tab, str("\t"));
    keep(st.dash, str("-"));
    keep(st.n_set, Owned(intern("set")));
    keep(st.n_clear_content, Owned(intern("clear_content")));

    Owned xpath = attribute_of("lxml.etree", "XPath");
    Owned namespaces(Py_BuildValue("{ssss}", "w", W, "mc", MC));
    Owned kwnames(Py_BuildValue("(s)", "namespaces"));
    auto compile = [&](PyObject*& field, const std::string& query) {
        Owned text = str(query.c_str());
        keep(field, call_kw(xpath, 1, kwnames, text.get(), namespaces.get()));
    };
    compile(st.xp_runs, runs_query);
    compile(st.xp_unplain_runs, std::string(runs_query) + unplain_suffix);
    compile(st.xp_block_paragraphs, std::string(".//w:p") + own_block);
    compile(st.xp_block_tables, std::string(".//w:tbl") + own_block);
    compile(st.xp_text_boxes, text_boxes_query);
    compile(st.xp_in_fallback, in_fallback_query);
    compile(st.xp_table_cells, table_cells_query);
    compile(st.xp_sections, sections_query);
    compile(st.xp_header_refs, header_refs_query);
    compile(st.xp_footer_refs, footer_refs_query);
    nodes::bind(st);

    Owned tags(PyList_New(0));
    for (const char* local : unseen) {
        Owned name(PyUnicode_FromFormat("{%s}%s", W, local));
        check(PyList_Append(tags, name));
    }
    keep(st.unseen_tags, Owned(PyFrozenSet_New(tags)));
    keep(st.kw_p, Owned(Py_BuildValue("(s)", "p")));
    keep(st.kw_c, Owned(Py_BuildValue("(s)", "c")));
    keep(st.kw_t, Owned(Py_BuildValue("(s)", "t")));
    keep(st.reference_types, Owned(Py_BuildValue("(sss)", "default", "first", "even")));
    keep(st.r_id, Owned(PyUnicode_FromFormat("{%s}id", R)));
    keep(st.footnotes_type, str("http://schemas.openxmlformats.org/officeDocument/2006/relationships/footnotes"));
    keep(st.endnotes_type, str("http://schemas.openxmlformats.org/officeDocument/2006/relationships/endnotes"));
    keep(st.newline, str("\n"));
    keep(st.n_partname, Owned(intern("partname")));
    keep(st.n_content_type, Owned(intern("content_type")));
    keep(st.n_package, Owned(intern("package")));
    keep(st.n_dict, Owned(intern("__dict__")));
    keep(st.n_tail, Owned(intern("tail")));
}

// ---------------------------------------------------------------------------
// The runs of a paragraph

RunList::RunList(const Ctx& ctx_, PyObject* paragraph_) : ctx(ctx_), paragraph(paragraph_) {
    const State& st = *ctx.st;
    if (isinstance(paragraph, st.paragraph_cls)) {
        elements = true;
        Owned element = getattr(paragraph, st.n_element);
        items = nodes::runs(st, element, false);
        if (!items) items = Owned(PySequence_Tuple(call_kw(st.xp_runs, 1, st.kw_p, element.get(), element.get())));
    } else {
        items = Owned(PySequence_Tuple(getattr(paragraph, st.n_runs)));
    }
}

Owned RunList::text(Py_ssize_t i) const {
    if (elements) return run_text(*ctx.st, item(i));
    return getattr(item(i), ctx.st->n_text);
}

void RunList::set_text(Py_ssize_t i, PyObject* text) const {
    if (elements)
        set_run_text(*ctx.st, item(i), text);
    else
        setattr(item(i), ctx.st->n_text, text);
}

Owned RunList::run(Py_ssize_t i) const {
    if (!elements) return Owned::borrowing(item(i));
    return call(ctx.st->run_cls, item(i), paragraph);
}

Owned RunList::element(Py_ssize_t i) const {
    if (elements) return Owned::borrowing(item(i));
    return getattr(item(i), ctx.st->n_element);
}

std::vector<bool> RunList::joinable() const {
    const State& st = *ctx.st;
    const Py_ssize_t n = size();
    std::vector<bool> result(static_cast<std::size_t>(n > 0 ? n - 1 : 0), true);
    if (!elements || n < 2) return result;
    // The runs that hold more than text, found in one query over the
    // paragraph; the tuple keeps their element objects (and so their
    // identity) alive while they are compared.
    Owned element = getattr(paragraph, st.n_element);
    Owned unplain = nodes::runs(st, element, true);
    if (!unplain) unplain = Owned(PySequence_Tuple(call_kw(st.xp_unplain_runs, 1, st.kw_p, element.get(), element.get())));
    // Both tuples are in document order and the second is a part of the
    // first: one pass marks them.
    std::vector<bool> plain(static_cast<std::size_t>(n), true);
    for (Py_ssize_t i = 0, k = 0; i < n && k < PyTuple_GET_SIZE(unplain.get()); ++i) {
        if (PyTuple_GET_ITEM(unplain.get(), k) != item(i)) continue;
        plain[static_cast<std::size_t>(i)] = false;
        ++k;
    }
    // a run whose text pieces stand between other nodes is filled where it stands
    for (Py_ssize_t i = 0; i < n; ++i)
        if (plain[static_cast<std::size_t>(i)] && marked_text(st, item(i))) plain[static_cast<std::size_t>(i)] = false;
    Owned parent = call_method(item(0), st.n_getparent);
    for (Py_ssize_t i = 0; i + 1 < n; ++i) {
        Owned next_parent = call_method(item(i + 1), st.n_getparent);
        bool ok = plain[static_cast<std::size_t>(i)] && plain[static_cast<std::size_t>(i + 1)] &&
                  parent.get() == next_parent.get();
        if (ok) {
            // everything between the two runs must be unseen markup
            Owned at = call_method(item(i), st.n_getnext);
            while (at.get() != Py_None && at.get() != item(i + 1)) {
                Owned tag = getattr(at, st.n_tag);
                if (!PyUnicode_Check(tag) || check(PySet_Contains(st.unseen_tags, tag)) == 0) {
                    ok = false;
                    break;
                }
                at = call_method(at, st.n_getnext);
            }
            if (at.get() == Py_None) ok = false;
        }
        result[static_cast<std::size_t>(i)] = ok;
        parent = std::move(next_parent);
    }
    return result;
}

Owned join_texts(PyObject* separator, const std::vector<Owned>& texts) {
    Owned items(PyTuple_New(static_cast<Py_ssize_t>(texts.size())));
    for (std::size_t k = 0; k < texts.size(); ++k)
        PyTuple_SET_ITEM(items.get(), static_cast<Py_ssize_t>(k), Owned(texts[k]).release());
    return Owned(PyUnicode_Join(separator, items));
}

// ---------------------------------------------------------------------------
// The built-in search expressions, scanned here

int builtin_pattern(const Core& core, PyObject* pattern) {
    if (!PyUnicode_CheckExact(pattern)) return 0;
    if (PyUnicode_Compare(pattern, core.single_search) == 0) return 1;
    if (PyErr_Occurred()) raise_current();
    if (PyUnicode_Compare(pattern, core.double_search) == 0) return 2;
    if (PyErr_Occurred()) raise_current();
    return 0;
}

std::vector<Span> scan(int kind, PyObject* text) {
    std::vector<Span> found;
    const int kindu = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ(kindu, data, i); };
    const Py_ssize_t width = kind;  // delimiter width: 1 or 2
    Py_ssize_t p = 0;
    while (p < n) {
        bool open = true;
        for (Py_ssize_t k = 0; k < width; ++k) open = open && p + k < n && at(p + k) == '{';
        if (!open) {
            ++p;
            continue;
        }
        Py_ssize_t q = p + width;
        while (q < n && at(q) != '{' && at(q) != '}') ++q;
        bool close = q > p + width;
        for (Py_ssize_t k = 0; k < width; ++k) close = close && q + k < n && at(q + k) == '}';
        if (close) {
            found.push_back({p, q + width});
            p = q + width;
        } else {
            ++p;
        }
    }
    return found;
}

}  // namespace murvel::pagefill
