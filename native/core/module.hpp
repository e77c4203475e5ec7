// Module plumbing shared by the four native modules: the state each module
// keeps (built-ins bound once at load, interned names), the late lookup of
// module-level names at each use, imports at load, and plain classes that
// behave like classes written in Python.
#pragma once

#include "ref.hpp"

#include <cstddef>
#include <type_traits>

namespace murvel {

// What every module binds at load. Only `PyObject*` fields: the module state
// is walked as an array of references by traverse and clear.
struct Core {
    // built-ins, bound once when the module loads
    PyObject* eval;
    PyObject* str;
    PyObject* isinstance;
    PyObject* value_error;
    PyObject* assertion_error;
    PyObject* debug;  // the interpreter's __debug__: are assertion checks on?
    // interned names, looked up through the module or an object at each use
    PyObject* n_re;
    PyObject* n_findall;
    PyObject* n_sub;
    PyObject* n_replace;
    PyObject* n_pattern;
    PyObject* n_recurse;
    PyObject* n_endswith;
    PyObject* n_get_outer_frame_variables;
    PyObject* n_enter;  // __enter__
    PyObject* n_exit;   // __exit__
    // constant texts of the placeholder rules
    PyObject* single_literal;   // {}
    PyObject* double_literal;   // {{}}
    PyObject* single_search;    // \{([^{}]+?)\}
    PyObject* double_search;    // \{\{([^{}]+?)\}\}
    PyObject* group_search;     // \([^()]+?\)
    PyObject* percent_s;        // %s
    PyObject* backslash;        // \ .
    PyObject* empty;            // the empty string
    PyObject* bad_pattern_msg;  // pattern must be '{}' or '{{}}'
    // the type of the methods of murvel's classes (see finish_plain_class)
    PyObject* method_type;
    // expression strings compiled for evaluation (see placeholder::evaluate)
    PyObject* code_cache;
    // (key, code) of the last expression compiled past the kept ones: a
    // tuple, replaced whole, so that code run by an evaluation (which can
    // reach it through the garbage collector) cannot empty it under us
    mutable PyObject* last_code;
};

// A module state is a struct of `PyObject*` fields whose first member is a
// `Core` named `core`.
template <class State>
constexpr void check_state_layout() {
    static_assert(std::is_standard_layout_v<State>);
    static_assert(offsetof(State, core) == 0);
    static_assert(sizeof(State) % sizeof(PyObject*) == 0);
}

template <class State>
PyObject** state_refs(State* s) { return reinterpret_cast<PyObject**>(s); }
template <class State>
constexpr std::size_t state_count() { return sizeof(State) / sizeof(PyObject*); }

template <class State>
int state_traverse(PyObject* module, visitproc visit, void* arg) {
    auto* s = static_cast<State*>(PyModule_GetState(module));
    if (s == nullptr) return 0;
    PyObject** refs = state_refs(s);
    for (std::size_t i = 0; i < state_count<State>(); ++i) Py_VISIT(refs[i]);
    return 0;
}

template <class State>
int state_clear(PyObject* module) {
    auto* s = static_cast<State*>(PyModule_GetState(module));
    if (s == nullptr) return 0;
    PyObject** refs = state_refs(s);
    for (std::size_t i = 0; i < state_count<State>(); ++i) Py_CLEAR(refs[i]);
    return 0;
}

template <class State>
void state_free(void* module) { state_clear<State>(static_cast<PyObject*>(module)); }

// Store a new reference in a state field (steals `value`).
inline void keep(PyObject*& field, Owned value) {
    Py_XSETREF(field, value.release());
}
inline PyObject* intern(const char* s) { return check(PyUnicode_InternFromString(s)); }

// Fill the shared part of a module state. Called from the module's exec slot.
void bind_core(Core& core);

// Late binding: a module-level name looked up in the module's namespace now.
inline Owned late(PyObject* module, PyObject* name) { return getattr(module, name); }

// `from <module> import <name>` at load, binding the name in the module.
void import_from(PyObject* module, const char* from, const char* name, const char* as = nullptr);
// `import <module>` (or `import <module> as <as>`) at load.
void import_module(PyObject* module, const char* name, const char* as = nullptr);
// `from .utils import get_outer_frame_variables`: the package-relative import.
void import_caller_helper(PyObject* module);

// The environment of a call: `env` itself, or, when it is None, the caller's
// variables from the module's `get_outer_frame_variables` (looked up now).
inline Owned call_environment(PyObject* module, const Core& core, PyObject* env) {
    if (env != Py_None) return Owned::borrowing(env);
    return call(late(module, core.n_get_outer_frame_variables).get());
}

// The environment a filler evaluates in: `env` as call_environment gives it
// when it is a dict (used in place: what an evaluation binds stays there);
// any other collections.abc.Mapping copied into a new dict, whose changes
// are not written back; anything else as it is (each evaluation then fails
// as eval fails on it).
Owned fill_environment(PyObject* module, const Core& core, PyObject* env);

// A path argument as a filler takes it: a str or bytes as it is, any other
// os.PathLike through os.fspath (so a pathlib.Path behaves as its text
// does); an object of neither kind as it is.
Owned fspath_of(PyObject* path);

// Are the interpreter's assertion checks on (not running with -O)?
inline bool assertions_on(const Core& core) { return core.debug == Py_True; }

// Raise AssertionError(message) when `path` does not end with `suffix` (a
// lower-case ASCII text). A str is compared without regard to ASCII case;
// any other object is asked its own `path.endswith(suffix)`, and one without
// `endswith` fails with the interpreter's attribute error.
void assert_suffix(const Core& core, PyObject* path, PyObject* suffix, const char* message);

// The module that a method's class (or a subclass of it) was defined in.
inline PyObject* module_of(PyObject* self, PyModuleDef* def) {
    return check(PyType_GetModuleByDef(Py_TYPE(self), def));
}
template <class State>
State& state_of(PyObject* module) {
    return *static_cast<State*>(PyModule_GetState(module));
}

// ---------------------------------------------------------------------------
// Plain classes: base `object`, an instance __dict__ (so `vars(obj)` and
// attribute assignment work), weak references, subclassable, GC-tracked.
struct PlainObject {
    PyObject_HEAD
    PyObject* dict;
    PyObject* weakrefs;
};

// Slots and members every plain class gets; a class adds its own
// (`Py_tp_init`, `Py_tp_call`, `Py_tp_methods`, ...) before `plain_slots_end`.
extern PyMemberDef plain_members[];
extern PyGetSetDef plain_getset[];
void plain_dealloc(PyObject* self);
int plain_traverse(PyObject* self, visitproc visit, void* arg);
int plain_clear(PyObject* self);

// No `tp_new`: the class inherits object's, as a class written in Python
// does, and has no `__new__` of its own.
#define MURVEL_PLAIN_SLOTS                                              \
    {Py_tp_dealloc, reinterpret_cast<void*>(::murvel::plain_dealloc)},   \
    {Py_tp_traverse, reinterpret_cast<void*>(::murvel::plain_traverse)}, \
    {Py_tp_clear, reinterpret_cast<void*>(::murvel::plain_clear)},       \
    {Py_tp_members, ::murvel::plain_members},                            \
    {Py_tp_getset, ::murvel::plain_getset}

constexpr unsigned plain_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;

// Create a plain class from its spec, let `define` add class attributes,
// lay its namespace out as a class statement would, and bind it in the
// module. Returns the class, borrowed (the module keeps it).
Owned new_plain_class(PyObject* module, PyType_Spec* spec);
void finish_plain_class(PyObject* module, PyObject* type, const PyType_Spec* spec);
template <class Define>
PyObject* add_plain_class(PyObject* module, PyType_Spec* spec, Define&& define) {
    Owned type = new_plain_class(module, spec);
    define(type.get());
    finish_plain_class(module, type, spec);
    return type.get();
}
inline PyObject* add_plain_class(PyObject* module, PyType_Spec* spec) {
    return add_plain_class(module, spec, [](PyObject*) {});
}

// __init__ and __call__ of a plain class. `Init` and `Call` do the work; the
// wrappers below serve both the type's slots (the fast path) and the methods
// of the same name that carry the docstrings and signatures.
using InitFn = void (*)(PyObject* self, PyObject* args, PyObject* kwargs);
using CallFn = Owned (*)(PyObject* self, PyObject* args, PyObject* kwargs);

template <InitFn Init>
int init_slot(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return entry_int([&] { Init(self, args, kwargs); });
}
template <InitFn Init>
PyObject* init_method(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return entry([&] {
        Init(self, args, kwargs);
        return none();
    });
}
template <CallFn Call>
PyObject* call_method_of(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return entry([&] { return Call(self, args, kwargs); });
}
template <class F>
PyCFunction as_cfunction(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Method-table entries for __init__ and __call__ (METH_COEXIST: they replace
// the slot wrappers in the class dict, the slots stay for the fast path).
#define MURVEL_INIT_AND_CALL_METHODS(init, init_doc, call, call_doc)                                         \
    {"__init__", ::murvel::as_cfunction(::murvel::init_method<init>), METH_VARARGS | METH_KEYWORDS | METH_COEXIST, \
     init_doc},                                                                                              \
    {"__call__", ::murvel::as_cfunction(::murvel::call_method_of<call>),                                     \
     METH_VARARGS | METH_KEYWORDS | METH_COEXIST, call_doc}
#define MURVEL_INIT_AND_CALL_SLOTS(init, call)                                   \
    {Py_tp_init, reinterpret_cast<void*>(::murvel::init_slot<init>)},           \
    {Py_tp_call, reinterpret_cast<void*>(::murvel::call_method_of<call>)}

// Parse (args, kwargs) for a method that takes only "O" parameters, some of
// them optional, by position or keyword. Throws on a bad call.
void parse_args(PyObject* args, PyObject* kwargs, const char* format, const char* const* keywords, ...);

}  // namespace murvel

namespace murvel {

// When the module was loaded under the name "__main__" (`python -m`), run a
// demonstration written in Python with the module's namespace as globals, so
// that "the caller's variables" are the module's own.
void run_if_main(PyObject* module, const char* source);

}  // namespace murvel

namespace murvel {

// A module definition with multi-phase init and its state walked by the GC.
#if PY_VERSION_HEX >= 0x030C0000
#define MURVEL_MODULE_SLOTS(exec)                                   \
    {Py_mod_exec, reinterpret_cast<void*>(exec)},                   \
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED}, {0, nullptr}
#else
#define MURVEL_MODULE_SLOTS(exec) {Py_mod_exec, reinterpret_cast<void*>(exec)}, {0, nullptr}
#endif

template <class State>
PyModuleDef module_def(const char* name, PyModuleDef_Slot* slots) {
    check_state_layout<State>();
    return PyModuleDef{
        PyModuleDef_HEAD_INIT,
        name,
        nullptr,
        sizeof(State),
        nullptr,
        slots,
        state_traverse<State>,
        state_clear<State>,
        state_free<State>,
    };
}

}  // namespace murvel

// A module's init functions: its own, and the one used when it is loaded
// under the name "__main__" for `python -m murvel.<name>`.
#define MURVEL_MODULE_INIT(name, def)                                        \
    PyMODINIT_FUNC PyInit_##name(void) { return PyModuleDef_Init(&(def)); } \
    PyMODINIT_FUNC PyInit___main__(void) { return PyModuleDef_Init(&(def)); }
