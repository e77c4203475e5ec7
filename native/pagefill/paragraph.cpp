// Paragraph replacement: fill the placeholders of one paragraph run by run,
// so that each run keeps its character formatting; a byte stream becomes a
// picture at the end of its run.
//
//     def replace_paragraph(self, paragraph, env={}):
//         except_placeholders = []
//         for run in paragraph.runs:
//             for placeholder in re.findall(self.pattern, run.text):
//                 _placeholder_ = <literal text of placeholder under self.pattern>
//                 try:
//                     if isinstance(eval(placeholder, env), BytesIO):
//                         run.text = run.text.replace(_placeholder_, '')
//                         run.add_picture(eval(placeholder, env))
//                     else:
//                         run.text = run.text.replace(_placeholder_, <text of eval(placeholder, env)>)
//                 except:
//                     except_placeholders.append(placeholder)
//         return except_placeholders
//
// The runs are those a reader sees (see RunList): for a python-docx
// paragraph also the runs inside hyperlinks, tracked insertions, smart tags,
// content controls and simple fields, each a python-docx run whose parent is
// the paragraph.
//
// A run of a model paragraph that holds many placeholders is filled in one
// pass where that gives the sequence's text (see core/onepass.hpp): the same
// evaluations in the same order, the run's text written once at the end.
// A picture, or a value text with a brace, hands over to the sequence.
//
// A filler with page breaks (see page_breaks_of) writes a string value that
// holds a form feed as rich text of one piece, in runs of its own where the
// placeholder stands: the form feed a page break, the run's formatting kept,
// and the text after it still in the run, where a later placeholder of the
// run cannot drop the break (a page break reads as no text).
#include "pagefill.hpp"
#include "../core/onepass.hpp"
#include "pictures.hpp"
#include "run_text.hpp"
#include "xml.hpp"

#include <optional>

namespace murvel::pagefill {

namespace {

// The fill of one run's placeholders.
class RunFill {
public:
    RunFill(const Ctx& ctx, PyObject* self, PyObject* env, const RunList& runs, Py_ssize_t i, bool direct,
            bool page_breaks, PyObject* except_placeholders)
        : ctx_(ctx), self_(self), env_(env), runs_(runs), i_(i), direct_(direct), page_breaks_(page_breaks),
          failed_(except_placeholders) {
        if (!direct_) run_ = runs_.run(i_);
    }

    // The sequence over the items of `found` from the k-th on.
    void sequence(PyObject* found, Py_ssize_t k = 0) {
        Py_ssize_t at = 0;
        placeholder::for_each(found, [&](PyObject* expr) {
            if (at++ < k) return;
            step(expr, literal_of(expr));
        });
    }

    // All steps in one pass over `exprs` (a tuple); at the first step where
    // that would not give the sequence's text, the run is given the text the
    // sequence has reached and the sequence goes on from there.
    void one_pass(const onepass::Plan& plan, PyObject* exprs) {
        std::vector<Owned> values(static_cast<std::size_t>(plan.groups()));
        bool changed = false;
        auto hand_over = [&] {
            if (changed) set_text(plan.assemble(values));
        };
        for (Py_ssize_t k = 0; k < plan.size(); ++k) {
            PyObject* expr = PyTuple_GET_ITEM(exprs, k);
            Owned literal = literal_of(expr);
            if (!plan.fits(k, literal)) {
                hand_over();
                step(expr, literal);
                return sequence(exprs, k + 1);
            }
            Owned value_text;
            Kind kind = Kind::text;
            bool filled = placeholder::guarded([&] {
                kind = kind_of(expr);
                if (kind != Kind::text) return;
                Owned value = placeholder::evaluate(ctx_.rules, expr, env_);
                value_text = placeholder::text_of(ctx_.rules, value);
                placeholder::refuse_unholdable(value_text);
            });
            if (kind != Kind::text) {
                hand_over();
                filled = placeholder::guarded([&] {
                    if (kind == Kind::picture)
                        add_picture(expr, literal);
                    else if (kind == Kind::sized_picture)
                        add_sized_picture(expr, literal);
                    else
                        put_value(expr, literal);
                });
                if (!filled) placeholder::report(failed_, expr);
                return sequence(exprs, k + 1);
            }
            if (!filled) {
                placeholder::report(failed_, expr);
                continue;
            }
            Owned& slot = values[static_cast<std::size_t>(plan.group(k))];
            if (slot) continue;  // the first success filled every occurrence
            if (onepass::has_brace(value_text)) {
                hand_over();
                filled = placeholder::guarded([&] { set_text(replaced(text(), literal, value_text)); });
                if (!filled) placeholder::report(failed_, expr);
                return sequence(exprs, k + 1);
            }
            slot = std::move(value_text);
            changed = true;
        }
        hand_over();
    }

private:
    const Ctx& ctx_;
    PyObject* self_;
    PyObject* env_;
    const RunList& runs_;
    Py_ssize_t i_;
    bool direct_;
    bool page_breaks_;
    PyObject* failed_;
    Owned run_;  // the run object, made where one is needed

