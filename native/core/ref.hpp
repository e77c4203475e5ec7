// References and errors: the one place where murvel's native code meets the
// interpreter's reference counting and error indicator.
//
// Rules of use
// ------------
// 1. `Owned` holds one strong reference and releases it in its destructor.
//    Constructing it from a raw pointer *steals* that reference (the pointer
//    a C-API call returns as "new reference"). Use `Owned::borrowing(p)` to
//    take a new reference to a borrowed pointer. `release()` hands the
//    reference back to CPython and is used only at the return to it.
// 2. `PyObject*` parameters and `Borrowed` never own: they are valid only
//    while something else keeps the object alive.
// 3. A `PyError` is thrown only while a Python exception is set. It carries
//    nothing: the exception itself stays in the interpreter's error
//    indicator, unchanged, until an entry point returns NULL/-1 with it.
//    `check()` turns a C-API failure result into that throw.
// 4. Every function that CPython calls goes through `entry()`, which catches
//    `PyError`, `std::bad_alloc` and any other C++ exception, so nothing
//    unwinds through the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <utility>

namespace murvel {

// A Python exception is set; unwinding carries it to the entry point.
struct PyError {};

[[noreturn]] inline void raise_current() { throw PyError{}; }

// Check a C-API result: NULL (or -1) means an exception is set.
inline PyObject* check(PyObject* p) {
    if (p == nullptr) raise_current();
    return p;
}
inline int check(int rc) {
    if (rc < 0) raise_current();
    return rc;
}
inline Py_ssize_t check_size(Py_ssize_t n) {
    if (n < 0 && PyErr_Occurred()) raise_current();
    return n;
}

class Owned {
public:
    Owned() noexcept = default;
    // Steals the reference; a NULL result of a C-API call throws instead.
    explicit Owned(PyObject* stolen) : p_(check(stolen)) {}
    static Owned borrowing(PyObject* borrowed) {
        Py_XINCREF(borrowed);
        Owned o;
        o.p_ = borrowed;
        return o;
    }
    // Steals a pointer that may legitimately be NULL without an error set.
    static Owned maybe(PyObject* stolen) noexcept {
        Owned o;
        o.p_ = stolen;
        return o;
    }
    Owned(const Owned& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    Owned(Owned&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Owned& operator=(Owned other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Owned() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    operator PyObject*() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Hand the reference to the caller (normally CPython).
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }

private:
    PyObject* p_ = nullptr;
};

// Error-indicator state saved across code that must run with no exception
// set (cleanup after a failure), and restored unchanged afterwards.
class SavedError {
public:
#if PY_VERSION_HEX >= 0x030C0000
    SavedError() noexcept : exc_(PyErr_GetRaisedException()) {}
    ~SavedError() {
        if (exc_ != nullptr) PyErr_SetRaisedException(exc_);
    }
#else
    SavedError() noexcept { PyErr_Fetch(&type_, &exc_, &tb_); }
    ~SavedError() {
        if (type_ != nullptr) PyErr_Restore(type_, exc_, tb_);
    }
#endif
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;

private:
#if PY_VERSION_HEX < 0x030C0000
    PyObject* type_ = nullptr;
    PyObject* tb_ = nullptr;
#endif
    PyObject* exc_ = nullptr;
};

namespace detail {
inline void translate_cpp_exception() noexcept {
    try {
        throw;
    } catch (const PyError&) {
        // already set
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception in murvel");
    }
}
}  // namespace detail

// Run the body of a function that CPython calls and returns an object.
template <class F>
PyObject* entry(F&& body) noexcept {
    try {
        Owned result = body();
        return result.release();
    } catch (...) {
        detail::translate_cpp_exception();
        return nullptr;
    }
}

// The same for a slot that returns 0 on success and -1 on failure.
template <class F>
int entry_int(F&& body) noexcept {
    try {
        body();
        return 0;
    } catch (...) {
        detail::translate_cpp_exception();
        return -1;
    }
}

// Small helpers used everywhere.
inline Owned none() { return Owned::borrowing(Py_None); }
// The items of an iterable as one tuple: what a native loop walks while code
// of the caller's may run, so that no one can change it under the loop.
inline Owned snapshot(PyObject* iterable) { return Owned(PySequence_Tuple(iterable)); }
inline Owned str(const char* s) { return Owned(PyUnicode_FromString(s)); }
inline Owned getattr(PyObject* o, PyObject* name) { return Owned(PyObject_GetAttr(o, name)); }
inline void setattr(PyObject* o, PyObject* name, PyObject* v) { check(PyObject_SetAttr(o, name, v)); }
inline bool truth(PyObject* o) { return check(PyObject_IsTrue(o)) != 0; }
inline bool isinstance(PyObject* o, PyObject* cls) { return check(PyObject_IsInstance(o, cls)) != 0; }

template <class... A>
Owned call(PyObject* callable, A... args) {
    PyObject* argv[] = {nullptr, static_cast<PyObject*>(args)...};
    return Owned(PyObject_Vectorcall(callable, argv + 1,
                                     sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Call a method by its (interned) name.
template <class... A>
Owned call_method(PyObject* self, PyObject* name, A... args) {
    PyObject* argv[] = {self, static_cast<PyObject*>(args)...};
    return Owned(PyObject_VectorcallMethod(name, argv, (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
}

// Call with keyword arguments: `kwnames` is a tuple of the keyword names, and
// the arguments are the positional ones followed by the keyword values.
template <class... A>
Owned call_kw(PyObject* callable, std::size_t npos, PyObject* kwnames, A... args) {
    PyObject* argv[] = {nullptr, static_cast<PyObject*>(args)...};
    return Owned(PyObject_Vectorcall(callable, argv + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

}  // namespace murvel
