// GridFill: fill the placeholders in the cells of an .xlsx template.
//
// The Python this class corresponds to:
//
//     class GridFill:
//         def __init__(self, pattern='{}', recurse=False, restore=True):
//             self.pattern = <search expression for pattern>   # else ValueError
//             self.recurse = recurse
//             self.restore = restore
//
//         def __call__(self, template_path, save_path, env=None):
//             assert template_path.endswith('.xlsx'), 'template_path must be endwith .xlsx file.'
//             assert save_path.endswith('.xlsx'), 'save_path must be endwith .xlsx file.'
//             workbook = load_workbook(template_path)
//             if env is None:
//                 env = get_outer_frame_variables()
//             except_placeholders = []
//             for worksheet in workbook.worksheets:
//                 replaced = []
//                 for row in range(1, worksheet.max_row + 1):
//                     for column in range(1, worksheet.max_column + 1):
//                         if (row, column) in replaced and not self.recurse:
//                             continue
//                         value = worksheet.cell(row, column).value
//                         if not isinstance(value, str):
//                             continue
//                         for placeholder in re.findall(self.pattern, value):
//                             _placeholder_ = <literal text of placeholder under self.pattern>
//                             try:
//                                 if _placeholder_ == value:
//                                     <whole-cell fill: picture, frame expansion or typed value>
//                                 else:
//                                     <inline fill>
//                             except:
//                                 except_placeholders.append(placeholder)
//             workbook.save(save_path)
//             workbook.close()
//             if self.restore:
//                 restore_save(template_path, save_path)
//             return except_placeholders
//
// Three points differ from that text, on purpose:
// - The column bound is the one `worksheet.max_column` gives, but that
//   property visits every cell of the sheet, so it is read at the first row
//   and then again only at the start of a row that follows a frame
//   expansion in this sheet: nothing else the scan does creates cells
//   beyond the bound.
// - A value that the workbook library refuses for a cell (a list, a series)
//   leaves the cell exactly as it was: the library marks the cell numeric
//   before it refuses, so its type and value are put back.
// - A save that fails half way leaves the file at save_path as it was (or
//   no file, if there was none): see safe_save.hpp.
#include "state.hpp"

#include "../core/safe_save.hpp"

#include <cstdint>
#include <functional>
#include <unordered_set>
#include <utility>

namespace murvel::gridfill {
namespace {

constexpr const char* init_doc =
    "__init__($self, /, pattern='{}', recurse=False, restore=True)\n--\n\n"
    "\n"
    "        Initialize with a specific placeholder pattern.\n"
    "\n"
    "        :param pattren: placeholder pattern, must be '{}' or '{{}}'.\n"
    "        :param recurse: recurse replace placeholder in replaced cell.\n"
    "        :param restore: restore resourse directories, workbook relationships, drawing tags, content types.\n"
    "        ";

constexpr const char* call_doc =
    "__call__($self, /, template_path, save_path, env=None)\n--\n\n"
    "\n"
    "        Execute the template xlsx.\n"
    "        \n"
    "        :param template_path: path to xlsx template, must be endwith .xlsx file.\n"
    "        :param save_path: path to save xlsx, must be endwith .xlsx file.\n"
    "        :param env: Variables environment - a dict mapping varible names to pandas DataFrame, Series or "
    "BytesIO.\n"
    "        If not specified use local and global variables of the caller.\n"
    "        :return: except placeholders and save the xlsx to save_path.\n"
    "        ";

// (row, column) of a cell that a frame expansion wrote.
struct CellKey {
    long long row;
    long long column;
    bool operator==(const CellKey&) const = default;
};
struct CellKeyHash {
    std::size_t operator()(const CellKey& k) const noexcept {
        return std::hash<long long>{}(k.row) * 1000003u ^ std::hash<long long>{}(k.column);
    }
};

Owned py_int(long long v) { return Owned(PyLong_FromLongLong(v)); }

long long as_index(PyObject* v) {
    Owned index(PyNumber_Index(v));
    long long n = PyLong_AsLongLong(index);
    if (n == -1 && PyErr_Occurred()) raise_current();
    return n;
}

// Put a cell back as it was before a write that the library refused. The
// library sets the numeric type before it looks at the value; a failure
// here leaves the first error the one that counts.
void put_back(const State& st, PyObject* cell, PyObject* old_value, PyObject* old_type) noexcept {
    try {
        Owned now_value = getattr(cell, st.n_value);
        if (now_value.get() != old_value) setattr(cell, st.n_value, old_value);
        Owned now_type = getattr(cell, st.n_data_type);
        if (!check(PyObject_RichCompareBool(now_type, old_type, Py_EQ))) setattr(cell, st.n_data_type, old_type);
    } catch (...) {
        murvel::detail::translate_cpp_exception();
        PyErr_Clear();
    }
}

// One call of a GridFill object.
class Filler {
public:
    Filler(PyObject* self, PyObject* module, const State& st, PyObject* env, PyObject* except_placeholders)
        : self_(self), module_(module), st_(st), ctx_{module, &st.core}, env_(env),
          except_placeholders_(except_placeholders) {}

