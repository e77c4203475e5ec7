#include "module.hpp"

#include <cstdarg>
#include <string_view>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_READONLY READONLY
#endif

namespace murvel {

namespace {
Owned builtin(PyObject* builtins, const char* name) {
    return Owned(PyObject_GetAttrString(builtins, name));
}
}  // namespace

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
}

void import_from(PyObject* module, const char* from, const char* name, const char* as) {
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

void import_caller_helper(PyObject* module) {
    // from .utils import get_outer_frame_variables
    PyObject* globals = check(PyModule_GetDict(module));  // borrowed
    Owned name(PyUnicode_FromString("utils"));
    Owned fromlist(Py_BuildValue("(s)", "get_outer_frame_variables"));
    Owned utils(PyImport_ImportModuleLevelObject(name, globals, nullptr, fromlist, 1));
    Owned helper(PyObject_GetAttrString(utils, "get_outer_frame_variables"));
    check(PyModule_AddObjectRef(module, "get_outer_frame_variables", helper));
}

void assert_suffix(const Core& core, PyObject* path, PyObject* suffix, const char* message) {
    Owned ends = call_method(path, core.n_endswith, suffix);
    if (!truth(ends)) {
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
    if (o->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    Py_CLEAR(o->dict);
    tp->tp_free(self);
    Py_DECREF(tp);
}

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
void order_namespace(PyTypeObject* type, const PyType_Spec* spec) {
    PyObject* dict = type->tp_dict;
    Owned order(PyList_New(0));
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
        Owned value = Owned::borrowing(check(PyDict_GetItemWithError(dict, key)));
        check(PyDict_DelItem(dict, key));
        check(PyDict_SetItem(dict, key, value));
    }
    PyType_Modified(type);
}
}  // namespace

Owned new_plain_class(PyObject* module, PyType_Spec* spec) {
    return Owned(PyType_FromModuleAndSpec(module, spec, nullptr));
}

void finish_plain_class(PyObject* module, PyObject* type, const PyType_Spec* spec) {
    order_namespace(reinterpret_cast<PyTypeObject*>(type), spec);
    check(PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type)));
}

void parse_args(PyObject* args, PyObject* kwargs, const char* format, const char* const* keywords, ...) {
    va_list va;
    va_start(va, keywords);
    int ok = PyArg_VaParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), va);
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
    Owned result(PyRun_String(source, Py_file_input, globals, globals));
}

}  // namespace murvel
