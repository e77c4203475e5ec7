#include "placeholder.hpp"

#include <cstring>

namespace murvel::placeholder {

Owned search_expression(const Ctx& ctx, PyObject* pattern_literal) {
    const Core& c = *ctx.core;
    if (check(PyObject_RichCompareBool(pattern_literal, c.single_literal, Py_EQ)))
        return Owned::borrowing(c.single_search);
    if (check(PyObject_RichCompareBool(pattern_literal, c.double_literal, Py_EQ)))
        return Owned::borrowing(c.double_search);
    PyErr_SetObject(c.value_error, c.bad_pattern_msg);
    raise_current();
}

void set_pattern(const Ctx& ctx, PyObject* self, PyObject* pattern_literal) {
    if (pattern_literal == nullptr) pattern_literal = ctx.core->single_literal;
    setattr(self, ctx.core->n_pattern, search_expression(ctx, pattern_literal));
}

Owned find(const Ctx& ctx, PyObject* pattern, PyObject* text) {
    Owned re = late(ctx.module, ctx.core->n_re);
    return call_method(re, ctx.core->n_findall, pattern, text);
}

namespace {
// re.sub(r"\([^()]+?\)", replacement, pattern).replace("\\", "")
Owned strip_groups(const Ctx& ctx, PyObject* pattern, PyObject* replacement) {
    const Core& c = *ctx.core;
    Owned re = late(ctx.module, c.n_re);
    Owned form = call_method(re, c.n_sub, c.group_search, replacement, pattern);
    return call_method(form, c.n_replace, c.backslash, c.empty);
}
}  // namespace

Owned literal(const Ctx& ctx, PyObject* pattern, PyObject* expr) {
    Owned form = strip_groups(ctx, pattern, ctx.core->percent_s);
    return Owned(PyNumber_Remainder(form, expr));
}

namespace {
bool ends_the_call(PyObject* exc, int depth) {
    if (PyErr_GivenExceptionMatches(exc, PyExc_KeyboardInterrupt) ||
        PyErr_GivenExceptionMatches(exc, PyExc_SystemExit) || PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit))
        return true;
#if PY_VERSION_HEX >= 0x030B0000
    // A group's members are read from the group itself (a tuple that cannot
    // change), not through an attribute a subclass could replace.
    if (depth < 64 && PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(PyExc_BaseExceptionGroup))) {
        PyObject* members = reinterpret_cast<PyBaseExceptionGroupObject*>(exc)->excs;
        if (members != nullptr && PyTuple_Check(members)) {
            Owned held = Owned::borrowing(members);
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(members); ++i)
                if (ends_the_call(PyTuple_GET_ITEM(members, i), depth + 1)) return true;
        }
    }
#else
    (void)depth;
#endif
    return false;
}
}  // namespace

bool ends_the_call() noexcept {
    PyObject* type = PyErr_Occurred();  // borrowed
    if (type == nullptr) return false;
    if (PyErr_GivenExceptionMatches(type, PyExc_KeyboardInterrupt) ||
        PyErr_GivenExceptionMatches(type, PyExc_SystemExit) || PyErr_GivenExceptionMatches(type, PyExc_GeneratorExit))
        return true;
#if PY_VERSION_HEX >= 0x030C0000
    if (!PyErr_GivenExceptionMatches(type, PyExc_BaseExceptionGroup)) return false;
    PyObject* exc = PyErr_GetRaisedException();  // looked at, then put back unchanged
    const bool ends = ends_the_call(exc, 0);
    PyErr_SetRaisedException(exc);
    return ends;
#elif PY_VERSION_HEX >= 0x030B0000
    if (!PyErr_GivenExceptionMatches(type, PyExc_BaseExceptionGroup)) return false;
    PyObject *t, *exc, *tb;
    PyErr_Fetch(&t, &exc, &tb);
    PyErr_NormalizeException(&t, &exc, &tb);
    const bool ends = exc != nullptr && ends_the_call(exc, 0);
    PyErr_Restore(t, exc, tb);
    return ends;
#else
    return false;
#endif
}

