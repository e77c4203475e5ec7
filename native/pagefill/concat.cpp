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
    // The paragraph's runs and their texts, read once: nothing below adds or
    // removes a run before the absorbed ones are taken out, last first, and
    // no text changes while the placeholders are counted. The document model
    // builds the run list and each run's text anew at every read, so reading
    // them once per run instead of once per prefix and suffix keeps the
    // counting linear in the number of runs.
    Owned runs;
    std::vector<Owned> texts;

    Joiner(const Ctx& ctx_, PyObject* self_, PyObject* paragraph_)
        : ctx(ctx_), self(self_), paragraph(paragraph_),
          runs(PySequence_List(getattr(paragraph_, ctx_.st->n_runs))) {
        const Py_ssize_t n = PyList_GET_SIZE(runs.get());
        texts.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) texts.push_back(getattr(PyList_GET_ITEM(runs.get(), i), ctx.st->n_text));
    }

    Py_ssize_t size() const { return PyList_GET_SIZE(runs.get()); }
    PyObject* run(Py_ssize_t i) const { return PyList_GET_ITEM(runs.get(), i); }

    // Run i's text with every placeholder that lies wholly inside it
    // replaced by the bare delimiters, which the search never matches. The
    // pattern and its neutral text are read anew for every run.
    Owned neutralised(Py_ssize_t i) const {
        const Core& c = ctx.core();
        Owned pattern = ctx.pattern(self);
        Owned neutral = placeholder::neutral(ctx.rules, pattern);
        Owned re = late(ctx.module, c.n_re);
        return call_method(re, c.n_sub, pattern.get(), neutral.get(), texts[static_cast<std::size_t>(i)].get());
    }

    // For each i, the number of placeholders the search finds in the
    // neutralised texts of runs 0..i (forward) or i..n-1 (backward).
    std::vector<Py_ssize_t> counts(bool forward) const {
        const Core& c = ctx.core();
        const Py_ssize_t n = size();
        std::vector<Py_ssize_t> result;
        result.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            Owned pieces(PyList_New(0));
            for (Py_ssize_t k = forward ? 0 : i; k < (forward ? i + 1 : n); ++k)
                check(PyList_Append(pieces, neutralised(k)));
            Owned joined(PyUnicode_Join(c.empty, pieces));
            Owned found = placeholder::find(ctx.rules, ctx.pattern(self), joined);
            result.push_back(check_size(PyObject_Length(found)));
        }
        return result;
    }

    // receiving.text = receiving.text + absorbed.text, both read now
    void append_text(Py_ssize_t receiving, Py_ssize_t absorbed) const {
        PyObject* n_text = ctx.st->n_text;
        Owned joined(PyNumber_Add(getattr(run(receiving), n_text), getattr(run(absorbed), n_text)));
        setattr(run(receiving), n_text, joined);
    }

    // Take run `index` out of the paragraph, with all of its content.
    void remove_run(Py_ssize_t index) const {
        PyObject* n_element = ctx.st->n_element;
        Owned element = getattr(run(index), n_element);
        Owned parent = call_method(element, ctx.st->n_getparent);
        call_method(parent, ctx.st->n_remove, element.get());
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
    Joiner joiner(ctx, self, paragraph);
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