    void scan(PyObject* worksheet) {
        replaced_.clear();
        bound_stale_ = true;
        const long long rows = as_index(getattr(worksheet, st_.n_max_row));
        long long columns = 0;
        for (long long row = 1; row <= rows; ++row) {
            if (bound_stale_) {
                columns = as_index(getattr(worksheet, st_.n_max_column));
                bound_stale_ = false;
            }
            Owned row_obj = py_int(row);
            for (long long column = 1; column <= columns; ++column) {
                if (replaced_.contains(CellKey{row, column}) && !truth(getattr(self_, st_.core.n_recurse))) continue;
                Owned column_obj = py_int(column);
                Owned value = getattr(call_method(worksheet, st_.n_cell, row_obj.get(), column_obj.get()), st_.n_value);
                if (!PyUnicode_Check(value.get())) continue;
                Owned found = placeholder::find(ctx_, getattr(self_, st_.core.n_pattern), value);
                placeholder::for_each(found, [&](PyObject* expr) {
                    Owned literal = placeholder::literal(ctx_, getattr(self_, st_.core.n_pattern), expr);
                    const bool whole = check(PyObject_RichCompareBool(literal, value, Py_EQ)) != 0;
                    Place at{worksheet, row, column, row_obj, column_obj};
                    bool filled = placeholder::guarded([&] {
                        if (whole) {
                            whole_cell(at, expr);
                        } else {
                            inline_fill(at, expr, literal);
                        }
                    });
                    if (!filled) placeholder::report(except_placeholders_, expr);
                });
            }
        }
    }

private:
    struct Place {
        PyObject* worksheet;
        long long row;
        long long column;
        PyObject* row_obj;
        PyObject* column_obj;
    };

    Owned evaluate(PyObject* expr) { return placeholder::evaluate(ctx_, expr, env_); }

    // worksheet.cell(row=row, column=column, value=value); a refused value
    // leaves the cell as it was. `cell` is the cell object when the caller
    // already holds it.
    void write(PyObject* worksheet, PyObject* row, PyObject* column, PyObject* value, PyObject* cell = nullptr) {
        Owned target = cell != nullptr ? Owned::borrowing(cell) : call_method(worksheet, st_.n_cell, row, column);
        Owned old_value = getattr(target, st_.n_value);
        Owned old_type = getattr(target, st_.n_data_type);
        Owned cell_method = getattr(worksheet, st_.n_cell);
        try {
            Owned ignored = call_kw(cell_method, 0, st_.kw_row_column_value, row, column, value);
        } catch (const PyError&) {
            {
                SavedError pending;
                put_back(st_, target, old_value, old_type);
            }
            throw;
        }
    }

    // The cell's whole text is this one placeholder: a picture, a frame
    // expansion or a typed value. The expression is evaluated again at each
    // step that needs its value.
    void whole_cell(const Place& at, PyObject* expr) {
        Owned first = evaluate(expr);
        if (isinstance(first, late(module_, st_.n_BytesIO))) {
            Owned cell_method = getattr(at.worksheet, st_.n_cell);
            Owned emptied = call_kw(cell_method, 0, st_.kw_row_column_value, at.row_obj, at.column_obj,
                                    st_.core.empty);
            Owned stream = evaluate(expr);
            Owned image = call(late(module_, st_.n_Image), stream.get());
            Owned anchor = getattr(call_method(at.worksheet, st_.n_cell, at.row_obj, at.column_obj), st_.n_coordinate);
            Owned ignored = call_method(at.worksheet, st_.n_add_image, image.get(), anchor.get());
            return;
        }
        Owned second = evaluate(expr);
        if (isinstance(second, getattr(late(module_, st_.n_pandas), st_.n_DataFrame))) {
            Owned values = getattr(evaluate(expr), st_.n_values);
            expand(at, values);
            return;
        }
        Owned third = evaluate(expr);
        write(at.worksheet, at.row_obj, at.column_obj, third);
    }

