// The connection a FrameSql call works on, given by a generator that
// `contextlib.contextmanager` turns into a context manager.
//
// The Python this corresponds to (the getter of the property `conn`):
//
//     @property
//     @contextmanager
//     def conn(self):
//         if self.persist:
//             yield self._conn
//         else:
//             conn = self.engine.connect()
//             try:
//                 conn.text_factory = str
//                 yield conn
//             finally:
//                 conn.close()
//
// The generator object is native: it is created at its start, runs the part
// before the yield on the first `next()`, and the part after it on the second
// `next()`, on `throw()` or on `close()` -- the three ways contextlib's
// context manager drives a generator -- and when it is finalized while still
// suspended at the yield, as a generator is.
#include "framesql.hpp"

namespace murvel::framesql {
namespace {

enum class Stage { created, suspended, finished };

struct ConnGenerator {
    PyObject_HEAD
    PyObject* module;
    PyObject* owner;  // the FrameSql object whose connection is given
    PyObject* conn;   // the connection given, while suspended at the yield
    Stage stage;
    bool owns_conn;  // opened here, so closed when the generator leaves the yield
};

ConnGenerator* as_generator(PyObject* self) { return reinterpret_cast<ConnGenerator*>(self); }

// Up to the yield: the connection to give.
Owned start(ConnGenerator* gen) {
    const State& st = state(gen->module);
    if (truth(getattr(gen->owner, st.n_persist))) {
        gen->owns_conn = false;
        return getattr(gen->owner, st.n_private_conn);
    }
    Owned conn = call_method(getattr(gen->owner, st.n_engine).get(), st.n_connect);
    try {
        // the attribute is the connection wrapper's own; it is not passed to
        // the database driver, whose text factory is str already
        setattr(conn, st.n_text_factory, st.core.str);
    } catch (const PyError&) {
        Owned exc = take_error();
        {
            Handling handling(exc);
            call_method(conn.get(), st.n_close);
        }
        raise_again(std::move(exc));
    }
    gen->owns_conn = true;
    return conn;
}

// After the yield: close the connection opened in `start`. `in_flight` is the
// exception that leaves the yield, if any: it is being handled meanwhile.
void finish(ConnGenerator* gen, PyObject* in_flight) {
    gen->stage = Stage::finished;
    Owned conn = Owned::maybe(gen->conn);
    gen->conn = nullptr;
    if (!gen->owns_conn) return;
    const State& st = state(gen->module);
    if (in_flight != nullptr) {
        Handling handling(in_flight);
        call_method(conn.get(), st.n_close);
    } else {
        call_method(conn.get(), st.n_close);
    }
}

PyObject* generator_next(PyObject* self) {
    return entry([&]() -> Owned {
        ConnGenerator* gen = as_generator(self);
        switch (gen->stage) {
        case Stage::created: {
            gen->stage = Stage::finished;
            Owned conn = start(gen);
            gen->conn = Owned(conn).release();
            gen->stage = Stage::suspended;
            return conn;
        }
        case Stage::suspended:
            finish(gen, nullptr);
            return Owned();  // exhausted: StopIteration
        case Stage::finished:
            break;
        }
        return Owned();
    });
}

// The exception that `throw(typ[, val[, tb]])` raises in the generator.
Owned thrown_exception(PyObject* type, PyObject* value, PyObject* tb) {
    if (tb != nullptr && tb != Py_None && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        raise_current();
    }
    if (PyExceptionInstance_Check(type)) {
        if (value != nullptr && value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            raise_current();
        }
        value = type;
        type = reinterpret_cast<PyObject*>(Py_TYPE(type));
    } else if (PyExceptionClass_Check(type)) {
        if (value != nullptr && PyExceptionInstance_Check(value) && isinstance(value, type))
            type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        raise_current();
    }
    PyErr_Restore(Py_NewRef(type), Py_XNewRef(value == Py_None ? nullptr : value),
                  Py_XNewRef(tb == Py_None ? nullptr : tb));
    return take_error();
}

PyObject* generator_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return entry([&]() -> Owned {
        if (nargs < 1 || nargs > 3) {
            PyErr_Format(PyExc_TypeError, "throw expected 1 to 3 arguments, got %zd", nargs);
            raise_current();
        }
        Owned exc = thrown_exception(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
        ConnGenerator* gen = as_generator(self);
        Stage stage = gen->stage;
        gen->stage = Stage::finished;
        if (stage == Stage::suspended) finish(gen, exc);
        raise_again(std::move(exc));
    });
}

PyObject* generator_close(PyObject* self, PyObject*) {
    return entry([&] {
        ConnGenerator* gen = as_generator(self);
        if (gen->stage == Stage::suspended) finish(gen, nullptr);
        gen->stage = Stage::finished;
        return none();
    });
}

// A generator dropped while suspended at the yield is closed first.
void generator_finalize(PyObject* self) {
    ConnGenerator* gen = as_generator(self);
    if (gen->stage != Stage::suspended) return;
    // the module's state is gone when the interpreter clears it on the way out
    if (gen->module == nullptr || state(gen->module).n_close == nullptr) return;
    SavedError saved;
    try {
        finish(gen, nullptr);
    } catch (...) {
        detail::translate_cpp_exception();
        PyErr_WriteUnraisable(self);
    }
}

int generator_traverse(PyObject* self, visitproc visit, void* arg) {
    ConnGenerator* gen = as_generator(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(gen->module);
    Py_VISIT(gen->owner);
    Py_VISIT(gen->conn);
    return 0;
}

int generator_clear(PyObject* self) {
    ConnGenerator* gen = as_generator(self);
    Py_CLEAR(gen->module);
    Py_CLEAR(gen->owner);
    Py_CLEAR(gen->conn);
    gen->stage = Stage::finished;
    return 0;
}

void generator_dealloc(PyObject* self) {
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // brought back to life
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    generator_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMethodDef generator_methods[] = {
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(generator_throw)), METH_FASTCALL,
     "throw(value)\n\nLeave the yield by raising value there."},
    {"close", generator_close, METH_NOARGS, "close()\n\nLeave the yield normally."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot generator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(generator_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(generator_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(generator_clear)},
    {Py_tp_finalize, reinterpret_cast<void*>(generator_finalize)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(generator_next)},
    {Py_tp_methods, generator_methods},
    {0, nullptr},
};

// The generator function: `conn(self)` makes a generator, not yet started.
PyObject* conn_generator_function(PyObject* module, PyObject* owner) {
    return entry([&] {
        const State& st = state(module);
        auto* type = reinterpret_cast<PyTypeObject*>(st.generator_type);
        Owned self(type->tp_alloc(type, 0));
        ConnGenerator* gen = as_generator(self);
        gen->module = Py_NewRef(module);
        gen->owner = Py_NewRef(owner);
        gen->conn = nullptr;
        gen->stage = Stage::created;
        gen->owns_conn = false;
        return self;
    });
}

}  // namespace

PyType_Spec generator_spec = {
    "murvel.framesql.conn_generator",
    sizeof(ConnGenerator),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    generator_slots,
};

PyMethodDef conn_function = {"conn", conn_generator_function, METH_O, nullptr};

}  // namespace murvel::framesql
