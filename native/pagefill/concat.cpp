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
//
// Joining never changes the order of the text a reader sees: only runs that
// are siblings in one container (the paragraph, a hyperlink, a tracked
// insertion, a smart tag, a content control, a field) with nothing visible
// between them, and that hold nothing but text, are joined. The runs fall
// into such groups, and each group is joined on its own as above. A
// placeholder that crosses from one group into another stays as it is (the
// filler lists it).
//
// The counts are linear: for the two built-in search expressions, the
// placeholders of runs 0..i are those of the whole group's text that end
// within run i, and those of runs i..n-1 those that begin within it or
// later, so one scan of the group's text gives every count. Any other search
// expression is counted prefix by prefix, as written above.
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
    // The runs and their texts, read once: nothing below adds or removes a
    // run before the absorbed ones are taken out, last first, and no text
    // changes while the placeholders are counted.
    const RunList& runs;
    std::vector<Owned> texts;
    std::vector<Py_ssize_t> concated;

    Joiner(const Ctx& ctx_, PyObject* self_, const RunList& runs_, std::vector<Owned> texts_)
        : ctx(ctx_), self(self_), runs(runs_), texts(std::move(texts_)) {}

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

    // For runs first..last-1: the number of placeholders in the neutralised
    // texts of runs first..i (forward) and i..last-1 (backward).
    void count(Py_ssize_t first, Py_ssize_t last, std::vector<Py_ssize_t>& forward,
               std::vector<Py_ssize_t>& backward) const {
        const Core& c = ctx.core();
        const Py_ssize_t n = last - first;
        forward.assign(static_cast<std::size_t>(n), 0);
        backward.assign(static_cast<std::size_t>(n), 0);
        std::vector<Owned> pieces;
        pieces.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = first; i < last; ++i) pieces.push_back(neutralised(i));
        const int kind = builtin_pattern(c, ctx.pattern(self));
        if (kind != 0) {
            Owned all(PyTuple_New(n));
            std::vector<Py_ssize_t> ends(static_cast<std::size_t>(n));
            Py_ssize_t at = 0;
            for (Py_ssize_t k = 0; k < n; ++k) {
                PyObject* piece = pieces[static_cast<std::size_t>(k)].get();
                if (!PyUnicode_Check(piece)) {
                    PyErr_SetString(PyExc_TypeError, "a run's text must be a string");
                    raise_current();
                }
                PyTuple_SET_ITEM(all.get(), k, Owned::borrowing(piece).release());
                at += PyUnicode_GET_LENGTH(piece);
                ends[static_cast<std::size_t>(k)] = at;
            }
            Owned joined(PyUnicode_Join(c.empty, all));
            const std::vector<Span> found = scan(kind, joined);
            // forward: matches ending by the end of run k; backward: matches
            // beginning at or after the start of run k
            std::size_t m = 0;
            for (Py_ssize_t k = 0; k < n; ++k) {
                while (m < found.size() && found[m].end <= ends[static_cast<std::size_t>(k)]) ++m;
                forward[static_cast<std::size_t>(k)] = static_cast<Py_ssize_t>(m);
            }
            std::size_t b = found.size();
            for (Py_ssize_t k = n - 1; k >= 0; --k) {
                const Py_ssize_t start = k == 0 ? 0 : ends[static_cast<std::size_t>(k - 1)];
                while (b > 0 && found[b - 1].begin >= start) --b;
                backward[static_cast<std::size_t>(k)] = static_cast<Py_ssize_t>(found.size() - b);
            }
            return;
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            for (const bool fwd : {true, false}) {
                Owned list(PyList_New(0));
                for (Py_ssize_t k = fwd ? 0 : i; k < (fwd ? i + 1 : n); ++k)
                    check(PyList_Append(list, pieces[static_cast<std::size_t>(k)].get()));
                Owned joined(PyUnicode_Join(c.empty, list));
                Owned found = placeholder::find(ctx.rules, ctx.pattern(self), joined);
                (fwd ? forward : backward)[static_cast<std::size_t>(i)] = check_size(PyObject_Length(found));
            }
        }
    }

    // receiving.text = receiving.text + absorbed.text. The texts were read
    // once and only joining changes them, so the receiving run's text is
    // gathered here and assigned once, when its last absorbed run is in.
    struct Receiving {
        Py_ssize_t index = -1;
        std::vector<Owned> pieces;  // its own text, then each absorbed run's
    };
    Receiving receiving;

    void append_text(Py_ssize_t to, Py_ssize_t absorbed) {
        if (receiving.index != to) {
            flush();
            receiving.index = to;
            receiving.pieces.push_back(texts[static_cast<std::size_t>(to)]);
        }
        receiving.pieces.push_back(texts[static_cast<std::size_t>(absorbed)]);
    }

    void flush() {
        if (receiving.index < 0) return;
        Owned joined = join_texts(ctx.core().empty, receiving.pieces);
        runs.set_text(receiving.index, joined);
        texts[static_cast<std::size_t>(receiving.index)] = joined;
        receiving = Receiving{};
    }

    // Join the split placeholders of runs first..last-1 into the runs where
    // they begin; the absorbed runs are noted in `concated`.
    void join(Py_ssize_t first, Py_ssize_t last) {
        // a run alone holds no split placeholder
        if (last - first < 2) return;
        std::vector<Py_ssize_t> forward_placeholder, backward_placeholder;
        count(first, last, forward_placeholder, backward_placeholder);
        const std::size_t n = forward_placeholder.size();
        if (n == 0) return;
        std::vector<bool> forward_add(n), backward_add(n);
        forward_add[0] = forward_placeholder[0] > 0;
        for (std::size_t i = 1; i < n; ++i) forward_add[i] = forward_placeholder[i] > forward_placeholder[i - 1];
        for (std::size_t i = 0; i + 1 < n; ++i) backward_add[i] = backward_placeholder[i] > backward_placeholder[i + 1];
        backward_add[n - 1] = backward_placeholder[n - 1] > 0;

        Py_ssize_t to_be_add = first;
        Over over = Over::none;
        for (std::size_t u = 0; u < n; ++u) {
            const Py_ssize_t i = first + static_cast<Py_ssize_t>(u);
            const bool back = backward_add[u];
            const bool forward = forward_add[u];
            if (back && !forward) {
                // a split placeholder begins here
                to_be_add = i;
                over = Over::no;
            } else if (forward && !back) {
                // a split placeholder ends here
                append_text(to_be_add, i);
                concated.push_back(i);
                to_be_add = i + 1;
                over = Over::yes;
            } else if (!back && !forward && over == Over::yes) {
                over = Over::none;
            } else if (over == Over::no) {
                // inside a split placeholder, or ending one and beginning the next
                append_text(to_be_add, i);
                concated.push_back(i);
            }
        }
        flush();
    }

    // Take run `index` out of its container, with all of its content.
    void remove_run(Py_ssize_t index) const {
        Owned element = runs.element(index);
        Owned parent = call_method(element, ctx.st->n_getparent);
        call_method(parent, ctx.st->n_remove, element.get());
    }
};

}  // namespace

