/*
 * Sets up a module's shared state, imports and classes at load, and serves its functions
 * afterwards with environments, paths and argument parsing. bind_core() has to run before
 * finish_plain_class(), which takes the method type from the state. A class is created from its
 * spec, gets its methods replaced by MethodObject descriptors, has its namespace reordered and is
 * then bound in the module. The slot functions report an error by returning null to the
 * interpreter, while the helpers throw once the Python error is set.
 */
#include "module.hpp"

#include <cstdarg>
#include <string_view>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
// Before 3.12 these member constants exist only in structmember.h, without the Py_ prefix.
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_READONLY READONLY
#endif

namespace murvel {

namespace {

// ---------------------------------------------------------------------------
// The methods of murvel's classes. A method descriptor of the C API refuses
// to bind to anything but an instance, and `inspect.signature(cls)` binds
// `cls.__init__` to the class itself on newer interpreters, so the classes
// hold this descriptor instead: it binds to whatever it is given (a builtin
// method with that `__self__`), checks the instance only when called
// unbound, and carries the docstring and text signature of its PyMethodDef.
struct MethodObject {
    PyObject_HEAD
    PyMethodDef* def;
    // A strong reference that closes a cycle, from the class dict to the descriptor and back to
    // the class, so the type must support garbage collection. `def` is a bare pointer into the
    // class's method table, which must outlive the descriptor.
    PyObject* owner;  // the class that defines the method
};

MethodObject* as_method(PyObject* self) { return reinterpret_cast<MethodObject*>(self); }

// Access through the class gives the descriptor itself, whose call then goes to method_call().
// Access through an instance, or an explicit bind to a class, gives a builtin method that calls
// `def` directly.
PyObject* method_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyCFunction_NewEx(as_method(self)->def, obj, nullptr);
}

PyObject* method_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    MethodObject* m = as_method(self);
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    auto* owner = reinterpret_cast<PyTypeObject*>(m->owner);
    if (n < 1) {
        PyErr_Format(PyExc_TypeError, "unbound method %s.%s() needs an argument", owner->tp_name, m->def->ml_name);
        return nullptr;
    }
    // The C function treats its first argument as an instance of the owner, so another type must
    // be stopped here. Instances of subclasses pass.
    if (!PyObject_TypeCheck(PyTuple_GET_ITEM(args, 0), owner)) {
        PyErr_Format(PyExc_TypeError, "descriptor '%s' for '%s' objects doesn't apply to a '%s' object",
                     m->def->ml_name, owner->tp_name, Py_TYPE(PyTuple_GET_ITEM(args, 0))->tp_name);
        return nullptr;
    }
    // The instance is split off: a call with (obj, 1) runs the function with self = obj and args =
    // (1,).
    PyObject* rest = PyTuple_GetSlice(args, 1, n);
    if (rest == nullptr) return nullptr;
    // The function is called with three arguments whatever ml_flags says, so an entry called this
    // way must be METH_VARARGS | METH_KEYWORDS. The step through void (*)() undoes the cast made
    // by as_cfunction().
    auto fn = reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)()>(m->def->ml_meth));
    PyObject* result = fn(PyTuple_GET_ITEM(args, 0), rest, kwargs);
    Py_DECREF(rest);
    return result;
}

// The doc of a PyMethodDef is "name(signature)\n--\n\ndocstring".
constexpr std::string_view signature_end = "\n--\n\n";

