// Values that are not written as their text: murvel.values' pictures, links
// and rich text, and, for a filler with page breaks, strings that hold a form
// feed (rich text of one piece, whose form feed murvel.values writes as a
// page break).
#include "pagefill.hpp"
#include "pictures.hpp"

namespace murvel::pagefill {

namespace {

Owned values_module() { return Owned(PyImport_ImportModule("murvel.values")); }

bool holds_form_feed(PyObject* text) {
    const Py_ssize_t at = PyUnicode_FindChar(text, '\f', 0, PyUnicode_GET_LENGTH(text), 1);
    if (at == -2) raise_current();
    return at >= 0;
}

}  // namespace

bool page_breaks_of(PyObject* self) {
    Owned name(intern("page_breaks"));
    PyObject* raw = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    const int found = PyObject_GetOptionalAttr(self, name, &raw);
#else
    const int found = _PyObject_LookupAttr(self, name, &raw);
#endif
    if (found < 0) raise_current();
    if (found == 0) return false;
    Owned value(raw);
    return truth(value);
}

bool page_text(PyObject* value, bool page_breaks) {
    return page_breaks && PyUnicode_Check(value) && holds_form_feed(value);
}

Owned value_base() {
    Owned name = str("murvel.values");
    Owned module = Owned::maybe(PyImport_GetModule(name));
    if (!module) {
        if (PyErr_Occurred()) raise_current();
        return Owned();
    }
    return getattr(module, Owned(intern("_Value")));
}

Owned special_value(PyObject* value, PyObject* base, bool page_breaks) {
    if (page_text(value, page_breaks)) {
        Owned text(PyObject_Str(value));
        return call(getattr(values_module(), Owned(intern("Rich"))), text.get());
    }
    if (PyUnicode_CheckExact(value) || PyLong_CheckExact(value) || PyFloat_CheckExact(value) || value == Py_None ||
        base == nullptr || !isinstance(value, base))
        return Owned();
    // a picture is read now, before the table changes: one that cannot be
    // read fails the placeholder with the table as it was
    return call(getattr(values_module(), Owned(intern("_frame_value"))), value);
}

void put_special(const Ctx& ctx, PyObject* r, PyObject* holder, PyObject* value) {
    Owned values = values_module();
    if (!isinstance(value, getattr(values, Owned(intern("Picture"))))) {
        call(getattr(values, Owned(intern("_into_empty_run"))), value, r, holder);
        return;
    }
    Owned run = call(ctx.st->run_cls, r, holder);
    Owned stream = call_method(value, Owned(intern("stream")));
    Owned width = getattr(value, Owned(intern("width")));
    Owned height = getattr(value, Owned(intern("height")));
    const bool fit = truth(getattr(value, Owned(intern("fit"))));
    add_fitted_picture(ctx, run, stream, width, height, fit);
}

}  // namespace murvel::pagefill
