// The placeholder rules, written once and used by the text, workbook and
// document fillers.
//
//   search:      re.findall(pattern, text)               -> expression strings
//   literal:     re.sub(r"\([^()]+?\)", "%s", pattern).replace("\\", "") % expr
//   evaluation:  eval(expr, env)                           (env is the globals)
//   text:        value if type(value) is str else str(value)
//   replacement: text.replace(literal, value_text)
//   guard:       any exception -> the expression is reported, work goes on;
//                an interrupt or an exit request ends the call instead
//
// `re` is looked up in the calling module's namespace at each use; `eval`
// and `str` are the built-ins the module bound when it loaded.
#pragma once

#include "failure_log.hpp"
#include "module.hpp"

namespace murvel::placeholder {

// Where a rule runs: the module whose namespace supplies `re`, and its core.
struct Ctx {
    PyObject* module;
    const Core* core;
};

// The search expression for a pattern literal: "{}" or "{{}}" by ordinary
// equality; anything else raises ValueError("pattern must be '{}' or '{{}}'").
Owned search_expression(const Ctx& ctx, PyObject* pattern_literal);

// A filler's constructor step: set `self.pattern` to the search expression
// of `pattern_literal` (NULL: the default "{}").
void set_pattern(const Ctx& ctx, PyObject* self, PyObject* pattern_literal);

// Search: the expression strings of all matches, left to right.
Owned find(const Ctx& ctx, PyObject* pattern, PyObject* text);

// Literal placeholder text for one expression string, derived from `pattern`.
Owned literal(const Ctx& ctx, PyObject* pattern, PyObject* expr);

// The delimiters with nothing between them ("{}" for the single-brace
// search expression): `pattern` with its groups and backslashes removed.
Owned neutral(const Ctx& ctx, PyObject* pattern);

// Evaluation of an expression string with `env` as the global namespace:
// eval(expr, env). An expression string is compiled as eval would compile
// it (with the calling code's compiler flags; the module keeps the code of a
// few dozen) and the code handed to eval; what does not compile goes to eval
// as it stands, so that eval raises its own error.
Owned evaluate(const Ctx& ctx, PyObject* expr, PyObject* env);

// Text of a value: an exact str unchanged, anything else through str().
inline Owned text_of(const Ctx& ctx, PyObject* value) {
    if (PyUnicode_CheckExact(value)) return Owned::borrowing(value);
    return call(ctx.core->str, value);
}

// A value's text bound for an XML file (a workbook or a document): raise
// ValueError naming the first character that XML cannot hold -- a C0
// control other than tab, line feed and carriage return, a lone surrogate,
// U+FFFE or U+FFFF -- before anything is written, so that the placeholder
// fails and its place keeps what it held. Anything but a str passes.
void refuse_unholdable(PyObject* text);

// The module murvel.values when `value` is one of its value types (a
// picture, a link, rich text), else null. Its types exist only once it is
// imported, so a value of them can only come then: the module is asked for,
// never imported here.
Owned value_types_of(PyObject* value);

// Is the exception now set one that ends the whole call rather than one
// placeholder: the user's interrupt (KeyboardInterrupt), a request to leave
// (SystemExit), a generator being closed (GeneratorExit), or an exception
// group that carries one of them? Runs no code of the caller's.
bool ends_the_call() noexcept;

// Run one placeholder's fill inside its guard. Returns false when the fill
// raised: the exception, whatever its type, is discarded -- except one that
// ends the call (see ends_the_call), which propagates unchanged.
template <class F>
bool guarded(F&& fill) {
    try {
        fill();
        return true;
    } catch (...) {
        detail::translate_cpp_exception();
        if (ends_the_call()) raise_current();
        if (Fill* fill = Fill::current())
            fill->keep_failure();  // for the log line of the report that follows
        else
            PyErr_Clear();
        return false;
    }
}

// Append an expression string to the unresolved list, and log it with its
// place and reason (see failure_log.hpp).
inline void report(PyObject* except_placeholders, PyObject* expr) {
    check(PyList_Append(except_placeholders, expr));
    if (Fill* fill = Fill::current()) fill->log(expr);
}

// Iterate over the items of an iterable (a search result, normally a list).
template <class F>
void for_each(PyObject* iterable, F&& body) {
    Owned it(PyObject_GetIter(iterable));
    while (PyObject* raw = PyIter_Next(it)) {
        Owned item(raw);
        body(item.get());
    }
    if (PyErr_Occurred()) raise_current();
}

}  // namespace murvel::placeholder
