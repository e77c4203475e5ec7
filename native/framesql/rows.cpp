// The rows of a table as tuples, made from its column arrays: what a bulk
// insert hands to the database driver's `executemany` (or a COPY), one row
// at a time, without a Python object per row in between.
//
// The Python this corresponds to:
//
//     def row_tuples(columns):
//         return zip(*[column.tolist() if isinstance(column, np.ndarray) else column
//                      for column in columns], strict=True)
//
// with one difference: a floating-point NaN becomes None, as the writer of
// pandas stores a missing float. A column is a list of Python objects (taken
// as they are), or a one-dimensional C-contiguous array of native integers,
// floats or booleans, read through the buffer protocol: each value becomes
// the Python int, float or bool that `array.astype(object)` would give.
#include "framesql.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <bit>
#include <new>
#include <vector>

namespace murvel::framesql {
namespace {

enum class Kind { objects, i8, i16, i32, i64, u8, u16, u32, u64, f32, f64, boolean };

struct Column {
    Kind kind = Kind::objects;
    PyObject* list = nullptr;  // owned, for Kind::objects
    Py_buffer view{};          // held, for the other kinds (view.obj owns its exporter)
};

struct RowTuples {
    PyObject_HEAD
    std::vector<Column>* columns;
    Py_ssize_t rows;
    Py_ssize_t next;
};

RowTuples* as_rows(PyObject* self) { return reinterpret_cast<RowTuples*>(self); }

void release(Column& column) {
    if (column.kind == Kind::objects) {
        Py_CLEAR(column.list);
    } else if (column.view.obj != nullptr) {
        PyBuffer_Release(&column.view);
    }
}

// The kind of a buffer's items, from its struct format (native byte order
// only) and item size; objects when the array holds anything else.
Kind kind_of(const Py_buffer& view) {
    const char* format = view.format != nullptr ? view.format : "B";
    if (*format == '@' || *format == '=' ||
        (*format == '<' && std::endian::native == std::endian::little)) {
        ++format;
    }
    if (format[0] == '\0' || format[1] != '\0') return Kind::objects;
    const Py_ssize_t size = view.itemsize;
    switch (format[0]) {
    case 'b': return size == 1 ? Kind::i8 : Kind::objects;
    case 'B': return size == 1 ? Kind::u8 : Kind::objects;
    case 'h': case 'H': case 'i': case 'I': case 'l': case 'L': case 'q': case 'Q': {
        const bool is_signed = format[0] == 'h' || format[0] == 'i' || format[0] == 'l' || format[0] == 'q';
        switch (size) {
        case 2: return is_signed ? Kind::i16 : Kind::u16;
        case 4: return is_signed ? Kind::i32 : Kind::u32;
        case 8: return is_signed ? Kind::i64 : Kind::u64;
        default: return Kind::objects;
        }
    }
    case 'f': return size == 4 ? Kind::f32 : Kind::objects;
    case 'd': return size == 8 ? Kind::f64 : Kind::objects;
    case '?': return size == 1 ? Kind::boolean : Kind::objects;
    default: return Kind::objects;
    }
}

template <class T>
T item(const Column& column, Py_ssize_t i) {
    T value;
    std::memcpy(&value, static_cast<const char*>(column.view.buf) + i * sizeof(T), sizeof(T));
    return value;
}

PyObject* float_or_none(double value) {
    if (std::isnan(value)) return Py_NewRef(Py_None);
    return PyFloat_FromDouble(value);
}

// The value of row `i` in `column`, a new reference (NULL with an error set).
PyObject* value_at(const Column& column, Py_ssize_t i) {
    switch (column.kind) {
    case Kind::objects:
        // the list is this object's own, but it stays a list that anyone
        // holding it could shorten: its length is read at each row
        if (i >= PyList_GET_SIZE(column.list)) {
            PyErr_SetString(PyExc_RuntimeError, "a column changed size while its rows were read");
            return nullptr;
        }
        return Py_NewRef(PyList_GET_ITEM(column.list, i));
    case Kind::i8: return PyLong_FromLong(item<std::int8_t>(column, i));
    case Kind::i16: return PyLong_FromLong(item<std::int16_t>(column, i));
    case Kind::i32: return PyLong_FromLong(item<std::int32_t>(column, i));
    case Kind::i64: return PyLong_FromLongLong(item<std::int64_t>(column, i));
    case Kind::u8: return PyLong_FromUnsignedLong(item<std::uint8_t>(column, i));
    case Kind::u16: return PyLong_FromUnsignedLong(item<std::uint16_t>(column, i));
    case Kind::u32: return PyLong_FromUnsignedLong(item<std::uint32_t>(column, i));
    case Kind::u64: return PyLong_FromUnsignedLongLong(item<std::uint64_t>(column, i));
    case Kind::f32: return float_or_none(item<float>(column, i));
    case Kind::f64: return float_or_none(item<double>(column, i));
    case Kind::boolean: return PyBool_FromLong(item<unsigned char>(column, i) != 0);
    }
    return nullptr;
}

PyObject* rows_next(PyObject* self) {
    return entry([&]() -> Owned {
        RowTuples* rows = as_rows(self);
        if (rows->columns == nullptr || rows->next >= rows->rows) return Owned();  // StopIteration
        const Py_ssize_t i = rows->next++;
        const auto& columns = *rows->columns;
        Owned row(PyTuple_New(static_cast<Py_ssize_t>(columns.size())));
        for (std::size_t c = 0; c < columns.size(); ++c) {
            PyTuple_SET_ITEM(row.get(), static_cast<Py_ssize_t>(c), check(value_at(columns[c], i)));
        }
        return row;
    });
}

PyObject* rows_length_hint(PyObject* self, PyObject*) {
    RowTuples* rows = as_rows(self);
    return PyLong_FromSsize_t(rows->columns == nullptr ? 0 : rows->rows - rows->next);
}

int rows_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    RowTuples* rows = as_rows(self);
    if (rows->columns != nullptr) {
        for (Column& column : *rows->columns) {
            Py_VISIT(column.list);
            Py_VISIT(column.view.obj);
        }
    }
    return 0;
}

int rows_clear(PyObject* self) {
    RowTuples* rows = as_rows(self);
    if (std::vector<Column>* columns = std::exchange(rows->columns, nullptr)) {
        for (Column& column : *columns) release(column);
        delete columns;
    }
    return 0;
}

void rows_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    rows_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMethodDef rows_methods[] = {
    {"__length_hint__", rows_length_hint, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot rows_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(rows_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(rows_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(rows_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(rows_next)},
    {Py_tp_methods, rows_methods},
    {0, nullptr},
};

// One column: a list as it is, an array of a native number type through its
// buffer; anything else is refused.
Column column_of(PyObject* value) {
    Column column;
    if (PyList_CheckExact(value)) {
        column.list = Py_NewRef(value);
        return column;
    }
    if (!PyObject_CheckBuffer(value)) {
        PyErr_Format(PyExc_TypeError, "a column must be a list or an array of numbers, not %.100s",
                     Py_TYPE(value)->tp_name);
        raise_current();
    }
    check(PyObject_GetBuffer(value, &column.view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS));
    column.kind = column.view.ndim == 1 ? kind_of(column.view) : Kind::objects;
    if (column.kind == Kind::objects) {
        PyBuffer_Release(&column.view);
        PyErr_SetString(PyExc_TypeError, "a column array must be one-dimensional, of native integers, floats or booleans");
        raise_current();
    }
    return column;
}

Py_ssize_t length_of(const Column& column) {
    if (column.kind == Kind::objects) return PyList_GET_SIZE(column.list);
    return column.view.shape != nullptr ? column.view.shape[0] : column.view.len / column.view.itemsize;
}

PyObject* row_tuples_function(PyObject* module, PyObject* columns_arg) {
    return entry([&] {
        const State& st = state(module);
        Owned columns = snapshot(columns_arg);
        auto* type = reinterpret_cast<PyTypeObject*>(st.row_tuples_type);
        Owned self(type->tp_alloc(type, 0));
        RowTuples* rows = as_rows(self);
        rows->columns = new std::vector<Column>();
        rows->rows = 0;
        rows->next = 0;
        const Py_ssize_t n = PyTuple_GET_SIZE(columns.get());
        rows->columns->reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t c = 0; c < n; ++c) {
            rows->columns->push_back(column_of(PyTuple_GET_ITEM(columns.get(), c)));
            const Py_ssize_t length = length_of(rows->columns->back());
            if (c == 0) {
                rows->rows = length;
            } else if (length != rows->rows) {
                PyErr_Format(PyExc_ValueError, "column %zd has %zd rows, column 0 has %zd", c, length, rows->rows);
                raise_current();
            }
        }
        return self;
    });
}

}  // namespace

PyType_Spec row_tuples_spec = {
    "murvel.framesql.row_tuples",
    sizeof(RowTuples),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    rows_slots,
};

PyMethodDef row_tuples_function_def = {
    "row_tuples", row_tuples_function, METH_O,
    "row_tuples(columns, /)\n--\n\n"
    "The rows of equally long columns as tuples, for a bulk insert: a column is a list of\n"
    "values, or an array of native integers, floats or booleans (a NaN becomes None)."};

}  // namespace murvel::framesql
