// murvel.plainfill: fill the placeholders of a text template.
//
// The Python this module corresponds to:
//
//     import re
//     from .utils import get_outer_frame_variables
//
//     class PlainFill:
//         def __init__(self, pattern='{}'):
//             if pattern == '{}': self.pattern = r'\{([^{}]+?)\}'
//             elif pattern == '{{}}': self.pattern = r'\{\{([^{}]+?)\}\}'
//             else: raise ValueError("pattern must be '{}' or '{{}}'")
//
//         def __call__(self, template, env=None):
//             if env is None:
//                 env = get_outer_frame_variables()
//             elif not isinstance(env, dict) and isinstance(env, collections.abc.Mapping):
//                 env = dict(env)                          # a copy: its changes stay in it
//             except_placeholders = []
//             text = template
//             for placeholder in re.findall(self.pattern, template):
//                 _placeholder_ = <literal text of placeholder under self.pattern>
//                 try:
//                     text = text.replace(_placeholder_, <text of eval(placeholder, env)>)
//                 except:
//                     except_placeholders.append(placeholder)
//             return text, except_placeholders
//
// Where it gives the same text, the replacements are made in one pass over
// the template instead of one pass over the whole text per placeholder (see
// onepass.hpp); the evaluations and the unresolved list are the same.
#include "../core/placeholder.hpp"
#include "../core/onepass.hpp"

namespace murvel {
namespace {

struct State {
    Core core;
    // `re` and its `sub` as the module loaded them: while they are still
    // what the module's `re` names, a literal's form (the search expression
    // with its group turned into "%s") is the same for the same pattern.
    PyObject* re_module;
    PyObject* re_sub;
};

extern PyModuleDef plainfill_def;

constexpr const char* init_doc =
    "__init__($self, /, pattern='{}')\n--\n\n"
    "\n"
    "        Initialize with a specific placeholder pattern.\n"
    "\n"
    "        :param pattren: placeholder pattern, must be '{}' or '{{}}'.\n"
    "        ";

constexpr const char* call_doc =
    "__call__($self, /, template, env=None)\n--\n\n"
    "\n"
    "        Execute the template text.\n"
    "\n"
    "        :param template: text template.\n"
    "        :param env: Variables environment - a dict mapping varible names to pandas DataFrame, Series.\n"
    "        If not specified use local and global variables of the caller.\n"
    "        :return: text and except placeholders.\n"
    "        ";

void init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"pattern", nullptr};
    PyObject* pattern_literal = nullptr;
    parse_args(args, kwargs, "|O:__init__", keywords, &pattern_literal);
    PyObject* module = module_of(self, &plainfill_def);
    const Core& core = state_of<State>(module).core;
    placeholder::set_pattern(placeholder::Ctx{module, &core}, self, pattern_literal);
}

// One call's work: the text as it stands and the unresolved list.
struct Filling {
    placeholder::Ctx ctx;
    const State* state;
    PyObject* self;
    PyObject* env;
    PyObject* except_placeholders;
    Owned text;
    PyObject* template_text;  // the call's template, for the places of the log
    Owned form_pattern{};  // the pattern that `form` was made from
    Owned form{};

    // Literal placeholder text, from the pattern attribute as it is now. The
    // form is made anew whenever `re` or `re.sub` is not the one loaded or the
    // pattern is another object; otherwise it is the one made last.
    Owned literal_of(PyObject* expr) {
        const Core& core = *ctx.core;
        Owned pattern = getattr(self, core.n_pattern);
        if (PyUnicode_CheckExact(pattern.get())) {
            Owned re = late(ctx.module, core.n_re);
            if (re.get() == state->re_module && getattr(re, core.n_sub).get() == state->re_sub) {
                if (pattern.get() != form_pattern.get()) {
                    Owned stripped = call(state->re_sub, core.group_search, core.percent_s, pattern.get());
                    form = call_method(stripped, core.n_replace, core.backslash, core.empty);
                    form_pattern = pattern;
                }
                return Owned(PyNumber_Remainder(form, expr));
            }
        }
        return placeholder::literal(ctx, pattern, expr);
    }

    // Where a placeholder stands, for the log: the line of its first
    // occurrence in the template.
    Owned line_of(PyObject* literal) const {
        if (!PyUnicode_Check(template_text) || !PyUnicode_Check(literal)) return Owned(PyUnicode_FromString(""));
        const Py_ssize_t at = check_size(PyUnicode_Find(template_text, literal, 0, PY_SSIZE_T_MAX, 1));
        if (at < 0) return Owned(PyUnicode_FromString(""));
        Owned newline(PyUnicode_FromString("\n"));
        const Py_ssize_t lines = check_size(PyUnicode_Count(template_text, newline, 0, at));
        return Owned(PyUnicode_FromFormat("line %zd", lines + 1));
    }

    // One step of the sequence: evaluate and replace in the whole text.
    void step(PyObject* expr, PyObject* literal) {
        placeholder::At here([&] { return line_of(literal); });
        bool filled = placeholder::guarded([&] {
            Owned replace = getattr(text, ctx.core->n_replace);
            Owned value = placeholder::evaluate(ctx, expr, env);
            Owned value_text = placeholder::text_of(ctx, value);
            text = call(replace, literal, value_text.get());
        });
        if (!filled) placeholder::report(except_placeholders, expr);
    }

