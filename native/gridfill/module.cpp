// murvel.gridfill: fill .xlsx templates and put back what the workbook
// library drops from them. This file only assembles the module: its state,
// its imports in their order, the class and the five repair functions.
#include "state.hpp"

namespace murvel::gridfill {

// Builds once, per module state, the strings and keyword-name tuples that later calls reuse. It
// must finish before code reads an n_, s_ or kw_ member.
void bind_state(State& st) {
    bind_core(st.core);
// One list entry yields both the member and its text: mkstemp fills st.n_mkstemp with the interned
// "mkstemp". A name added to either list therefore needs a matching n_ member in State.
#define MURVEL_GRIDFILL_BIND(name) keep(st.n_##name, Owned(intern(#name)));
    MURVEL_GRIDFILL_NAMES(MURVEL_GRIDFILL_BIND)
    MURVEL_GRIDFILL_FILLER_NAMES(MURVEL_GRIDFILL_BIND)
#undef MURVEL_GRIDFILL_BIND
    keep(st.kw_row_column_value, Owned(Py_BuildValue("(sss)", "row", "column", "value")));
    // These tuples hold keyword names only. Call sites pass the values by position, so reordering
    // a tuple here silently swaps arguments there.
    keep(st.kw_xml_write, Owned(Py_BuildValue("(ss)", "encoding", "xml_declaration")));
    // The parentheses in "(s)" make a one-element tuple; a plain "s" would build a bare string.
    keep(st.kw_ignore_errors, Owned(Py_BuildValue("(s)", "ignore_errors")));
    keep(st.kw_exist_ok, Owned(Py_BuildValue("(s)", "exist_ok")));
    keep(st.kw_safe_parser, Owned(Py_BuildValue("(ss)", "resolve_entities", "no_network")));
    keep(st.kw_temp_file, Owned(Py_BuildValue("(sss)", "suffix", "prefix", "dir")));
    keep(st.s_xlsx, str(".xlsx"));
    keep(st.s_xml, str(".xml"));
    keep(st.s_rels, str(".rels"));
    keep(st.s_utf8, str("UTF-8"));
    // restore_by_parts opens both packages with this mode, and Merge::pack writes with s_w.
    keep(st.s_r, str("r"));
    keep(st.s_w, str("w"));
    keep(st.s_id, str("Id"));
    keep(st.s_type, str("Type"));
    keep(st.s_target, str("Target"));
    keep(st.s_part_name, str("PartName"));
    keep(st.s_content_type, str("ContentType"));
    keep(st.s_none, str("None"));
    keep(st.s_formula, str("f"));
    keep(st.s_string, str("s"));
    keep(st.s_amp, str("&"));
    keep(st.s_amp_amp, str("&&"));
}

// ---------------------------------------------------------------------------

namespace {

int exec_module(PyObject* module) {
    return entry_int([&] {
        State& st = state_of<State>(module);
        // Comes first because the mkstemp lookup below already needs st.n_mkstemp.
        bind_state(st);
        import_from(module, "openpyxl", "load_workbook");
        import_from(module, "openpyxl.drawing.image", "Image");
        import_module(module, "re");
        import_from(module, "io", "BytesIO");
        import_caller_helper(module);
        import_module(module, "os");
        import_module(module, "shutil");
        import_module(module, "zipfile");
        import_from(module, "tempfile", "TemporaryDirectory");
        import_from(module, "lxml", "etree");
        import_module(module, "xml.etree.ElementTree", "ET");
        import_module(module, "pandas");
        {
            // The package is written beside save_path first, then moved in.
            Owned tempfile(PyImport_ImportModule("tempfile"));
            keep(st.mkstemp, getattr(tempfile, st.n_mkstemp));
        }
        add_plain_class(module, &grid_fill_spec);
        // A function object keeps a pointer to its PyMethodDef, so the definitions must outlive
        // the module; this array of pointers may be local.
        PyMethodDef* functions[] = {&restore_save_def, &restore_drawing_tags_def, &fix_workbook_relationships_def,
                                    &fix_worksheet_relationships_def, &fix_content_types_def};
        Owned name(PyModule_GetNameObject(module));
        for (PyMethodDef* def : functions) {
            // Passing module as self lets each function reach this module's state; name becomes
            // its __module__.
            Owned function(PyCFunction_NewEx(def, module, name));
            // PyModule_AddObjectRef takes its own reference, so function still releases the one it
            // owns.
            check(PyModule_AddObjectRef(module, def->ml_name, function));
        }
    });
}

PyModuleDef_Slot module_slots[] = {MURVEL_MODULE_SLOTS(exec_module)};

}  // namespace

PyModuleDef gridfill_def = module_def<State>("murvel.gridfill", module_slots);

}  // namespace murvel::gridfill

extern "C" {
// Python looks the init function up by its unmangled symbol, hence the C linkage and the fully
// qualified definition name.
MURVEL_MODULE_INIT(gridfill, murvel::gridfill::gridfill_def)
}
