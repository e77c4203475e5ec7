// murvel.framesql: what the module's files share: its state, the `with`
// statement and `except` handling as the interpreter runs them, and the entry
// points that the module file assembles.
#pragma once

#include "../core/module.hpp"

namespace murvel::framesql {

struct State {
    Core core;
    // the connection generator's type, and pandas' own database error (the
    // wrapper it puts around SQLAlchemy's database errors while reading)
    PyObject* generator_type;
    PyObject* pandas_database_error;
    // module-level names, looked up in the module's namespace at each use
    PyObject* n_contextmanager;
    PyObject* n_catch_warnings;
    PyObject* n_filterwarnings;
    PyObject* n_to_sql;
    PyObject* n_read_sql;
    PyObject* n_create_engine;
    PyObject* n_null_pool;
    PyObject* n_database_error;
    PyObject* n_resource_closed_error;
    PyObject* n_frame_sql_exception;
    PyObject* n_extract_table_names;
    PyObject* n_write_table;
    // attribute and method names
    PyObject* n_split;
    PyObject* n_escape;
    PyObject* n_ignorecase;
    PyObject* n_index;
    PyObject* n_names;
    PyObject* n_engine;
    PyObject* n_persist;
    PyObject* n_loaded_tables;
    PyObject* n_private_conn;  // _conn
    PyObject* n_conn;
    PyObject* n_connect;
    PyObject* n_close;
    PyObject* n_text_factory;
    PyObject* n_add;
    PyObject* n_enter;
    PyObject* n_exit;
    // constants
    PyObject* memory_url;       // sqlite:///:memory:
    PyObject* table_search;     // (?:FROM|JOIN)\s+(\w+(?:\s*\w*,\s*\w+)*)
    PyObject* item_split;       // ,\s*
    PyObject* word_split;       // \s+
    PyObject* warning_message;  // The provided table name '%s' is not found ...
    PyObject* ignore;           // ignore
    PyObject* zero;
    PyObject* kw_poolclass;     // ("poolclass",)
    PyObject* kw_message;       // ("message",)
    PyObject* kw_to_sql;        // ("name", "con", "index")
};

extern PyModuleDef framesql_def;

inline State& state(PyObject* module) { return state_of<State>(module); }

// ---------------------------------------------------------------------------
// Errors as values: the exception now set, taken out of the indicator, and
// put back unchanged.

inline Owned take_error() {
#if PY_VERSION_HEX >= 0x030C0000
    return Owned::maybe(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Owned::maybe(value);
#endif
}

[[noreturn]] inline void raise_again(Owned exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc.release());
#else
    PyObject* value = exc.release();
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value,
                  PyException_GetTraceback(value));
#endif
    raise_current();
}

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

// `raise value`: an exception instance is raised as it is, an exception class
// is instantiated, anything else is refused.
[[noreturn]] void raise_object(PyObject* value);

// Does the exception `exc` match the `except` clause class `cls`?
inline bool matches(PyObject* exc, PyObject* cls) { return PyErr_GivenExceptionMatches(exc, cls) != 0; }

// ---------------------------------------------------------------------------
// The `with` statement: __enter__ and __exit__ are looked up on the manager's
// type, the body gets what __enter__ returned, __exit__ sees the body's
// exception while it is being handled. Returns false when __exit__ suppressed
// an exception of the body.

Owned special_method(const State& st, PyObject* manager, PyObject* name, const char* missing);

template <class Body>
bool with_context(const State& st, PyObject* manager, Body&& body) {
    Owned enter = special_method(st, manager, st.n_enter, "");
    Owned exit = special_method(st, manager, st.n_exit, " (missed __exit__ method)");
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

// Iterate over any iterable; the body returns false to stop early.
template <class F>
void each(PyObject* iterable, F&& body) {
    Owned it(PyObject_GetIter(iterable));
    while (PyObject* raw = PyIter_Next(it)) {
        Owned item(raw);
        if (!body(item.get())) return;
    }
    if (PyErr_Occurred()) raise_current();
}

// ---------------------------------------------------------------------------
// The parts the module file assembles.

// extract_table_names and write_table (tables.cpp)
extern PyMethodDef table_functions[];

// The connection generator (connection.cpp): its type, and the generator
// function that `contextmanager` turns into the `conn` property's getter.
extern PyType_Spec generator_spec;
extern PyMethodDef conn_function;

// FrameSql (runner.cpp)
extern PyType_Spec frame_sql_spec;

}  // namespace murvel::framesql
