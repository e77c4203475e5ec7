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
#include "pagefill.hpp"
#include "pictures.hpp"
#include "run_text.hpp"

#include <optional>

namespace murvel::pagefill {

Owned replace_paragraph(const Ctx& ctx, PyObject* self, PyObject* paragraph, PyObject* env) {
    const Core& c = ctx.core();
    const State& st = *ctx.st;
    Owned except_placeholders(PyList_New(0));
    // Called on its own (not from a fill), it logs its failures itself.
    std::optional<placeholder::Fill> log;
    if (placeholder::Fill::current() == nullptr) log.emplace("murvel.pagefill");
    RunList runs(ctx, paragraph);
    // A model paragraph's runs are read and written on their elements, as
    // the model's run does; a run object is made only for a picture.
    const bool direct = runs.elements && model_run_class(st);
    for (Py_ssize_t i = 0; i < runs.size(); ++i) {
        Owned found = placeholder::find(ctx.rules, ctx.pattern(self), runs.text(i));
        if (!truth(found)) continue;
        Owned run = direct ? Owned() : runs.run(i);
        auto text_of_run = [&] { return direct ? runs.text(i) : getattr(run, st.n_text); };
        auto set_text_of_run = [&](PyObject* text) {
            if (direct)
                runs.set_text(i, text);
            else
                setattr(run, st.n_text, text);
        };
        placeholder::for_each(found, [&](PyObject* expr) {
            Owned literal = placeholder::literal(ctx.rules, ctx.pattern(self), expr);
            bool filled = placeholder::guarded([&] {
                bool picture;
                {
                    Owned value = placeholder::evaluate(ctx.rules, expr, env);
                    picture = isinstance(value, late(ctx.module, st.n_BytesIO));
                }
                if (picture) {
                    if (!run) run = runs.run(i);
                    // The run's content as it stands, put back when no picture
                    // can be made: the placeholder then stays where it was.
                    Owned element = direct ? runs.element(i) : Owned::maybe(PyObject_GetAttr(run, st.n_element));
                    Owned content;
                    if (element)
                        content = Owned(PySequence_List(element));
                    else if (PyErr_ExceptionMatches(PyExc_AttributeError))
                        PyErr_Clear();
                    else
                        raise_current();
                    try {
                        Owned text = text_of_run();
                        set_text_of_run(call_method(text, c.n_replace, literal.get(), c.empty));
                        Owned stream = placeholder::evaluate(ctx.rules, expr, env);
                        add_fitted_picture(ctx, run, stream);
                    } catch (...) {
                        if (content) {
                            SavedError pending;
                            if (PySequence_SetSlice(element, 0, PY_SSIZE_T_MAX, content) < 0) PyErr_Clear();
                        }
                        throw;
                    }
                } else {
                    Owned text = text_of_run();
                    Owned value = placeholder::evaluate(ctx.rules, expr, env);
                    Owned value_text = placeholder::text_of(ctx.rules, value);
                    set_text_of_run(call_method(text, c.n_replace, literal.get(), value_text.get()));
                }
            });
            if (!filled) placeholder::report(except_placeholders, expr);
        });
    }
    return except_placeholders;
}

}  // namespace murvel::pagefill
