// murvel.pagefill: fill the placeholders of a .docx template.
//
// The Python this module corresponds to:
//
//     from docx import Document
//     import re
//     from io import BytesIO
//     from .utils import get_outer_frame_variables
//     import pandas
//     import copy
//
//     class PageFill:
//         def __init__(self, pattern='{}', recurse=False):
//             if pattern == '{}': self.pattern = r'\{([^{}]+?)\}'
//             elif pattern == '{{}}': self.pattern = r'\{\{([^{}]+?)\}\}'
//             else: raise ValueError("pattern must be '{}' or '{{}}'")
//             self.recurse = recurse
//
//         def __call__(self, template_path, save_path, env=None): ...     (filler.cpp)
//         def replace_paragraph(self, paragraph, env={}): ...              (paragraph.cpp)
//         def concat_run(self, paragraph): ...                             (concat.cpp)
//
// This file only assembles: the class, its methods' argument handling and
// documentation, and the module's load-time frame.
#include "pagefill.hpp"

namespace murvel::pagefill {

namespace {

// CPython splits this string at ")\n--\n\n": the part before it becomes `__text_signature__`, the
// rest `__doc__`. The header must begin with the method's own name and keep that exact ending, or
// the whole string shows up as the documentation.
constexpr const char* init_doc =
    "__init__($self, /, pattern='{}', recurse=False)\n--\n\n"
    "\n"
    "        Initialize with a specific placeholder pattern.\n"
    "\n"
    "        :param pattren: placeholder pattern, must be '{}' or '{{}}'.\n"
    "        :param recurse: recurse replace placeholder in replaced cell.\n"
    "        ";

constexpr const char* call_doc =
    "__call__($self, /, template_path, save_path, env=None)\n--\n\n"
    "\n"
    "        Execute the template docx.\n"
    "        \n"
    "        :param template_path: path to docx template, must be endwith .docx file.\n"
    "        :param save_path: path to save docx, must be endwith .docx file.\n"
    "        :param env: Variables environment - a dict mapping varible names to pandas DataFrame, Series or BytesIO.\n"
    "        If not specified use local and global variables of the caller.\n"
    "        :return: except placeholders and save the docx to save_path.\n"
    "        ";

// Signatures only: with nothing after the header, `__doc__` is None.
constexpr const char* replace_paragraph_doc = "replace_paragraph($self, /, paragraph, env={})\n--\n\n";
constexpr const char* concat_run_doc = "concat_run($self, /, paragraph)\n--\n\n";

// `pattern` and `recurse` are both optional. A left-out pattern reaches set_pattern as a null
// pointer, not as the string '{}', so the default named in the signature text is not supplied
// here.
void init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"pattern", "recurse", nullptr};
    PyObject* pattern_literal = nullptr;
    // Borrowed, like every object the "O" format yields. It is stored as given, with no conversion
    // to bool: recurse=1 leaves 1 in the attribute.
    PyObject* recurse = Py_False;
    parse_args(args, kwargs, "|OO:__init__", keywords, &pattern_literal, &recurse);
    Ctx ctx(self);
    // The pattern goes first: when set_pattern throws, the recurse attribute is left untouched.
    placeholder::set_pattern(ctx.rules, self, pattern_literal);
    setattr(self, ctx.core().n_recurse, recurse);
}

Owned fill(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"template_path", "save_path", "env", nullptr};
    PyObject* template_path = nullptr;
    PyObject* save_path = nullptr;
    // An omitted env and an explicit None look the same from here on; both reach fill_document as
    // None, which the documentation gives the meaning "the caller's variables".
    PyObject* env = Py_None;
    parse_args(args, kwargs, "OO|O:__call__", keywords, &template_path, &save_path, &env);
    return fill_document(Ctx(self), self, template_path, save_path, env);
}

PyObject* replace_paragraph_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The whole body, argument parsing included, runs inside entry, because a C++ exception must
    // not unwind into the interpreter's C frames that called this method.
    return entry([&] {
        static const char* const keywords[] = {"paragraph", "env", nullptr};
        PyObject* paragraph = nullptr;
        // Null, not None, marks an omitted env: a caller who passes None explicitly has None
        // handed on, and does not get the default dict.
        PyObject* env = nullptr;
        parse_args(args, kwargs, "O|O:replace_paragraph", keywords, &paragraph, &env);
        Ctx ctx(self);
        // One dict per module state serves every call without env, as a Python `env={}` default
        // would. Whatever is written into it is still there at the next such call.
        if (env == nullptr) env = ctx.st->default_env;
        return replace_paragraph(ctx, self, paragraph, env);
    });
}

PyObject* concat_run_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    return entry([&] {
        static const char* const keywords[] = {"paragraph", nullptr};
        PyObject* paragraph = nullptr;
        parse_args(args, kwargs, "O:concat_run", keywords, &paragraph);
        // The temporary Ctx lives until the full expression ends, so it outlasts the call but must
        // not be referred to by the result.
        return concat_run(Ctx(self), self, paragraph);
    });
}

