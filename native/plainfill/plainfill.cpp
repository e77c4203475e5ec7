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
//             except_placeholders = []
//             text = template
//             for placeholder in re.findall(self.pattern, template):
//                 _placeholder_ = <literal text of placeholder under self.pattern>
//                 try:
//                     text = text.replace(_placeholder_, <text of eval(placeholder, env)>)
//                 except:
//                     except_placeholders.append(placeholder)
//             return text, except_placeholders
#include "../core/placeholder.hpp"

namespace murvel {
namespace {

struct State {
    Core core;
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

Owned fill(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"template", "env", nullptr};
    PyObject* template_text = nullptr;
    PyObject* env_arg = Py_None;
    parse_args(args, kwargs, "O|O:__call__", keywords, &template_text, &env_arg);
    PyObject* module = module_of(self, &plainfill_def);
    const Core& core = state_of<State>(module).core;
    placeholder::Ctx ctx{module, &core};

    Owned env = call_environment(module, core, env_arg);

    Owned except_placeholders(PyList_New(0));
    Owned found = placeholder::find(ctx, getattr(self, core.n_pattern), template_text);
    Owned text = Owned::borrowing(template_text);
    placeholder::for_each(found, [&](PyObject* expr) {
        Owned literal = placeholder::literal(ctx, getattr(self, core.n_pattern), expr);
        bool filled = placeholder::guarded([&] {
            Owned replace = getattr(text, core.n_replace);
            Owned value = placeholder::evaluate(ctx, expr, env);
            Owned value_text = placeholder::text_of(ctx, value);
            text = call(replace, literal.get(), value_text.get());
        });
        if (!filled) placeholder::report(except_placeholders, expr);
    });
    return Owned(PyTuple_Pack(2, text.get(), except_placeholders.get()));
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
