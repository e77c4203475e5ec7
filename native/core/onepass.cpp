/*
 * Turns a str template into a list of brace spans and later builds the filled text from it with a
 * single allocation. `make` has to succeed first: it scans the template, checks each span against
 * the search result and gives equal expressions one group number. `fits` and `assemble` then only
 * read that plan, whose spans are offsets into the text it holds. Values are looked up by group,
 * so one value fills each repeat of its expression.
 */
#include "onepass.hpp"

#include <algorithm>
#include <cstring>

namespace murvel::onepass {

namespace {

// The placeholders of a template in which every brace belongs to one:
// `width` opening braces, one or more characters that are no brace, `width`
// closing braces. False at the first brace that stands outside such a span.
// Where it holds, the spans are exactly the matches of the search.
template <class C, class Span>
bool scan(const C* s, Py_ssize_t n, Py_ssize_t width, std::vector<Span>& spans) {
    auto brace = [](C c) { return c == '{' || c == '}'; };
    Py_ssize_t i = 0;
    while (i < n) {
        if (!brace(s[i])) {
            ++i;
            continue;
        }
        const Py_ssize_t start = i;
        // A closing brace met outside a span also fails here, since it is not an opening one. That
        // is how "{x}}" with width 1 is refused at its last character.
        for (Py_ssize_t w = 0; w < width; ++w, ++i)
            if (i >= n || s[i] != '{') return false;
        const Py_ssize_t inner = i;
        while (i < n && !brace(s[i])) ++i;
        if (i == inner) return false;  // nothing inside, or a brace too many
        for (Py_ssize_t w = 0; w < width; ++w, ++i)
            if (i >= n || s[i] != '}') return false;
        // With width 2, "a{{x}}b" has start 1, inner 3 and i at 6 by now, giving the span 1 to 6.
        spans.push_back(Span{start, i});
    }
    return true;
}

// Is text[at : at + len(part)] equal to part? The range must lie in text.
bool same_chars(PyObject* text, Py_ssize_t at, PyObject* part) {
    const int kt = PyUnicode_KIND(text), kp = PyUnicode_KIND(part);
    const void* dt = PyUnicode_DATA(text);
    const void* dp = PyUnicode_DATA(part);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(part);
    // Equal kinds mean equal bytes per character, so the offset is scaled by the kind and raw
    // memory can be compared.
    if (kt == kp) return std::memcmp(static_cast<const char*>(dt) + at * kt, dp, static_cast<std::size_t>(n * kt)) == 0;
    // Kinds can differ for equal characters: a template holding a euro sign uses two bytes each,
    // while the expression "x" cut from it uses one.
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyUnicode_READ(kt, dt, at + i) != PyUnicode_READ(kp, dp, i)) return false;
    return true;
}

}  // namespace

std::optional<Plan> Plan::make(const Core& core, PyObject* pattern, PyObject* text, PyObject* found) {
    if (!PyUnicode_CheckExact(text) || !PyUnicode_CheckExact(pattern) || !PyTuple_CheckExact(found))
        return std::nullopt;
    Py_ssize_t width;
    if (check(PyObject_RichCompareBool(pattern, core.single_search, Py_EQ)))
        width = 1;
    else if (check(PyObject_RichCompareBool(pattern, core.double_search, Py_EQ)))
        width = 2;
    else
        return std::nullopt;

    Plan plan;
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    bool covered = false;
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: covered = scan(static_cast<const Py_UCS1*>(data), n, width, plan.spans_); break;
        case PyUnicode_2BYTE_KIND: covered = scan(static_cast<const Py_UCS2*>(data), n, width, plan.spans_); break;
        default: covered = scan(static_cast<const Py_UCS4*>(data), n, width, plan.spans_); break;
    }
    // Equal counts make k a valid index into both the tuple and the spans below.
    if (!covered || PyTuple_GET_SIZE(found) != plan.size()) return std::nullopt;

    // The search must have found these very placeholders; the expression
    // strings then give the groups.
    Owned group_of_expr(PyDict_New());
    plan.group_of_.reserve(plan.spans_.size());
    for (Py_ssize_t k = 0; k < plan.size(); ++k) {
        PyObject* expr = PyTuple_GET_ITEM(found, k);
        const Span& span = plan.spans_[static_cast<std::size_t>(k)];
        // The length test must precede `same_chars`, which reads as many characters as the
        // expression has without checking bounds. For the span 1 to 6 with width 2 the inside is 6
        // - 1 - 4 = 1 character.
        if (!PyUnicode_CheckExact(expr) || PyUnicode_GET_LENGTH(expr) != span.end - span.start - 2 * width ||
            !same_chars(text, span.start + width, expr))
            return std::nullopt;
        PyObject* known = PyDict_GetItemWithError(group_of_expr, expr);  // borrowed
        if (known != nullptr) {
            plan.group_of_.push_back(PyLong_AsSsize_t(known));
            check_size(plan.group_of_.back());
            continue;
        }
        if (PyErr_Occurred()) raise_current();
        Owned number(PyLong_FromSsize_t(plan.groups_));
        check(PyDict_SetItem(group_of_expr, expr, number));
        // "{a}{b}{a}" gives the groups 0, 1, 0 and a count of 2.
        plan.group_of_.push_back(plan.groups_++);
    }
    plan.text_ = Owned::borrowing(text);
    return plan;
}

