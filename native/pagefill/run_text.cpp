#include "run_text.hpp"
#include "xml.hpp"

namespace murvel::pagefill {

namespace {

// Does `owner` still hold `original` under `name` (no replacement put there)?
bool still_stands(PyObject* owner, PyObject* name, PyObject* original) {
    Owned found = Owned::maybe(PyObject_GetAttr(owner, name));
    if (!found) {
        PyErr_Clear();
        return false;
    }
    return found.get() == original;
}

// Is `r` an element whose class takes its text from the model's run
// property, unchanged? Anything else goes through its own `text`.
bool model_run(const State& st, PyObject* r) {
    return still_stands(reinterpret_cast<PyObject*>(Py_TYPE(r)), st.n_text, st.run_text_property);
}

// What one child of a run adds to its text: nothing for a child that is no
// text, else the child's own piece.
Owned piece_of(const State& st, PyObject* child) {
    Owned tag = getattr(child, st.n_tag);
    if (!PyUnicode_Check(tag.get())) return Owned();  // a comment or processing instruction
    if (xml::same_name(tag, st.w_t)) {
        Owned text = getattr(child, st.n_text);
        if (text.get() == Py_None) text = Owned::borrowing(st.core.empty);
        if (check_size(PyObject_Length(child)) == 0) return text;
        // text after a comment, a processing instruction or an entity
        // reference inside the w:t: the tails of those nodes
        Owned pieces(PyList_New(0));
        check(PyList_Append(pieces, text));
        Owned inner = snapshot(child);
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(inner.get()); ++k)
            check(PyList_Append(pieces, slot_text(st, PyTuple_GET_ITEM(inner.get(), k), true)));
        return Owned(PyUnicode_Join(st.core.empty, pieces));
    }
    if (xml::same_name(tag, st.w_tab) || xml::same_name(tag, st.w_ptab)) return Owned::borrowing(st.tab);
    if (xml::same_name(tag, st.w_cr)) return Owned::borrowing(st.newline);
    if (xml::same_name(tag, st.w_noBreakHyphen)) return Owned::borrowing(st.dash);
    if (xml::same_name(tag, st.w_br)) {
        // a line break is a newline, a page or column break nothing
        Owned type = call_method(child, st.n_get, st.w_type);
        if (type.get() == Py_None || xml::same_name(type, st.text_wrapping)) return Owned::borrowing(st.newline);
        return Owned::borrowing(st.core.empty);
    }
    return Owned();
}

// A new child of `r`, made as the model makes one (declaring its prefix,
// which lxml drops again as `r` already has it) and appended once it holds
// its text: text that XML cannot hold leaves the run without it.
Owned new_child(const State& st, PyObject* r, PyObject* tag) {
    return call_kw(st.make_element, 2, st.kw_nsmap, r, tag, st.w_nsmap);
}

void append_piece(const State& st, PyObject* r, PyObject* text, Py_ssize_t begin, Py_ssize_t end) {
    if (begin == end) return;
    Owned piece(PyUnicode_Substring(text, begin, end));
    Owned t = new_child(st, r, st.w_t);
    setattr(t, st.n_text, piece);
    call_method(r, st.n_append, t.get());
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    if (Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, begin)) || Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1)))
        call_method(t, st.n_set, st.xml_space, st.preserve);
}

// Every element child but the run properties goes (comments stay).
void remove_content(const State& st, PyObject* r) {
    Owned children = snapshot(r);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(children.get()); ++i) {
        PyObject* c = PyTuple_GET_ITEM(children.get(), i);
        Owned tag = getattr(c, st.n_tag);
        if (PyUnicode_Check(tag.get()) && !xml::same_name(tag, st.w_rPr)) call_method(r, st.n_remove, c);
    }
}

}  // namespace

bool marked_text(const State& st, PyObject* r) {
    Owned children = snapshot(r);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(children.get()); ++i) {
        PyObject* c = PyTuple_GET_ITEM(children.get(), i);
        Owned tag = getattr(c, st.n_tag);
        if (PyUnicode_Check(tag.get()) && xml::same_name(tag, st.w_t) && check_size(PyObject_Length(c)) > 0) return true;
    }
    return false;
}

Owned slot_text(const State& st, PyObject* node, bool tail) {
    Owned text = getattr(node, tail ? st.n_tail : st.n_text);
    return text.get() == Py_None ? Owned::borrowing(st.core.empty) : text;
}

bool model_run_class(const State& st) { return still_stands(st.run_cls, st.n_text, st.run_obj_text_property); }

Owned run_text(const State& st, PyObject* r) {
    if (!model_run(st, r)) return getattr(r, st.n_text);
    Owned children = snapshot(r);
    const Py_ssize_t n = PyTuple_GET_SIZE(children.get());
    Owned pieces(PyList_New(0));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Owned piece = piece_of(st, PyTuple_GET_ITEM(children.get(), i));
        if (piece) check(PyList_Append(pieces, piece));
    }
    return Owned(PyUnicode_Join(st.core.empty, pieces));
}

void clear_run_content(const State& st, PyObject* r) {
    if (!still_stands(reinterpret_cast<PyObject*>(Py_TYPE(r)), st.n_clear_content, st.run_clear_content)) {
        call_method(r, st.n_clear_content);
        return;
    }
    remove_content(st, r);
}

void set_run_text(const State& st, PyObject* r, PyObject* text) {
    if (!model_run(st, r) || !PyUnicode_Check(text)) {
        setattr(r, st.n_text, text);
        return;
    }
    // Checked before the run's content goes: a text the file cannot hold
    // leaves the run as it was.
    placeholder::refuse_unholdable(text);
    remove_content(st, r);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    Py_ssize_t begin = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch != '\t' && ch != '\n' && ch != '\r') continue;
        append_piece(st, r, text, begin, i);
        call_method(r, st.n_append, new_child(st, r, ch == '\t' ? st.w_tab : st.w_br).get());
        begin = i + 1;
    }
    append_piece(st, r, text, begin, n);
}

}  // namespace murvel::pagefill