// Without the marker the whole text counts as docstring; a missing or empty one gives None. For
// "f($self, x)\n--\n\nText" the marker is at 11 and 5 characters long, so 16 characters are
// dropped and "Text" is left.
PyObject* method_doc(PyObject* self, void*) {
    const char* doc = as_method(self)->def->ml_doc;
    std::string_view text = doc ? doc : "";
    auto end = text.find(signature_end);
    if (end != std::string_view::npos) text.remove_prefix(end + signature_end.size());
    if (text.empty()) Py_RETURN_NONE;
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* method_text_signature(PyObject* self, void*) {
    const char* doc = as_method(self)->def->ml_doc;
    std::string_view text = doc ? doc : "";
    auto end = text.find(signature_end);
    auto open = text.find('(');
    // A parenthesis found after the marker belongs to the docstring and is no signature. In
    // "f($self, x)\n--\n\nText", open is 1 and end is 11, which gives the 10 characters "($self,
    // x)".
    if (end == std::string_view::npos || open == std::string_view::npos || open > end) Py_RETURN_NONE;
    return PyUnicode_FromStringAndSize(text.data() + open, static_cast<Py_ssize_t>(end - open));
}

PyObject* method_name(PyObject* self, void*) { return PyUnicode_FromString(as_method(self)->def->ml_name); }

PyObject* method_qualname(PyObject* self, void*) {
    PyObject* owner = PyObject_GetAttrString(as_method(self)->owner, "__qualname__");
    if (owner == nullptr) return nullptr;
    PyObject* q = PyUnicode_FromFormat("%U.%s", owner, as_method(self)->def->ml_name);
    Py_DECREF(owner);
    return q;
}

PyObject* method_objclass(PyObject* self, void*) { return Py_NewRef(as_method(self)->owner); }

PyObject* method_repr(PyObject* self) {
    return PyUnicode_FromFormat("<method '%s' of '%s' objects>", as_method(self)->def->ml_name,
                                reinterpret_cast<PyTypeObject*>(as_method(self)->owner)->tp_name);
}

int method_traverse(PyObject* self, visitproc visit, void* arg) {
    // Each instance of a heap type owns a reference to its type, so the collector has to see that
    // one too.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_method(self)->owner);
    return 0;
}

int method_clear(PyObject* self) {
    Py_CLEAR(as_method(self)->owner);
    return 0;
}

void method_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    // Untracked first, so that a collection started by the releases below cannot visit a
    // half-cleared object. The type is released last, since tp_free is read from it.
    PyObject_GC_UnTrack(self);
    method_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyGetSetDef method_getset[] = {
    {"__doc__", method_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", method_text_signature, nullptr, nullptr, nullptr},
    {"__name__", method_name, nullptr, nullptr, nullptr},
    {"__qualname__", method_qualname, nullptr, nullptr, nullptr},
    {"__objclass__", method_objclass, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot method_slots[] = {
    {Py_tp_descr_get, reinterpret_cast<void*>(method_get)},
    {Py_tp_call, reinterpret_cast<void*>(method_call)},
    {Py_tp_repr, reinterpret_cast<void*>(method_repr)},
    {Py_tp_getset, method_getset},
    {Py_tp_traverse, reinterpret_cast<void*>(method_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(method_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(method_dealloc)},
    {0, nullptr},
};

// Instantiation from Python is disallowed because `def` and `owner` would be unset;
// order_namespace() allocates the objects directly and fills both.
PyType_Spec method_spec = {"murvel.method", sizeof(MethodObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                               Py_TPFLAGS_IMMUTABLETYPE,
                           method_slots};

Owned builtin(PyObject* builtins, const char* name) {
    return Owned(PyObject_GetAttrString(builtins, name));
}
}  // namespace

// Each field is stored through keep(), which releases what the field held before. An error on the
// way leaves the remaining fields as they were.
void bind_core(Core& c) {
    Owned builtins(PyImport_ImportModule("builtins"));
    keep(c.eval, builtin(builtins, "eval"));
    keep(c.str, builtin(builtins, "str"));
    keep(c.isinstance, builtin(builtins, "isinstance"));
    keep(c.value_error, builtin(builtins, "ValueError"));
    keep(c.assertion_error, builtin(builtins, "AssertionError"));
    keep(c.debug, builtin(builtins, "__debug__"));

    keep(c.n_re, Owned(intern("re")));
    keep(c.n_findall, Owned(intern("findall")));
    keep(c.n_sub, Owned(intern("sub")));
    keep(c.n_replace, Owned(intern("replace")));
    keep(c.n_pattern, Owned(intern("pattern")));
    keep(c.n_recurse, Owned(intern("recurse")));
    keep(c.n_endswith, Owned(intern("endswith")));
    keep(c.n_get_outer_frame_variables, Owned(intern("get_outer_frame_variables")));
    keep(c.n_enter, Owned(intern("__enter__")));
    keep(c.n_exit, Owned(intern("__exit__")));

    keep(c.single_literal, str("{}"));
    keep(c.double_literal, str("{{}}"));
    keep(c.single_search, str("\\{([^{}]+?)\\}"));
    keep(c.double_search, str("\\{\\{([^{}]+?)\\}\\}"));
    keep(c.group_search, str("\\([^()]+?\\)"));
    keep(c.percent_s, str("%s"));
    keep(c.backslash, str("\\"));
    keep(c.empty, str(""));
    keep(c.bad_pattern_msg, str("pattern must be '{}' or '{{}}'"));
    keep(c.method_type, Owned(PyType_FromSpec(&method_spec)));
    keep(c.code_cache, Owned(PyDict_New()));
    // Starts as a pair of None, so the field already holds a tuple before the first expression is
    // compiled.
    keep(c.last_code, Owned(Py_BuildValue("(OO)", Py_None, Py_None)));
}

void import_from(PyObject* module, const char* from, const char* name, const char* as) {
    // With a non-empty fromlist the import returns the module named by `from` itself; for a dotted
    // name it would otherwise return the top-level package.
    Owned fromlist(Py_BuildValue("(s)", name));
    Owned mod(PyImport_ImportModuleLevel(from, nullptr, nullptr, fromlist, 0));
    Owned value(PyObject_GetAttrString(mod, name));
    check(PyModule_AddObjectRef(module, as ? as : name, value));
}

void import_module(PyObject* module, const char* name, const char* as) {
    Owned mod(PyImport_ImportModule(name));
    if (as == nullptr) {
        // `import a.b` binds `a`; every name we import this way is top-level.
        check(PyModule_AddObjectRef(module, name, mod));
    } else {
        check(PyModule_AddObjectRef(module, as, mod));
    }
}

// Level 1 makes the import relative, and the package is worked out from the module's own globals,
// so these must already carry the import attributes.
void import_caller_helper(PyObject* module) {
    // from .utils import get_outer_frame_variables
    PyObject* globals = check(PyModule_GetDict(module));  // borrowed
    Owned name(PyUnicode_FromString("utils"));
    Owned fromlist(Py_BuildValue("(s)", "get_outer_frame_variables"));
    Owned utils(PyImport_ImportModuleLevelObject(name, globals, nullptr, fromlist, 1));
    Owned helper(PyObject_GetAttrString(utils, "get_outer_frame_variables"));
    check(PyModule_AddObjectRef(module, "get_outer_frame_variables", helper));
}

Owned fill_environment(PyObject* module, const Core& core, PyObject* env) {
    Owned given = call_environment(module, core, env);
    // Dict subclasses pass here as well and are used in place. The import and the Mapping test
    // below cost something only for other objects.
    if (PyDict_Check(given.get())) return given;
    Owned abc(PyImport_ImportModule("collections.abc"));
    Owned mapping = getattr(abc, Owned(PyUnicode_FromString("Mapping")));
    if (!isinstance(given, mapping)) return given;
    Owned copy(PyDict_New());
    // For a mapping that is no dict, the merge reads keys() and then each item, so an error raised
    // by the mapping's own code ends the call.
    check(PyDict_Merge(copy, given, 1));
    return copy;
}

Owned fspath_of(PyObject* path) {
    if (PyUnicode_Check(path) || PyBytes_Check(path)) return Owned::borrowing(path);
    // Looked up on the type, as the interpreter does for special methods, so an `__fspath__` set
    // on the instance alone does not count.
    Owned method = Owned::maybe(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(path)), "__fspath__"));
    if (!method) {
        // Only a missing attribute means "not a path"; any other error from the lookup is passed
        // on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
        PyErr_Clear();
        return Owned::borrowing(path);
    }
    return Owned(PyOS_FSPath(path));
}

namespace {
// Only `text` is folded, so `suffix` must already be lower case. For "Report.XLSX" and ".xlsx", n
// is 11 and k is 5: the comparison starts at index 6, and "X" becomes "x" before it is compared.
// Letters outside ASCII must match exactly, and an empty suffix matches any text.
bool ends_without_case(PyObject* text, PyObject* suffix) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text), k = PyUnicode_GET_LENGTH(suffix);
    if (n < k) return false;
    for (Py_ssize_t i = 0; i < k; ++i) {
        Py_UCS4 a = PyUnicode_READ_CHAR(text, n - k + i);
        if (a >= 'A' && a <= 'Z') a += 'a' - 'A';
        if (a != PyUnicode_READ_CHAR(suffix, i)) return false;
    }
    return true;
}
}  // namespace

// The check does not look at core.debug itself; a caller that wants `assert` semantics tests
// assertions_on() first.
void assert_suffix(const Core& core, PyObject* path, PyObject* suffix, const char* message) {
    const bool ends = PyUnicode_Check(path) ? ends_without_case(path, suffix)
                                            : truth(call_method(path, core.n_endswith, suffix));
    if (!ends) {
        PyErr_SetString(core.assertion_error, message);
        raise_current();
    }
}

// ---------------------------------------------------------------------------

PyMemberDef plain_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(PlainObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(PlainObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

namespace {
// Gives the head of the object's weak reference list, or None when there is none, as `__weakref__`
// does on a class written in Python.
PyObject* get_weakref(PyObject* self, void*) {
    PyObject* head = reinterpret_cast<PlainObject*>(self)->weakrefs;
    return Py_NewRef(head != nullptr ? head : Py_None);
}
}  // namespace

PyGetSetDef plain_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__weakref__", get_weakref, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void plain_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    auto* o = reinterpret_cast<PlainObject*>(self);
    // Weak references are cleared while the object is still whole, because their callbacks can run
    // arbitrary Python code.
    if (o->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    Py_CLEAR(o->dict);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// The weak reference list is not visited, since the object does not own the references in it.
int plain_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<PlainObject*>(self)->dict);
    return 0;
}

int plain_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<PlainObject*>(self)->dict);
    return 0;
}

namespace {
// Lay the class namespace out as the class statement would: `__module__`,
// the methods in the order they are defined, then `__dict__`, `__weakref__`
// and `__doc__`.
void order_namespace(PyObject* method_type, PyTypeObject* type, const PyType_Spec* spec) {
    // The dict is changed directly, past the type's attribute setter, so the type's cached lookups
    // stay stale until PyType_Modified() at the end.
    PyObject* dict = type->tp_dict;
    for (const PyType_Slot* slot = spec->slots; slot->slot != 0; ++slot) {
        if (slot->slot != Py_tp_methods) continue;
        for (auto* def = static_cast<PyMethodDef*>(slot->pfunc); def->ml_name != nullptr; ++def) {
            auto* m = PyObject_GC_New(MethodObject, reinterpret_cast<PyTypeObject*>(method_type));
            if (m == nullptr) raise_current();
            m->def = def;
            m->owner = Py_NewRef(reinterpret_cast<PyObject*>(type));
            // Tracked only after both fields are set, because the allocation leaves them
            // uninitialized and a collection would traverse them.
            PyObject_GC_Track(m);
            Owned method(reinterpret_cast<PyObject*>(m));
            // Replaces the method descriptor that type creation put under the same name.
            check(PyDict_SetItemString(dict, def->ml_name, method));
        }
    }
    Owned order(PyList_New(0));
    // Skips names the class lacks and names already listed, so each key is listed once and is
    // certain to be found when the dict is rebuilt.
    auto add = [&](const char* name) {
        Owned key = str(name);
        if (check(PyDict_Contains(dict, key)) && !check(PySequence_Contains(order, key)))
            check(PyList_Append(order, key));
    };
    add("__module__");
    for (const PyType_Slot* slot = spec->slots; slot->slot != 0; ++slot) {
        if (slot->slot != Py_tp_methods) continue;
        for (auto* def = static_cast<const PyMethodDef*>(slot->pfunc); def->ml_name != nullptr; ++def) add(def->ml_name);
    }
    // Picks up what is left, such as attributes added by `define`, in their present order. The
    // three names held back here go to the end.
    Owned keys(PyDict_Keys(dict));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        PyObject* key = PyList_GET_ITEM(keys.get(), i);
        const char* name = PyUnicode_AsUTF8(key);
        if (name == nullptr) raise_current();
        std::string_view n(name);
        if (n != "__dict__" && n != "__weakref__" && n != "__doc__") add(name);
    }
    add("__dict__");
    add("__weakref__");
    add("__doc__");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(order.get()); ++i) {
        PyObject* key = PyList_GET_ITEM(order.get(), i);
        // A dict keeps insertion order, so deleting and reinserting a key moves it to the end;
        // doing this for the whole list leaves the dict in that order. With keys b, __doc__,
        // __module__ the result is __module__, b, __doc__. The value is held meanwhile, as the
        // dict may have the last reference.
        Owned value = Owned::borrowing(check(PyDict_GetItemWithError(dict, key)));
        check(PyDict_DelItem(dict, key));
        check(PyDict_SetItem(dict, key, value));
    }
    PyType_Modified(type);
}
}  // namespace