// CPython keeps pointers into this table instead of copying it, so it needs static storage, and
// the all-null entry ends it. init and fill are listed both here and in the slots below; a change
// to either function has to suit both uses.
PyMethodDef methods[] = {
    MURVEL_INIT_AND_CALL_METHODS(init, init_doc, fill, call_doc),
    {"replace_paragraph", as_cfunction(replace_paragraph_method), METH_VARARGS | METH_KEYWORDS,
     replace_paragraph_doc},
    {"concat_run", as_cfunction(concat_run_method), METH_VARARGS | METH_KEYWORDS, concat_run_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    MURVEL_PLAIN_SLOTS,
    MURVEL_INIT_AND_CALL_SLOTS(init, fill),
    {Py_tp_methods, methods},
    {0, nullptr},
};

// The text before the last dot becomes the class's `__module__`, the rest its `__name__`. The zero
// is the item size: instances have a fixed size.
PyType_Spec spec = {"murvel.pagefill.PageFill", sizeof(PlainObject), 0, plain_flags, slots};

// Fills the state of one module object, then publishes the class. The order matters: names and
// imports come first, the class last, so no instance can be made while the state is still partly
// empty.
int exec_module(PyObject* module) {
    return entry_int([&] {
        State& st = state_of<State>(module);
        bind_core(st.core);
        // Interned once per module, so that a lookup by one of these names can usually match by
        // pointer and needs no new string.
        keep(st.n_Document, Owned(intern("Document")));
        keep(st.n_BytesIO, Owned(intern("BytesIO")));
        keep(st.n_pandas, Owned(intern("pandas")));
        keep(st.n_copy, Owned(intern("copy")));
        keep(st.n_DataFrame, Owned(intern("DataFrame")));
        keep(st.n_deepcopy, Owned(intern("deepcopy")));
        keep(st.n_paragraphs, Owned(intern("paragraphs")));
        keep(st.n_tables, Owned(intern("tables")));
        keep(st.n_runs, Owned(intern("runs")));
        keep(st.n_text, Owned(intern("text")));
        keep(st.n_add_picture, Owned(intern("add_picture")));
        keep(st.n_rows, Owned(intern("rows")));
        keep(st.n_columns, Owned(intern("columns")));
        keep(st.n_cells, Owned(intern("cells")));
        keep(st.n_add_row, Owned(intern("add_row")));
        keep(st.n_add_column, Owned(intern("add_column")));
        keep(st.n_width, Owned(intern("width")));
        keep(st.n_values, Owned(intern("values")));
        keep(st.n_shape, Owned(intern("shape")));
        keep(st.n_style, Owned(intern("style")));
        keep(st.n_alignment, Owned(intern("alignment")));
        keep(st.n_vertical_alignment, Owned(intern("vertical_alignment")));
        // Beware the near twins: n_element holds "_element" while n_element_attr holds "element",
        // and n_blob holds "blob" while n_blob_slot holds "_blob".
        keep(st.n_element, Owned(intern("_element")));
        keep(st.n_getparent, Owned(intern("getparent")));
        keep(st.n_remove, Owned(intern("remove")));
        keep(st.n_append, Owned(intern("append")));
        keep(st.n_save, Owned(intern("save")));
        keep(st.n_extend, Owned(intern("extend")));
        keep(st.n_concat_run, Owned(intern("concat_run")));
        keep(st.n_replace_paragraph, Owned(intern("replace_paragraph")));
        keep(st.n_tag, Owned(intern("tag")));
        keep(st.n_getnext, Owned(intern("getnext")));
        keep(st.n_get, Owned(intern("get")));
        keep(st.n_body, Owned(intern("_body")));
        keep(st.n_part, Owned(intern("part")));
        keep(st.n_rels, Owned(intern("rels")));
        keep(st.n_related_parts, Owned(intern("related_parts")));
        keep(st.n_reltype, Owned(intern("reltype")));
        keep(st.n_is_external, Owned(intern("is_external")));
        keep(st.n_target_part, Owned(intern("target_part")));
        keep(st.n_blob, Owned(intern("blob")));
        keep(st.n_blob_slot, Owned(intern("_blob")));
        keep(st.n_element_attr, Owned(intern("element")));
        // The parentheses in the format make this a one-item tuple, ("width",), not a bare string;
        // a tuple is the form the vectorcall protocol takes keyword names in.
        keep(st.width_kwnames, Owned(Py_BuildValue("(s)", "width")));
        keep(st.minus_one, Owned(PyLong_FromLong(-1)));
        keep(st.docx_suffix, str(".docx"));

        // These follow the order of the Python module's import lines, so when several packages are
        // absent the same one is met first.
        import_from(module, "docx", "Document");
        import_module(module, "re");
        import_from(module, "io", "BytesIO");
        import_caller_helper(module);
        import_module(module, "pandas");
        import_module(module, "copy");
        bind_tree(st);

        // Must be set before the class is added, since replace_paragraph_method reads it without a
        // null check.
        keep(st.default_env, Owned(PyDict_New()));
        add_plain_class(module, &spec);
    });
}

PyModuleDef_Slot module_slots[] = {MURVEL_MODULE_SLOTS(exec_module)};

}  // namespace

PyModuleDef pagefill_def = module_def<State>("murvel.pagefill", module_slots);

}  // namespace murvel::pagefill

extern "C" {
// The import system looks for PyInit_ plus the last part of the dotted name, so `pagefill` has to
// agree with "murvel.pagefill" in the definition. C linkage keeps the symbol unmangled.
MURVEL_MODULE_INIT(pagefill, murvel::pagefill::pagefill_def)
}