    // Spread a frame's values over the block whose top-left cell is the
    // placeholder's, rows downwards and columns to the right.
    void expand(const Place& at, PyObject* values) {
        bound_stale_ = true;  // the block may reach beyond the column bound
        const long long rows = as_index(Owned(PySequence_GetItem(getattr(values, st_.n_shape), 0)));
        for (long long i = 0; i < rows; ++i) {
            const long long columns = as_index(Owned(PySequence_GetItem(getattr(values, st_.n_shape), 1)));
            Owned i_obj = py_int(i);
            Owned row_obj = py_int(at.row + i);
            for (long long j = 0; j < columns; ++j) {
                Owned j_obj = py_int(j);
                Owned key(PyTuple_Pack(2, i_obj.get(), j_obj.get()));
                Owned value(PyObject_GetItem(values, key));
                Owned column_obj = py_int(at.column + j);
                write(at.worksheet, row_obj, column_obj, value);
                replaced_.insert(CellKey{at.row + i, at.column + j});
            }
        }
    }

    // A placeholder inside longer text: replace it in the cell's current text.
    void inline_fill(const Place& at, PyObject* expr, PyObject* literal) {
        Owned cell = call_method(at.worksheet, st_.n_cell, at.row_obj, at.column_obj);
        Owned current = getattr(cell, st_.n_value);
        Owned value = evaluate(expr);
        Owned text = placeholder::text_of(ctx_, value);
        Owned filled = call_method(current, st_.core.n_replace, literal, text.get());
        write(at.worksheet, at.row_obj, at.column_obj, filled, cell);
    }

    PyObject* self_;
    PyObject* module_;
    const State& st_;
    placeholder::Ctx ctx_;
    PyObject* env_;
    PyObject* except_placeholders_;
    std::unordered_set<CellKey, CellKeyHash> replaced_;
    bool bound_stale_ = true;
};

void init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"pattern", "recurse", "restore", nullptr};
    PyObject* pattern_literal = nullptr;
    PyObject* recurse = Py_False;
    PyObject* restore = Py_True;
    parse_args(args, kwargs, "|OOO:__init__", keywords, &pattern_literal, &recurse, &restore);
    PyObject* module = module_of(self, &gridfill_def);
    const State& st = state_of<State>(module);
    placeholder::set_pattern(placeholder::Ctx{module, &st.core}, self, pattern_literal);
    setattr(self, st.core.n_recurse, recurse);
    setattr(self, st.n_restore, restore);
}

// A copy of the template in the temporary folder, taken when save_path names
// the same file as template_path (the same path, a hard or a symbolic link),
// and removed when the call ends. Paths that are not file-system paths
// (a stream) name no file and are never the same.
class TemplateCopy {
public:
    TemplateCopy(const State& st, PyObject* module, PyObject* template_path, PyObject* save_path)
        : st_(st), module_(module) {
        if (!same_file(template_path, save_path)) return;
        Owned made = call_kw(st.mkstemp, 0, st.kw_temp_file, st.s_xlsx, str(".murvel-template-").get(), Py_None);
        Owned fd(PySequence_GetItem(made, 0));
        path_ = Owned(PySequence_GetItem(made, 1));
        try {
            Owned closed(PyObject_CallMethod(late(module, st.n_os), "close", "O", fd.get()));
            Owned copied(PyObject_CallMethod(late(module, st.n_shutil), "copyfile", "OO", template_path, path_.get()));
        } catch (...) {
            murvel::detail::translate_cpp_exception();
            remove();
            raise_current();
        }
    }
    ~TemplateCopy() { remove(); }
    TemplateCopy(const TemplateCopy&) = delete;
    TemplateCopy& operator=(const TemplateCopy&) = delete;