// Tying the class to its module is what lets module_of() find the module again from an instance.
Owned new_plain_class(PyObject* module, PyType_Spec* spec) {
    return Owned(PyType_FromModuleAndSpec(module, spec, nullptr));
}

// Runs after `define`, so that attributes added there are ordered too, and binds the class only
// once its namespace is complete. The cast relies on Core being the first member of the module
// state.
void finish_plain_class(PyObject* module, PyObject* type, const PyType_Spec* spec) {
    const Core& core = *static_cast<Core*>(PyModule_GetState(module));
    order_namespace(core.method_type, reinterpret_cast<PyTypeObject*>(type), spec);
    check(PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type)));
}

// An omitted optional parameter leaves its variable untouched, so the caller must set defaults
// beforehand. Objects parsed with "O" are borrowed from the arguments.
void parse_args(PyObject* args, PyObject* kwargs, const char* format, const char* const* keywords, ...) {
    va_list va;
    va_start(va, keywords);
    int ok = PyArg_VaParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), va);
    // Has to come before raise_current(), which leaves the function by throwing.
    va_end(va);
    if (!ok) raise_current();
}

}  // namespace murvel

namespace murvel {

void run_if_main(PyObject* module, const char* source) {
    const char* name = PyModule_GetName(module);
    if (name == nullptr) raise_current();
    if (std::string_view(name) != "__main__") return;
    PyObject* globals = check(PyModule_GetDict(module));  // borrowed
    // One dict serves as globals and locals, so names the source binds become attributes of the
    // module and its functions can see them.
    Owned result(PyRun_String(source, Py_file_input, globals, globals));
}

}  // namespace murvel
