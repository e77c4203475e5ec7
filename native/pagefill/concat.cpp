// Run joining: one visible placeholder may be stored over several runs of a
// paragraph. Its text is gathered into the run where it begins, which keeps
// its own character formatting, and the runs it took text from are removed.
//
//     def concat_run(self, paragraph):
//         if not re.findall(self.pattern, paragraph.text):
//             return paragraph
//         count the placeholders of runs 0..i (forward) and i..n-1 (backward),
//         each run's own whole placeholders neutralised to "{}"
//         forward_add[i]: a split placeholder ends in run i
//         backward_add[i]: a split placeholder begins in run i
//         walk the runs, appending texts to the receiving run `to_be_add`
//         remove the absorbed runs, last first
//         return paragraph
#include "pagefill.hpp"

#include <vector>

namespace murvel::pagefill {

namespace {

// The joining state: outside any split placeholder, inside one whose
// beginning has been seen, or just past the end of one.
enum class Over { none, no, yes };

struct Joiner {
    const Ctx& ctx;
    PyObject* self;
    PyObject* paragraph;

    Owned runs() const { return getattr(paragraph, ctx.st->n_runs); }

    // The run's text with every placeholder that lies wholly inside it
    // replaced by the bare delimiters, which the search never matches.
    Owned neutralised(PyObject* run) const {
        const Core& c = ctx.core();
        Owned pattern = ctx.pattern(self);
        Owned neutral = placeholder::neutral(ctx.rules, pattern);
        Owned text = getattr(run, ctx.st->n_text);
        Owned re = late(ctx.module, c.n_re);
        return call_method(re, c.n_sub, pattern.get(), neutral.get(), text.get());
    }

    // For each i, the number of placeholders the search finds in the
    // neutralised texts of runs 0..i (forward) or i..n-1 (backward).
    std::vector<Py_ssize_t> counts(bool forward) const {
        const Core& c = ctx.core();
        Py_ssize_t n = check_size(PyObject_Length(runs()));
        std::vector<Py_ssize_t> result;
        result.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            Owned part(forward ? PySequence_GetSlice(runs(), 0, i + 1)
                               : PySequence_GetSlice(runs(), i, PY_SSIZE_T_MAX));
            Owned pieces(PyList_New(0));
            placeholder::for_each(part, [&](PyObject* run) { check(PyList_Append(pieces, neutralised(run))); });
            Owned joined(PyUnicode_Join(c.empty, pieces));
            Owned found = placeholder::find(ctx.rules, ctx.pattern(self), joined);
            result.push_back(check_size(PyObject_Length(found)));
        }
        return result;
    }

    // receiving.text = receiving.text + absorbed.text
    void append_text(Py_ssize_t receiving, Py_ssize_t absorbed) const {
        PyObject* n_text = ctx.st->n_text;
        Owned list = runs();
        Owned to(PySequence_GetItem(list, receiving));
        Owned from(PySequence_GetItem(list, absorbed));
        Owned joined(PyNumber_Add(getattr(to, n_text), getattr(from, n_text)));
        setattr(to, n_text, joined);
    }

    // Take run `index` out of the paragraph, with all of its content.
    void remove_run(Py_ssize_t index) const {
        PyObject* n_element = ctx.st->n_element;
        Owned run(PySequence_GetItem(runs(), index));
        Owned parent = call_method(getattr(run, n_element), ctx.st->n_getparent);
        Owned again(PySequence_GetItem(runs(), index));
        call_method(parent, ctx.st->n_remove, getattr(again, n_element).get());
    }
};

}  // namespace

Owned concat_run(const Ctx& ctx, PyObject* self, PyObject* paragraph) {
    Owned unchanged = Owned::borrowing(paragraph);
    {
        Owned text = getattr(paragraph, ctx.st->n_text);
        Owned found = placeholder::find(ctx.rules, ctx.pattern(self), text);
        if (!truth(found)) return unchanged;
    }
    Joiner joiner{ctx, self, paragraph};
    std::vector<Py_ssize_t> forward_placeholder = joiner.counts(true);
    std::vector<Py_ssize_t> backward_placeholder = joiner.counts(false);
    // The paragraph's text found placeholders, but none of them lies in its
    // direct runs (text inside hyperlinks counts for the paragraph's text but
    // is not among its runs): there is nothing to join.
    if (forward_placeholder.empty() || backward_placeholder.empty()) return unchanged;

    const std::size_t n = forward_placeholder.size();
    const std::size_t nb = backward_placeholder.size();
    std::vector<bool> forward_add(n), backward_add(nb);
    forward_add[0] = forward_placeholder[0] > 0;
    for (std::size_t i = 1; i < n; ++i) forward_add[i] = forward_placeholder[i] > forward_placeholder[i - 1];
    for (std::size_t i = 0; i + 1 < nb; ++i) backward_add[i] = backward_placeholder[i] > backward_placeholder[i + 1];
    backward_add[nb - 1] = backward_placeholder[nb - 1] > 0;

    Py_ssize_t to_be_add = 0;
    std::vector<Py_ssize_t> concated;
    Over over = Over::none;
    for (std::size_t u = 0; u < n && u < nb; ++u) {
        const auto i = static_cast<Py_ssize_t>(u);
        const bool back = backward_add[u];
        const bool forward = forward_add[u];
        if (back && !forward) {
            // a split placeholder begins here
            to_be_add = i;
            over = Over::no;
        } else if (forward && !back) {
            // a split placeholder ends here
            joiner.append_text(to_be_add, i);
            concated.push_back(i);
            to_be_add = i + 1;
            over = Over::yes;
        } else if (!back && !forward && over == Over::yes) {
            over = Over::none;
        } else if (over == Over::no) {
            // inside a split placeholder, or ending one and beginning the next
            joiner.append_text(to_be_add, i);
            concated.push_back(i);
        }
    }
    // Highest index first, so the lower ones stay valid.
    for (auto it = concated.rbegin(); it != concated.rend(); ++it) joiner.remove_run(*it);
    return unchanged;
}

}  // namespace murvel::pagefill