// k must lie below `size()`; it is not checked.
bool Plan::fits(Py_ssize_t k, PyObject* literal) const {
    const Span& span = spans_[static_cast<std::size_t>(k)];
    return PyUnicode_CheckExact(literal) && PyUnicode_GET_LENGTH(literal) == span.end - span.start &&
           same_chars(text_, span.start, literal);
}

// Walks the spans twice, first to measure and then to copy. `values` needs an entry for each
// group, and each non-empty one must be a str. With "12" for x and nothing for y, "a{x}b{y}"
// measures 1 + 2 + 4 = 7 and becomes "a12b{y}".
Owned Plan::assemble(const std::vector<Owned>& values) const {
    PyObject* text = text_.get();
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const bool ascii = PyUnicode_IS_ASCII(text);

    // The length and the largest character of the result, so that it gets
    // the narrowest storage that holds it, as every str has.
    Py_ssize_t length = 0;
    Py_UCS4 maxchar = 0;
    bool any = false;
    auto keep = [&](Py_ssize_t from, Py_ssize_t to) {
        length += to - from;
        if (ascii) {
            if (to > from) maxchar = std::max<Py_UCS4>(maxchar, 0x7f);
            return;
        }
        // Only kept characters count, because the widest one may stand inside a placeholder that
        // is replaced.
        for (Py_ssize_t i = from; i < to; ++i) maxchar = std::max(maxchar, PyUnicode_READ(kind, data, i));
    };
    Py_ssize_t at = 0;
    for (std::size_t k = 0; k < spans_.size(); ++k) {
        const Owned& value = values[static_cast<std::size_t>(group_of_[k])];
        // `at` stays put, so the unfilled placeholder is kept as part of the next literal stretch.
        if (!value) continue;
        any = true;
        keep(at, spans_[k].start);
        length += PyUnicode_GET_LENGTH(value.get());
        maxchar = std::max(maxchar, PyUnicode_MAX_CHAR_VALUE(value.get()));
        at = spans_[k].end;
    }
    if (!any) return text_;
    keep(at, PyUnicode_GET_LENGTH(text));

    Owned out(PyUnicode_New(length, maxchar));
    Py_ssize_t pos = 0;
    auto copy = [&](PyObject* from, Py_ssize_t start, Py_ssize_t count) {
        if (count == 0) return;
        check_size(PyUnicode_CopyCharacters(out, pos, from, start, count));
        pos += count;
    };
    // This walk must skip and take the same pieces as the first, or the pieces would not match the
    // allocated length.
    at = 0;
    for (std::size_t k = 0; k < spans_.size(); ++k) {
        const Owned& value = values[static_cast<std::size_t>(group_of_[k])];
        if (!value) continue;
        copy(text, at, spans_[k].start - at);
        copy(value.get(), 0, PyUnicode_GET_LENGTH(value.get()));
        at = spans_[k].end;
    }
    copy(text, at, PyUnicode_GET_LENGTH(text) - at);
    return out;
}

// `text` must be a str, as its length is read unchecked. The search returns -1 for not found and
// -2 for an error, so the two are told apart.
bool has_brace(PyObject* text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    for (Py_UCS4 brace : {Py_UCS4('{'), Py_UCS4('}')}) {
        Py_ssize_t at = PyUnicode_FindChar(text, brace, 0, n, 1);
        if (at == -2) raise_current();
        if (at >= 0) return true;
    }
    return false;
}

}  // namespace murvel::onepass