    Owned literal_of(PyObject* expr) const { return placeholder::literal(ctx_.rules, ctx_.pattern(self_), expr); }
    Owned text() const { return direct_ ? runs_.text(i_) : getattr(run_, ctx_.st->n_text); }
    void set_text(PyObject* text) const {
        if (direct_)
            runs_.set_text(i_, text);
        else
            setattr(run_, ctx_.st->n_text, text);
    }
    Owned replaced(PyObject* text, PyObject* literal, PyObject* value_text) const {
        return call_method(text, ctx_.core().n_replace, literal, value_text);
    }
    // What the value is: a byte stream or a murvel.values picture (a picture
    // at the end of the run), a link or rich text (runs of their own where
    // the placeholder stands; also a string with a form feed, given page
    // breaks), or anything else (text).
    enum class Kind { text, picture, sized_picture, value };
    Kind kind_of(PyObject* expr) const {
        Owned value = placeholder::evaluate(ctx_.rules, expr, env_);
        if (isinstance(value, late(ctx_.module, ctx_.st->n_BytesIO))) return Kind::picture;
        if (page_text(value, page_breaks_)) return Kind::value;
        Owned types = placeholder::value_types_of(value);
        if (!types) return Kind::text;
        return isinstance(value, getattr(types, Owned(intern("Picture")))) ? Kind::sized_picture : Kind::value;
    }

    // murvel.values for a value that kind_of found to be one of its types
    // (evaluated again since: the value may have changed).
    static Owned value_types_still(PyObject* value) {
        Owned types = placeholder::value_types_of(value);
        if (!types) {
            PyErr_SetString(PyExc_TypeError, "the placeholder's value changed between two evaluations");
            raise_current();
        }
        return types;
    }

    // A link or rich text: murvel.values puts it in the run where the
    // placeholder stands, the run keeping the text after it. A string with a
    // form feed goes as rich text of one piece.
    void put_value(PyObject* expr, PyObject* literal) {
        if (!run_) run_ = runs_.run(i_);
        Owned value = placeholder::evaluate(ctx_.rules, expr, env_);
        Owned types;
        if (page_text(value, page_breaks_)) {
            types = Owned(PyImport_ImportModule("murvel.values"));
            value = call(getattr(types, Owned(intern("Rich"))), Owned(PyObject_Str(value)).get());
        } else {
            types = value_types_still(value);
        }
        Owned into = getattr(types, Owned(intern("_into_run")));
        Owned ignored = call(into, value.get(), run_.get(), literal);
    }

    // One step of the sequence.
    void step(PyObject* expr, PyObject* literal) {
        bool filled = placeholder::guarded([&] {
            const Kind kind = kind_of(expr);
            if (kind == Kind::picture) {
                add_picture(expr, literal);
            } else if (kind == Kind::sized_picture) {
                add_sized_picture(expr, literal);
            } else if (kind == Kind::value) {
                put_value(expr, literal);
            } else {
                Owned text = this->text();
                Owned value = placeholder::evaluate(ctx_.rules, expr, env_);
                Owned value_text = placeholder::text_of(ctx_.rules, value);
                set_text(replaced(text, literal, value_text));
            }
        });
        if (!filled) placeholder::report(failed_, expr);
    }

    // The rest of a step whose value is a byte stream: the placeholder goes
    // and the picture comes at the end of the run.
    void add_picture(PyObject* expr, PyObject* literal) {
        const State& st = *ctx_.st;
        if (!run_) run_ = runs_.run(i_);
        // The run's content as it stands, put back when no picture can be
        // made: the placeholder then stays where it was.
        Owned element = direct_ ? runs_.element(i_) : Owned::maybe(PyObject_GetAttr(run_, st.n_element));
        Owned content;
        if (element)
            content = Owned(PySequence_List(element));
        else if (PyErr_ExceptionMatches(PyExc_AttributeError))
            PyErr_Clear();
        else
            raise_current();
        try {
            set_text(replaced(text(), literal, ctx_.core().empty));
            Owned stream = placeholder::evaluate(ctx_.rules, expr, env_);
            add_fitted_picture(ctx_, run_, stream);
        } catch (...) {
            if (content) {
                SavedError pending;
                if (PySequence_SetSlice(element, 0, PY_SSIZE_T_MAX, content) < 0) PyErr_Clear();
            }
            throw;
        }
    }