    // The end of a step whose value text is known already.
    void replace_with(PyObject* expr, PyObject* literal, PyObject* value_text) {
        placeholder::At here([&] { return line_of(literal); });
        bool filled = placeholder::guarded([&] {
            Owned replace = getattr(text, ctx.core->n_replace);
            text = call(replace, literal, value_text);
        });
        if (!filled) placeholder::report(except_placeholders, expr);
    }

    // The sequence over the expression strings exprs[k:] (a tuple).
    void sequence(PyObject* exprs, Py_ssize_t k) {
        for (; k < PyTuple_GET_SIZE(exprs); ++k) {
            check(PyErr_CheckSignals());
            PyObject* expr = PyTuple_GET_ITEM(exprs, k);  // the tuple keeps it
            step(expr, literal_of(expr));
        }
    }

    // The sequence over what a replaced search returned that is no list.
    void sequence_over(PyObject* found) {
        placeholder::for_each(found, [&](PyObject* expr) {
            check(PyErr_CheckSignals());
            step(expr, literal_of(expr));
        });
    }

    // All steps in one pass; at the first step where that would not give the
    // sequence's text, the text the sequence has reached is laid down and
    // the sequence goes on from there.
    void one_pass(const onepass::Plan& plan, PyObject* exprs) {
        std::vector<Owned> values(static_cast<std::size_t>(plan.groups()));
        for (Py_ssize_t k = 0; k < plan.size(); ++k) {
            check(PyErr_CheckSignals());
            PyObject* expr = PyTuple_GET_ITEM(exprs, k);
            Owned literal = literal_of(expr);
            if (!plan.fits(k, literal)) {
                text = plan.assemble(values);
                step(expr, literal);
                return sequence(exprs, k + 1);
            }
            Owned value_text;
            placeholder::At here([&] { return line_of(literal); });
            bool filled = placeholder::guarded([&] {
                Owned value = placeholder::evaluate(ctx, expr, env);
                value_text = placeholder::text_of(ctx, value);
            });
            if (!filled) {
                placeholder::report(except_placeholders, expr);
                continue;
            }
            Owned& slot = values[static_cast<std::size_t>(plan.group(k))];
            if (slot) continue;  // the first success filled every occurrence
            if (onepass::has_brace(value_text)) {
                text = plan.assemble(values);
                replace_with(expr, literal, value_text);
                return sequence(exprs, k + 1);
            }
            slot = std::move(value_text);
        }
        text = plan.assemble(values);
    }
};

Owned fill(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"template", "env", nullptr};
    PyObject* template_text = nullptr;
    PyObject* env_arg = Py_None;
    parse_args(args, kwargs, "O|O:__call__", keywords, &template_text, &env_arg);
    PyObject* module = module_of(self, &plainfill_def);
    const Core& core = state_of<State>(module).core;
    placeholder::Ctx ctx{module, &core};

    Owned env = fill_environment(module, core, env_arg);

    Owned except_placeholders(PyList_New(0));
    Owned pattern = getattr(self, core.n_pattern);
    Owned found = placeholder::find(ctx, pattern, template_text);
    placeholder::Fill log("murvel.plainfill", env);
    Filling filling{ctx, &state_of<State>(module), self, env, except_placeholders, Owned::borrowing(template_text),
                    template_text};
    if (PyList_CheckExact(found.get()) || PyTuple_CheckExact(found.get())) {
        // A tuple of the expression strings: code run by an evaluation cannot
        // change what the loop walks.
        Owned exprs(PySequence_Tuple(found));
        if (auto plan = onepass::Plan::make(core, pattern, template_text, exprs))
            filling.one_pass(*plan, exprs);
        else
            filling.sequence(exprs, 0);
    } else {
        filling.sequence_over(found);
    }
    return Owned(PyTuple_Pack(2, filling.text.get(), except_placeholders.get()));
}

PyMethodDef methods[] = {
    MURVEL_INIT_AND_CALL_METHODS(init, init_doc, fill, call_doc),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    MURVEL_PLAIN_SLOTS,
    MURVEL_INIT_AND_CALL_SLOTS(init, fill),
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {"murvel.plainfill.PlainFill", sizeof(PlainObject), 0, plain_flags, slots};

constexpr const char* demonstration =
    "import pandas as pd\n"
    "PlainFill()('这是一个测试{data.a}', {'data': pd.Series({'a': 1})})\n";

int exec_module(PyObject* module) {
    return entry_int([&] {
        State& st = state_of<State>(module);
        bind_core(st.core);
        import_module(module, "re");
        keep(st.re_module, late(module, st.core.n_re));
        keep(st.re_sub, getattr(st.re_module, st.core.n_sub));
        import_caller_helper(module);
        add_plain_class(module, &spec);
        run_if_main(module, demonstration);
    });
}

PyModuleDef_Slot module_slots[] = {MURVEL_MODULE_SLOTS(exec_module)};

PyModuleDef plainfill_def = module_def<State>("murvel.plainfill", module_slots);

}  // namespace
}  // namespace murvel

extern "C" {
MURVEL_MODULE_INIT(plainfill, murvel::plainfill_def)
}