Owned neutral(const Ctx& ctx, PyObject* pattern) {
    return strip_groups(ctx, pattern, ctx.core->empty);
}

namespace {

// A few dozen expressions are kept, across calls: a template filled again
// and again (a batch of letters) compiles its expressions once. Past that,
// an expression is compiled at each evaluation, as eval does, so that a
// text of many thousand placeholders holds no more than eval would; only
// the last one is kept, for the evaluation that follows at once (a
// document's placeholder is evaluated twice in a row).
constexpr Py_ssize_t kept_codes = 64;

// The code eval would run for `expr` under compiler flags `cf`, or nothing
// when it does not compile (eval then raises the error itself).
Owned compiled(const Core& c, PyObject* key, PyObject* expr, PyCompilerFlags* cf) {
    PyObject* hit = PyDict_GetItemWithError(c.code_cache, key);
    if (hit != nullptr) return Owned::borrowing(hit);
    if (PyErr_Occurred()) raise_current();
    // The pair is a list that code run by an evaluation can reach through the
    // garbage collector and empty: read it only while it holds two items.
    PyObject* last_key = PyList_GET_SIZE(c.last_code) == 2 ? PyList_GET_ITEM(c.last_code, 0) : nullptr;
    if (last_key != nullptr && Py_TYPE(last_key) == Py_TYPE(key)) {
        Owned held = Owned::borrowing(last_key);  // the comparison runs no code of the caller's, but holds it anyway
        const int same = PyObject_RichCompareBool(held, key, Py_EQ);
        if (same < 0) raise_current();
        if (same && PyList_GET_SIZE(c.last_code) == 2) return Owned::borrowing(PyList_GET_ITEM(c.last_code, 1));
    }
    Py_ssize_t size = 0;
    const char* source = PyUnicode_AsUTF8AndSize(expr, &size);
    if (source == nullptr || std::strlen(source) != static_cast<std::size_t>(size)) {
        PyErr_Clear();
        return Owned();
    }
    // as eval does: leading spaces and tabs are no indentation
    while (*source == ' ' || *source == '\t') ++source;
    Owned code = Owned::maybe(Py_CompileStringExFlags(source, "<string>", Py_eval_input, cf, -1));
    if (!code) {
        if (placeholder::ends_the_call()) raise_current();
        PyErr_Clear();
        return Owned();
    }
    if (PyDict_GET_SIZE(c.code_cache) < kept_codes) {
        check(PyDict_SetItem(c.code_cache, key, code));
    } else {
        Owned pair(PyList_New(2));
        PyList_SET_ITEM(pair.get(), 0, Owned::borrowing(key).release());
        PyList_SET_ITEM(pair.get(), 1, Owned::borrowing(code).release());
        check(PyList_SetSlice(c.last_code, 0, PY_SSIZE_T_MAX, pair));  // whatever the list holds now
    }
    return code;
}

}  // namespace

Owned evaluate(const Ctx& ctx, PyObject* expr, PyObject* env) {
    const Core& c = *ctx.core;
    if (PyUnicode_CheckExact(expr)) {
        // the flags eval compiles with: the source is UTF-8, and the future
        // features of the code that called
        PyCompilerFlags cf;
        cf.cf_flags = PyCF_SOURCE_IS_UTF8;
        cf.cf_feature_version = PY_MINOR_VERSION;
        PyEval_MergeCompilerFlags(&cf);
        Owned key = cf.cf_flags == PyCF_SOURCE_IS_UTF8 ? Owned::borrowing(expr)
                                                       : Owned(Py_BuildValue("(iO)", cf.cf_flags, expr));
        Owned code = compiled(c, key, expr, &cf);
        if (code) return call(c.eval, code.get(), env);
    }
    return call(c.eval, expr, env);
}

}  // namespace murvel::placeholder