    // A murvel.values picture: it goes where the placeholder stands, in a
    // run of its own (murvel.values splits the run there), at the size it
    // asks. When no picture can be made, the run is put back as it was.
    void add_sized_picture(PyObject* expr, PyObject* literal) {
        if (!run_) run_ = runs_.run(i_);
        Owned picture = placeholder::evaluate(ctx_.rules, expr, env_);
        Owned types = value_types_still(picture);
        Owned stream = call_method(picture, Owned(intern("stream")));
        Owned width = getattr(picture, Owned(intern("width")));
        Owned height = getattr(picture, Owned(intern("height")));
        const bool fit = truth(getattr(picture, Owned(intern("fit"))));
        Owned split = call(getattr(types, Owned(intern("_picture_run"))), run_.get(), literal);
        try {
            Owned target(PySequence_GetItem(split, 0));
            add_fitted_picture(ctx_, target, stream, width, height, fit);
        } catch (...) {
            {
                SavedError pending;
                Owned undo = Owned::maybe(PyObject_GetAttrString(types, "_undo_split"));
                if (!undo || !Owned::maybe(PyObject_CallOneArg(undo, split))) PyErr_Clear();
            }
            throw;
        }
    }
};

// The replacement text of entity reference `node`, when the document
// declares it in its own DTD as plain text; else null.
Owned entity_text(PyObject* node) {
    Owned name(PyObject_GetAttrString(node, "name"));
    Owned tree(PyObject_CallMethod(node, "getroottree", nullptr));
    Owned info(PyObject_GetAttrString(tree, "docinfo"));
    Owned dtd(PyObject_GetAttrString(info, "internalDTD"));
    if (dtd.get() == Py_None) return Owned();
    Owned entities(PyObject_CallMethod(dtd, "iterentities", nullptr));
    Owned it(PyObject_GetIter(entities));
    while (PyObject* raw = PyIter_Next(it)) {
        Owned entity(raw);
        if (!check(PyObject_RichCompareBool(Owned(PyObject_GetAttrString(entity, "name")), name, Py_EQ))) continue;
        Owned content(PyObject_GetAttrString(entity, "content"));
        if (!PyUnicode_Check(content.get())) return Owned();
        for (const char* markup : {"<", "&"})
            if (check(PyUnicode_Contains(content, Owned(PyUnicode_FromString(markup))))) return Owned();
        return content;
    }
    if (PyErr_Occurred()) raise_current();
    return Owned();
}

// Entity references inside the w:t of run `r` that the document declares
// as plain text become that text: the saved part keeps no declarations.
void expand_entities(const State& st, PyObject* r) {
    Owned entity_tag;
    Owned children = snapshot(r);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(children.get()); ++i) {
        PyObject* t = PyTuple_GET_ITEM(children.get(), i);
        Owned tag = getattr(t, st.n_tag);
        if (!PyUnicode_Check(tag.get()) || !xml::same_name(tag, st.w_t)) continue;
        Owned inner = snapshot(t);
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(inner.get()); ++k) {
            PyObject* node = PyTuple_GET_ITEM(inner.get(), k);
            if (!entity_tag) entity_tag = Owned(PyObject_GetAttrString(Owned(PyImport_ImportModule("lxml.etree")), "Entity"));
            if (getattr(node, st.n_tag).get() != entity_tag.get()) continue;
            Owned text = entity_text(node);
            if (!text) continue;
            // the entity's text and its tail join the text piece before it
            Owned previous(PyObject_CallMethod(node, "getprevious", nullptr));
            PyObject* before = previous.get() != Py_None ? previous.get() : t;
            const bool tail = previous.get() != Py_None;
            Owned joined(PyUnicode_Concat(slot_text(st, before, tail), text));
            joined = Owned(PyUnicode_Concat(joined, slot_text(st, node, true)));
            setattr(node, st.n_tail, Py_None);
            setattr(before, tail ? st.n_tail : st.n_text, joined);
            call_method(t, st.n_remove, node);
        }
    }
}

