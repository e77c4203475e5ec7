// The document's markup as lxml holds it, for the places where the filler
// works below python-docx's paragraphs and runs: table rows and cells,
// fields, pictures. Names are interned once per use of this helper; every
// element list is taken as a tuple, so that nothing Python code runs in
// between can change what a loop reads.
#pragma once

#include "pagefill.hpp"

namespace murvel::pagefill::xml {

#define MURVEL_W "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"

struct Names {
    // expressions are compiled with the prefixes given: python-docx's elements
    // know them, but a content control or a custom XML element is plain lxml
    Owned namespaces;
    Owned namespaces_kw;

    // The module's compiled expressions, by their text (see `compiled`).
    PyObject* cache;
    Owned xpath_class;

    explicit Names(const State& st) : cache(st.xpath_cache) {
        Owned etree(PyImport_ImportModule("lxml.etree"));
        xpath_class = getattr(etree, Owned(intern("XPath")));
        namespaces = Owned(Py_BuildValue("{ssssssssss}", "w", "http://schemas.openxmlformats.org/wordprocessingml/2006/main",
                                         "wp", "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing",
                                         "pic", "http://schemas.openxmlformats.org/drawingml/2006/picture",
                                         "a", "http://schemas.openxmlformats.org/drawingml/2006/main",
                                         "w14", "http://schemas.microsoft.com/office/word/2010/wordml"));
        namespaces_kw = Owned(Py_BuildValue("(s)", "namespaces"));
    }

    Owned getparent{intern("getparent")};
    Owned remove{intern("remove")};
    Owned append{intern("append")};
    Owned insert{intern("insert")};
    Owned addprevious{intern("addprevious")};
    Owned addnext{intern("addnext")};
    Owned copy{intern("__copy__")};
    Owned clear_content{intern("clear_content")};
    Owned tag{intern("tag")};
    Owned attrib{intern("attrib")};
    Owned get{intern("get")};
    Owned set{intern("set")};
    Owned pop{intern("pop")};
    Owned text{intern("text")};
    Owned part{intern("part")};
    Owned package{intern("package")};
    Owned main_document_part{intern("main_document_part")};
    Owned element{intern("element")};
    Owned w{intern("w")};
    Owned add_gridCol{intern("add_gridCol")};
    Owned add_tc{intern("add_tc")};
    // tags and attributes, in lxml's {namespace}name spelling
    Owned w_t{intern(MURVEL_W "t")};
    Owned w_tab{intern(MURVEL_W "tab")};
    Owned w_br{intern(MURVEL_W "br")};
    Owned w_cr{intern(MURVEL_W "cr")};
    Owned w_sym{intern(MURVEL_W "sym")};
    Owned w_ptab{intern(MURVEL_W "ptab")};
    Owned w_noBreakHyphen{intern(MURVEL_W "noBreakHyphen")};
    Owned w_softHyphen{intern(MURVEL_W "softHyphen")};
    Owned w_rPr{intern(MURVEL_W "rPr")};
    Owned w_pPr{intern(MURVEL_W "pPr")};
    Owned w_tcPr{intern(MURVEL_W "tcPr")};
    Owned w_trPr{intern(MURVEL_W "trPr")};
    Owned w_tblPrEx{intern(MURVEL_W "tblPrEx")};
    Owned w_tc{intern(MURVEL_W "tc")};
    Owned w_p{intern(MURVEL_W "p")};
    Owned w_fldChar{intern(MURVEL_W "fldChar")};
    Owned w_instrText{intern(MURVEL_W "instrText")};
    Owned w_lastRenderedPageBreak{intern(MURVEL_W "lastRenderedPageBreak")};
    Owned w_vMerge{intern(MURVEL_W "vMerge")};
    Owned w_vAlign{intern(MURVEL_W "vAlign")};
    Owned w_val{intern(MURVEL_W "val")};
    Owned w_fldCharType{intern(MURVEL_W "fldCharType")};
    Owned w14_paraId{intern("{http://schemas.microsoft.com/office/word/2010/wordml}paraId")};
    Owned w14_textId{intern("{http://schemas.microsoft.com/office/word/2010/wordml}textId")};
    Owned begin{intern("begin")};
    Owned end{intern("end")};
    Owned restart{intern("restart")};
};

// The expression compiled, once for the module: an element's own xpath()
// compiles its expression at every call. A few hundred distinct texts at
// most are kept (the expressions vary only with a table's depth in runs).
inline Owned compiled(const Names& n, PyObject* expr) {
    PyObject* found = PyDict_GetItemWithError(n.cache, expr);
    if (found != nullptr) return Owned::borrowing(found);
    if (PyErr_Occurred()) raise_current();
    Owned xpath = call_kw(n.xpath_class, 1, n.namespaces_kw, expr, n.namespaces.get());
    if (PyDict_GET_SIZE(n.cache) < 512) check(PyDict_SetItem(n.cache, expr, xpath));
    return xpath;
}

inline Owned evaluate(const Names& n, PyObject* element, PyObject* expr) { return call(compiled(n, expr), element); }

// element.xpath(expr), as a tuple.
inline Owned select(const Names& n, PyObject* element, PyObject* expr) {
    Owned found = evaluate(n, element, expr);
    if (PyTuple_CheckExact(found.get())) return found;
    return Owned(PySequence_Tuple(found));
}

// A number that an XPath expression gives (count(), number()); NaN for none.
inline double number(const Names& n, PyObject* element, PyObject* expr) {
    Owned found = evaluate(n, element, expr);
    double value = PyFloat_AsDouble(found);
    if (value == -1.0 && PyErr_Occurred()) raise_current();
    return value;
}

inline Owned str_of(const char* text) { return Owned(PyUnicode_FromString(text)); }

inline bool same_name(PyObject* a, PyObject* b) {
    if (a == b) return true;
    if (!PyUnicode_Check(a) || !PyUnicode_Check(b)) return false;
    int equal = PyUnicode_Compare(a, b);
    if (equal == -1 && PyErr_Occurred()) raise_current();
    return equal == 0;
}

// The children of an element, as a tuple taken now.
inline Owned children(PyObject* element) { return Owned(PySequence_Tuple(element)); }

inline void detach(const Names& n, PyObject* element) {
    Owned parent = call_method(element, n.getparent);
    if (parent.get() != Py_None) call_method(parent, n.remove, element);
}

// A deep copy made by lxml itself (not through the module's `copy`).
inline Owned clone(const Names& n, PyObject* element) { return call_method(element, n.copy); }

}  // namespace murvel::pagefill::xml
