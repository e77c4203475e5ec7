/*
 * Moves exceptions between the interpreter's error indicator and owned values, and binds special
 * methods for `with`. take_error() empties the indicator so that other Python code can run before
 * raise_again() puts the same object back. The raising functions set the indicator first and then
 * unwind the C++ stack through raise_current().
 */
#include "flow.hpp"

namespace murvel {

Owned take_error() {
#if PY_VERSION_HEX >= 0x030C0000
    return Owned::maybe(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // The fetched traceback is separate from the value and would be lost when `tb` is released
    // below.
    if (tb != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Owned::maybe(value);
#endif
}

void raise_again(Owned exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc.release());
#else
    PyObject* value = exc.release();
    // PyErr_Restore steals all three references, hence the new one to the type.
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value, PyException_GetTraceback(value));
#endif
    raise_current();
}

void raise_object(PyObject* value) {
    if (PyExceptionInstance_Check(value)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value)), value);
    } else if (PyExceptionClass_Check(value)) {
        PyErr_SetNone(value);
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    raise_current();
}

Owned special_method(PyObject* obj, PyObject* name, const char* missing) {
    PyTypeObject* type = Py_TYPE(obj);
    // the interpreter's own lookup on the type's MRO, without the instance
    Owned attr = Owned::borrowing(_PyType_Lookup(type, name));
    if (!attr) {
        if (PyErr_Occurred()) raise_current();
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol%s",
                     type->tp_name, missing);
        raise_current();
    }
    // A function binds to `obj` here; an attribute without tp_descr_get, such as a callable
    // instance, is returned unbound.
    if (descrgetfunc get = Py_TYPE(attr.get())->tp_descr_get) {
        return Owned(get(attr, obj, reinterpret_cast<PyObject*>(type)));
    }
    return attr;
}

}  // namespace murvel
