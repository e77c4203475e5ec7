// Exception flow as the interpreter runs it, for native code that must behave
// like `try`/`except`/`with` written in Python: the exception now set taken
// out as a value and put back unchanged, "being handled" state so that errors
// raised meanwhile get it as their context, and the `with` statement.
#pragma once

#include "module.hpp"

namespace murvel {

// The exception now set, taken out of the error indicator (NULL if none).
Owned take_error();

// Put an exception taken with take_error() back, unchanged, and unwind.
[[noreturn]] void raise_again(Owned exc);

// `raise value`: an exception instance is raised as it is, an exception class
// is instantiated, anything else is refused.
[[noreturn]] void raise_object(PyObject* value);

// Does the exception `exc` match the `except` clause class `cls`?
inline bool matches(PyObject* exc, PyObject* cls) { return PyErr_GivenExceptionMatches(exc, cls) != 0; }

// While alive, `exc` is the exception being handled, as inside an `except`
// or `finally` block: an error raised meanwhile gets it as its context.
class Handling {
public:
    explicit Handling(PyObject* exc) noexcept : previous_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(exc);
    }
    ~Handling() {
        PyErr_SetHandledException(previous_);
        Py_XDECREF(previous_);
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject* previous_;
};

// A special method looked up on the object's type and bound to the object,
// as the interpreter looks up __enter__ and __exit__. `missing` completes the
// TypeError message when the type has none.
Owned special_method(PyObject* obj, PyObject* name, const char* missing);

// The `with` statement: __enter__ and __exit__ are looked up on the manager's
// type, the body gets what __enter__ returned, __exit__ sees the body's
// exception while it is being handled and may suppress it. Returns false
// when __exit__ suppressed an exception of the body.
template <class Body>
bool with_context(const Core& core, PyObject* manager, Body&& body) {
    Owned enter = special_method(manager, core.n_enter, "");
    Owned exit = special_method(manager, core.n_exit, " (missed __exit__ method)");
    Owned value = call(enter.get());
    try {
        body(value.get());
    } catch (...) {
        detail::translate_cpp_exception();
        Owned exc = take_error();
        bool suppressed;
        {
            Handling handling(exc);
            Owned tb = Owned::maybe(PyException_GetTraceback(exc));
            Owned outcome = call(exit.get(), reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get(),
                                 tb ? tb.get() : Py_None);
            suppressed = truth(outcome);
        }
        if (suppressed) return false;
        raise_again(std::move(exc));
    }
    call(exit.get(), Py_None, Py_None, Py_None);
    return true;
}

}  // namespace murvel
