#include "placeholder.hpp"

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

Owned neutral(const Ctx& ctx, PyObject* pattern) {
    return strip_groups(ctx, pattern, ctx.core->empty);
}

}  // namespace murvel::placeholder