Owned concat_run(const Ctx& ctx, PyObject* self, PyObject* paragraph) {
    Owned unchanged = Owned::borrowing(paragraph);
    RunList runs(ctx, paragraph);
    const Py_ssize_t n = runs.size();
    std::vector<Owned> texts;
    texts.reserve(static_cast<std::size_t>(n));
    {
        // The text a reader sees: for a python-docx paragraph the texts of
        // its runs (the document model's own paragraph text leaves out
        // insertions, smart tags and the like), for anything else its `text`.
        Owned text;
        if (runs.elements) {
            for (Py_ssize_t i = 0; i < n; ++i) texts.push_back(runs.text(i));
            text = join_texts(ctx.core().empty, texts);
        } else {
            text = getattr(paragraph, ctx.st->n_text);
        }
        Owned found = placeholder::find(ctx.rules, ctx.pattern(self), text);
        if (!truth(found)) return unchanged;
    }
    if (!runs.elements)
        for (Py_ssize_t i = 0; i < n; ++i) texts.push_back(runs.text(i));
    // Nothing to join when the placeholders lie outside the runs listed
    // (text inside hyperlinks counts for a paragraph's text but is not
    // among its runs).
    if (n == 0) return unchanged;

    const std::vector<bool> joinable = runs.joinable();
    Joiner joiner(ctx, self, runs, std::move(texts));
    Py_ssize_t first = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i + 1 < n && joinable[static_cast<std::size_t>(i)]) continue;
        joiner.join(first, i + 1);
        first = i + 1;
    }
    // Highest index first, so the lower ones stay valid.
    for (auto it = joiner.concated.rbegin(); it != joiner.concated.rend(); ++it) joiner.remove_run(*it);
    return unchanged;
}

}  // namespace murvel::pagefill