    PyObject* path() const { return path_.get(); }

private:
    void remove() noexcept {
        if (!path_) return;
        SavedError pending;
        PyObject* os = PyObject_GetAttr(module_, st_.n_os);
        PyObject* gone = os ? PyObject_CallMethod(os, "unlink", "O", path_.get()) : nullptr;
        if (gone == nullptr) PyErr_Clear();
        Py_XDECREF(gone);
        Py_XDECREF(os);
        path_ = Owned();
    }

    // A path the file system can be asked about without running any code of
    // the caller's: str, bytes, or a path of the standard library's own types.
    static bool plain_path(PyObject* path) {
        if (PyUnicode_Check(path) || PyBytes_Check(path)) return true;
        PyObject* pathlib = PyDict_GetItemString(PyImport_GetModuleDict(), "pathlib");  // borrowed
        if (pathlib == nullptr) return false;
        for (const char* name : {"PosixPath", "WindowsPath"}) {
            Owned type = Owned::maybe(PyObject_GetAttrString(pathlib, name));
            if (!type) {
                PyErr_Clear();
                continue;
            }
            if (reinterpret_cast<PyObject*>(Py_TYPE(path)) == type.get()) return true;
        }
        return false;
    }

    // os.path.samefile(template_path, save_path): a missing file, or a path
    // of another kind (a stream, a caller's own path type), counts as
    // another file.
    bool same_file(PyObject* template_path, PyObject* save_path) const {
        if (!plain_path(template_path) || !plain_path(save_path)) return false;
        Owned os_path = getattr(late(module_, st_.n_os), st_.n_path);
        PyObject* same = PyObject_CallMethod(os_path, "samefile", "OO", template_path, save_path);
        if (same == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_OSError) && !PyErr_ExceptionMatches(PyExc_TypeError) &&
                !PyErr_ExceptionMatches(PyExc_ValueError))
                raise_current();
            PyErr_Clear();
            return false;
        }
        return truth(Owned(same));
    }

    const State& st_;
    PyObject* module_;
    Owned path_;
};

Owned fill(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"template_path", "save_path", "env", nullptr};
    PyObject* template_path = nullptr;
    PyObject* save_path = nullptr;
    PyObject* env_arg = Py_None;
    parse_args(args, kwargs, "OO|O:__call__", keywords, &template_path, &save_path, &env_arg);
    PyObject* module = module_of(self, &gridfill_def);
    const State& st = state_of<State>(module);

    if (assertions_on(st.core)) {
        assert_suffix(st.core, template_path, st.s_xlsx, "template_path must be endwith .xlsx file.");
        assert_suffix(st.core, save_path, st.s_xlsx, "save_path must be endwith .xlsx file.");
    }
    Owned workbook = call(late(module, st.n_load_workbook), template_path);
    Owned env = call_environment(module, st.core, env_arg);

    Owned except_placeholders(PyList_New(0));
    Filler filler(self, module, st, env, except_placeholders);
    placeholder::for_each(getattr(workbook, st.n_worksheets), [&](PyObject* worksheet) { filler.scan(worksheet); });

    // Save, close and restore write save_path as one: a failure or an
    // interrupt anywhere in them leaves save_path as it was before the call.
    // When save_path is the template itself (or a link to it), the save
    // overwrites what the restoration reads: it reads a copy taken first.
    // The restore flag is read after the save; its own error leaves the
    // saved workbook.
    TemplateCopy copy(st, module, template_path, save_path);
    Owned flag_error;
    save_in_place(save_path, [&] {
        Owned saved = call_method(workbook, st.n_save, save_path);
        Owned closed = call_method(workbook, st.n_close);
        bool restore = false;
        try {
            restore = truth(getattr(self, st.n_restore));
        } catch (const PyError&) {
            flag_error = take_error();
            return;
        }
        if (restore) {
            PyObject* from = copy.path() ? copy.path() : template_path;
            Owned restored = call(late(module, st.n_restore_save), from, save_path);
        }
    });
    if (flag_error) raise_again(flag_error);
    return except_placeholders;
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

}  // namespace

PyType_Spec grid_fill_spec = {"murvel.gridfill.GridFill", sizeof(PlainObject), 0, plain_flags, slots};

}  // namespace murvel::gridfill