// A run one of whose w:t holds more than text (a comment, a processing
// instruction, an entity reference; see marked_text): each text piece is
// filled where it stands, by the sequence's rules, and the nodes between
// the pieces stay (an entity reference declared as plain text becomes that
// text). A placeholder that only the reader's joined text shows (across
// such a node) is listed, and so is a picture, which has no place between
// text pieces; nothing of the run's text goes.
void fill_text_pieces(const Ctx& ctx, PyObject* self, PyObject* env, PyObject* r, PyObject* failed) {
    const State& st = *ctx.st;
    Owned pattern = ctx.pattern(self);
    if (!truth(placeholder::find(ctx.rules, pattern, run_text(st, r)))) return;
    expand_entities(st, r);
    struct Slot {
        Owned node;
        bool tail;
        Owned t;  // the w:t it stands in
    };
    std::vector<Slot> slots;
    Owned children = snapshot(r);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(children.get()); ++i) {
        PyObject* c = PyTuple_GET_ITEM(children.get(), i);
        Owned tag = getattr(c, st.n_tag);
        if (!PyUnicode_Check(tag.get()) || !xml::same_name(tag, st.w_t)) continue;
        slots.push_back(Slot{Owned::borrowing(c), false, Owned::borrowing(c)});
        Owned inner = snapshot(c);
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(inner.get()); ++k)
            slots.push_back(Slot{Owned::borrowing(PyTuple_GET_ITEM(inner.get(), k)), true, Owned::borrowing(c)});
    }
    Owned whole = snapshot(placeholder::find(ctx.rules, pattern, run_text(st, r)));
    std::vector<Owned> in_pieces;
    for (const Slot& slot : slots) {
        Owned found = snapshot(placeholder::find(ctx.rules, pattern, slot_text(st, slot.node, slot.tail)));
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(found.get()); ++k) {
            PyObject* expr = PyTuple_GET_ITEM(found.get(), k);
            in_pieces.push_back(Owned::borrowing(expr));
            Owned literal = placeholder::literal(ctx.rules, pattern, expr);
            bool filled = placeholder::guarded([&] {
                Owned value = placeholder::evaluate(ctx.rules, expr, env);
                if (isinstance(value, late(ctx.module, st.n_BytesIO))) {
                    PyErr_SetString(PyExc_TypeError, "a picture has no place between the text pieces of a run");
                    raise_current();
                }
                Owned value_text = placeholder::text_of(ctx.rules, value);
                Owned current = slot_text(st, slot.node, slot.tail);
                Owned text = call_method(current, ctx.core().n_replace, literal, value_text.get());
                setattr(slot.node, slot.tail ? st.n_tail : st.n_text, text);
                const Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
                if (n > 0 && (Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text.get(), 0)) ||
                              Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text.get(), n - 1))))
                    call_method(slot.t, st.n_set, st.xml_space, st.preserve);
            });
            if (!filled) placeholder::report(failed, expr);
        }
    }
    // What the reader's text shows beyond the pieces' own placeholders.
    std::vector<bool> matched(in_pieces.size(), false);
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(whole.get()); ++k) {
        PyObject* expr = PyTuple_GET_ITEM(whole.get(), k);
        bool seen = false;
        for (std::size_t j = 0; j < in_pieces.size() && !seen; ++j) {
            if (matched[j] || !check(PyObject_RichCompareBool(in_pieces[j], expr, Py_EQ))) continue;
            matched[j] = seen = true;
        }
        if (!seen) placeholder::report(failed, expr);
    }
}

}  // namespace

Owned replace_paragraph(const Ctx& ctx, PyObject* self, PyObject* paragraph, PyObject* env) {
    Owned except_placeholders(PyList_New(0));
    // Called on its own (not from a fill), it logs its failures itself.
    std::optional<placeholder::Fill> log;
    if (placeholder::Fill::current() == nullptr) log.emplace("murvel.pagefill");
    RunList runs(ctx, paragraph);
    // A model paragraph's runs are read and written on their elements, as
    // the model's run does; a run object is made only for a picture.
    const bool direct = runs.elements && model_run_class(*ctx.st);
    const bool page_breaks = page_breaks_of(self);
    for (Py_ssize_t i = 0; i < runs.size(); ++i) {
        if (direct && marked_text(*ctx.st, runs.item(i))) {
            fill_text_pieces(ctx, self, env, runs.item(i), except_placeholders);
            continue;
        }
        Owned pattern = ctx.pattern(self);
        Owned text = runs.text(i);
        Owned found = placeholder::find(ctx.rules, pattern, text);
        if (!truth(found)) continue;
        RunFill fill(ctx, self, env, runs, i, direct, page_breaks, except_placeholders);
        if (direct && PyList_CheckExact(found.get()) && PyList_GET_SIZE(found.get()) > 1) {
            Owned exprs = snapshot(found);
            if (auto plan = onepass::Plan::make(ctx.core(), pattern, text, exprs)) {
                fill.one_pass(*plan, exprs);
                continue;
            }
        }
        fill.sequence(found);
    }
    return except_placeholders;
}

}  // namespace murvel::pagefill
