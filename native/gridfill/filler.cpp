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
//             template_path, save_path = fspath_of(template_path), fspath_of(save_path)   # a Path as its text
//             assert ends_with(template_path, '.xlsx'), 'template_path must be endwith .xlsx file.'  # any case
//             assert ends_with(save_path, '.xlsx'), 'save_path must be endwith .xlsx file.'
//             workbook = load_workbook(template_path)
//             if env is None:
//                 env = get_outer_frame_variables()
//             elif not isinstance(env, dict) and isinstance(env, collections.abc.Mapping):
//                 env = dict(env)                          # a copy: its changes stay in it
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
// Points that differ from that text, on purpose:
// - The scan visits the cells the sheet stores (and those a frame expansion
//   writes), in the same row-by-row order, not every position of the used
//   rectangle: a position that holds no cell holds no text, and asking the
//   library for it would create it. The bounds stay those of the text: the
//   row bound is the last stored row when the sheet's scan starts, the
//   column bound grows by a frame's width from the row after the frame.
// - In a formula cell, an array constant (`{1,2;3,4}`, `{"a","b"}`) is part
//   of the formula, not a placeholder: it is neither evaluated nor listed.
// - A value is data: a string value that begins with "=" is stored as text,
//   never as a formula. A formula of the template stays a formula when a
//   placeholder inside it is filled.
// - A placeholder that fails leaves its place as it was: a refused value,
//   a value the file cannot hold (a time with a time zone), a stream that is
//   no picture, a frame with one such value (the frame is written whole or
//   not at all).
// - After a sheet's cells, its page headers and footers are filled by the
//   inline rules, in this order: odd, even and first page header, then odd,
//   even and first page footer; left, centre, right part of each. A value's
//   "&" is doubled there, as the header format wants a literal ampersand.
// - A save that fails half way leaves the file at save_path as it was (or
//   no file, if there was none): see safe_save.hpp.
#include "state.hpp"

#include "../core/safe_save.hpp"

#include <datetime.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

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

// (row, column) of a cell, ordered as the scan visits cells: row by row,
// then column by column.
// "Sheet1!B4": where a cell stands, for the log.
Owned cell_place(PyObject* worksheet, long long row, long long column) {
    char letters[8];
    int n = 0;
    for (long long c = column; c > 0 && n < 7; c = (c - 1) / 26) letters[n++] = static_cast<char>('A' + (c - 1) % 26);
    std::string name(letters, letters + n);
    std::reverse(name.begin(), name.end());
    Owned title(PyObject_GetAttrString(worksheet, "title"));
    return Owned(PyUnicode_FromFormat("%S!%s%lld", title.get(), name.c_str(), row));
}

struct CellKey {
    long long row;
    long long column;
    bool operator==(const CellKey&) const = default;
    auto operator<=>(const CellKey&) const = default;
};
struct CellKeyHash {
    std::size_t operator()(const CellKey& k) const noexcept {
        return std::hash<long long>{}(k.row) * 1000003u ^ std::hash<long long>{}(k.column);
    }
};

// How many cells a native loop walks between two looks at pending signals.
constexpr long long signal_interval = 4096;
// A frame of this many rows or more tells its progress to the log every as many rows.
constexpr long long progress_rows = 5000;

Owned py_int(long long v) { return Owned(PyLong_FromLongLong(v)); }

long long as_index(PyObject* v) {
    Owned index(PyNumber_Index(v));
    long long n = PyLong_AsLongLong(index);
    if (n == -1 && PyErr_Occurred()) raise_current();
    return n;
}

// Does `text` (a str) begin with `c`?
bool starts_with(PyObject* text, Py_UCS4 c) {
    return PyUnicode_GET_LENGTH(text) > 0 && PyUnicode_READ_CHAR(text, 0) == c;
}

// An Excel array constant's content: constants separated by "," (columns)
// and ";" (rows), spaces around them allowed. A constant is a number
// (sign, digits, decimal point, exponent), a string in double quotes with
// "" for a quote, TRUE or FALSE in any case, or an error value (#N/A,
// #DIV/0!, #NAME? ...).
class ArrayConstant {
public:
    static bool matches(PyObject* content) {
        ArrayConstant p(content);
        p.blanks();
        do {
            p.blanks();
            if (!p.constant()) return false;
            p.blanks();
        } while (p.separator());
        return p.at_end();
    }

private:
    explicit ArrayConstant(PyObject* text)
        : kind_(PyUnicode_KIND(text)), data_(PyUnicode_DATA(text)), n_(PyUnicode_GET_LENGTH(text)) {}

    Py_UCS4 peek(Py_ssize_t ahead = 0) const { return i_ + ahead < n_ ? PyUnicode_READ(kind_, data_, i_ + ahead) : 0; }
    bool at_end() const { return i_ >= n_; }
    static bool digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }
    static bool letter(Py_UCS4 c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
    void blanks() {
        while (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n') ++i_;
    }
    bool separator() {
        if (peek() != ',' && peek() != ';') return false;
        ++i_;
        return true;
    }
    bool constant() {
        const Py_UCS4 c = peek();
        if (c == '"') return quoted();
        if (c == '#') return error_value();
        if (letter(c)) return boolean();
        return number();
    }
    bool quoted() {
        for (++i_; i_ < n_; ++i_) {
            if (peek() != '"') continue;
            if (peek(1) != '"') {
                ++i_;
                return true;
            }
            ++i_;  // "" stands for one quote
        }
        return false;
    }
    bool error_value() {
        const Py_ssize_t start = ++i_;
        while (letter(peek()) || digit(peek()) || peek() == '/' || peek() == '_') ++i_;
        if (i_ == start) return false;
        if (peek() == '!' || peek() == '?') ++i_;
        return true;
    }
    bool boolean() {
        const Py_ssize_t start = i_;
        while (letter(peek())) ++i_;
        const Py_ssize_t length = i_ - start;
        auto is = [&](const char* word) {
            for (Py_ssize_t k = 0; k < length; ++k) {
                Py_UCS4 c = PyUnicode_READ(kind_, data_, start + k);
                if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
                if (word[k] == '\0' || c != static_cast<Py_UCS4>(word[k])) return false;
            }
            return word[length] == '\0';
        };
        return is("TRUE") || is("FALSE");
    }
    bool number() {
        if (peek() == '+' || peek() == '-') ++i_;
        Py_ssize_t digits = 0;
        while (digit(peek())) ++i_, ++digits;
        if (peek() == '.') {
            ++i_;
            while (digit(peek())) ++i_, ++digits;
        }
        if (digits == 0) return false;
        if (peek() == 'e' || peek() == 'E') {
            ++i_;
            if (peek() == '+' || peek() == '-') ++i_;
            if (!digit(peek())) return false;
            while (digit(peek())) ++i_;
        }
        return true;
    }

    int kind_;
    const void* data_;
    Py_ssize_t n_;
    Py_ssize_t i_ = 0;
};

// Is the placeholder `literal` (found in a formula's text, around the
// expression `expr`) one single-brace group holding an array constant?
bool is_array_constant(PyObject* literal, PyObject* expr) {
    Owned braced(PyUnicode_FromFormat("{%U}", expr));
    if (!check(PyObject_RichCompareBool(literal, braced, Py_EQ))) return false;
    return ArrayConstant::matches(expr);
}

// ---------------------------------------------------------------------------
// A value filled into a placeholder inside a template's formula. The value
// is data: whatever it holds, the formula's structure stays the template's.
//
// Where the placeholder stands decides how the value goes in:
// - outside quotes: a number as a number literal, True/False as TRUE/FALSE,
//   a string as a string literal ("..." with each " doubled);
// - inside a string literal ("...{name}..."): a string, number or boolean
//   as its text with each " doubled, no quotes added;
// - inside a quoted sheet or workbook name ('...{sheet}...'): the same, with
//   each ' doubled;
// - inside brackets (a structured or external reference): nothing.
// Any other value (None, a date, a list, bytes ...), a place that takes no
// value, a string literal that grows past the 255 characters a formula's
// text constant may hold, or a formula past 8192 characters raises
// ValueError: the placeholder is listed and the cell keeps its formula.

constexpr std::size_t formula_string_limit = 255;
constexpr std::size_t formula_length_limit = 8192;

std::u32string ucs4(PyObject* text) {
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    std::u32string out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(PyUnicode_READ(kind, data, i));
    return out;
}

Owned from_ucs4(const std::u32string& text) {
    return Owned(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(), static_cast<Py_ssize_t>(text.size())));
}

std::u32string ascii(const char* text) {
    std::u32string out;
    for (; *text != '\0'; ++text) out.push_back(static_cast<unsigned char>(*text));
    return out;
}

[[noreturn]] void refuse_in_formula(const char* why, PyObject* value) {
    PyErr_Format(PyExc_ValueError, "%s in a formula: %.100s", why, value ? Py_TYPE(value)->tp_name : "");
    raise_current();
}

// The text of a finite double as a formula's number literal (the shortest
// text that reads back as the same double).
std::u32string double_literal(double d, PyObject* value) {
    if (!std::isfinite(d)) refuse_in_formula("a number that is not finite cannot stand", value);
    char* text = PyOS_double_to_string(d, 'r', 0, 0, nullptr);
    if (text == nullptr) raise_current();
    std::u32string out = ascii(text);
    PyMem_Free(text);
    return out;
}

// A number's literal; empty when `value` is no number. A number is an int
// (or anything with __index__, a bool excepted), a float, a
// numbers.Real or a decimal.Decimal; what is no int goes through float().
std::u32string number_literal(PyObject* value) {
    if (PyBool_Check(value)) return {};
    if (PyFloat_Check(value)) return double_literal(PyFloat_AS_DOUBLE(value), value);
    if (PyIndex_Check(value)) {
        Owned index(PyNumber_Index(value));
        const double d = PyLong_AsDouble(index);
        if (d == -1.0 && PyErr_Occurred()) raise_current();  // past the range of a number the file holds
        Owned text(PyObject_Str(index));                     // an exact int: no code of the caller's
        return ucs4(text);
    }
    if (PyUnicode_Check(value) || PyBytes_Check(value) || value == Py_None) return {};
    bool number = false;
    for (const char* module_name : {"numbers", "decimal"}) {
        Owned module(PyImport_ImportModule(module_name));
        Owned type = getattr(module, Owned(PyUnicode_FromString(module_name[0] == 'n' ? "Real" : "Decimal")));
        if (isinstance(value, type)) {
            number = true;
            break;
        }
    }
    if (!number) return {};
    Owned as_float(PyNumber_Float(value));
    return double_literal(PyFloat_AS_DOUBLE(as_float.get()), value);
}

enum class FormulaPlace { plain, string, name, bracket };

// What goes into the formula for `value` at a place of kind `place`.
std::u32string formula_piece(const placeholder::Ctx& ctx, PyObject* value, FormulaPlace place) {
    auto quoted = [](const std::u32string& text, char32_t quote) {
        std::u32string out;
        for (char32_t c : text) {
            out.push_back(c);
            if (c == quote) out.push_back(c);
        }
        return out;
    };
    if (place == FormulaPlace::bracket) refuse_in_formula("a value cannot stand inside a bracketed reference", value);
    if (PyUnicode_Check(value)) {
        std::u32string text = ucs4(placeholder::text_of(ctx, value));
        if (place == FormulaPlace::plain) return U"\"" + quoted(text, U'"') + U"\"";
        return quoted(text, place == FormulaPlace::string ? U'"' : U'\'');
    }
    std::u32string number = number_literal(value);
    const bool boolean = PyBool_Check(value);
    if (number.empty() && !boolean) refuse_in_formula("only a string, a number or a boolean can stand", value);
    if (place == FormulaPlace::plain) return boolean ? ascii(value == Py_True ? "TRUE" : "FALSE") : number;
    // Inside quotes a number or boolean goes in as the inline rule's text.
    return quoted(ucs4(placeholder::text_of(ctx, value)), place == FormulaPlace::string ? U'"' : U'\'');
}

// Reads a formula's text one character at a time and tells where each
// character stands: outside quotes, inside "..." (with "" for a quote),
// inside '...' (a quoted name, '' for a quote) or inside [...] (nested; ' in
// there escapes the next character).
class FormulaReader {
public:
    FormulaPlace place() const { return place_; }
    // Would `text`, read at the current place, leave that place or end it?
    bool leaves(const std::u32string& text) const {
        for (char32_t c : text) {
            switch (place_) {
            case FormulaPlace::plain: if (c == '"' || c == '\'' || c == '[' || c == ']') return true; break;
            case FormulaPlace::string: if (c == '"') return true; break;
            case FormulaPlace::name: if (c == '\'') return true; break;
            case FormulaPlace::bracket: return true;
            }
        }
        return false;
    }
    // Read the character at `formula[i]`; returns how many characters it took.
    std::size_t read(const std::u32string& formula, std::size_t i) {
        const char32_t c = formula[i];
        const char32_t next = i + 1 < formula.size() ? formula[i + 1] : 0;
        switch (place_) {
        case FormulaPlace::plain:
            if (c == '"') place_ = FormulaPlace::string;
            else if (c == '\'') place_ = FormulaPlace::name;
            else if (c == '[') place_ = FormulaPlace::bracket, depth_ = 1;
            return 1;
        case FormulaPlace::string:
            if (c == '"' && next == '"') return 2;
            if (c == '"') place_ = FormulaPlace::plain;
            return 1;
        case FormulaPlace::name:
            if (c == '\'' && next == '\'') return 2;
            if (c == '\'') place_ = FormulaPlace::plain;
            return 1;
        case FormulaPlace::bracket:
            if (c == '\'') return next != 0 ? 2 : 1;
            if (c == '[') ++depth_;
            if (c == ']' && --depth_ == 0) place_ = FormulaPlace::plain;
            return 1;
        }
        return 1;
    }

private:
    FormulaPlace place_ = FormulaPlace::plain;
    int depth_ = 0;
};

// The formula's string literals all within the length a text constant may
// have (a doubled quote counts once), and the formula within its length.
void check_formula_limits(const std::u32string& formula) {
    if (formula.size() > formula_length_limit + 1) refuse_in_formula("the filled formula is too long", nullptr);
    FormulaReader reader;
    std::size_t literal = 0;
    for (std::size_t i = 0; i < formula.size();) {
        const bool inside = reader.place() == FormulaPlace::string;
        const std::size_t took = reader.read(formula, i);
        if (inside && reader.place() == FormulaPlace::string) literal += 1;
        else literal = 0;
        if (literal > formula_string_limit) refuse_in_formula("a filled text constant is too long", nullptr);
        i += took;
    }
}

// The template formula `formula` with every occurrence of `literal` (left to
// right, as str.replace finds them) replaced by `value` as the place of
// that occurrence wants it.
Owned fill_formula(const placeholder::Ctx& ctx, PyObject* formula, PyObject* literal, PyObject* value) {
    const std::u32string text = ucs4(formula);
    const std::u32string needle = ucs4(literal);
    std::u32string out;
    out.reserve(text.size());
    FormulaReader reader;
    std::u32string pieces[4];
    bool made[4] = {false, false, false, false};
    for (std::size_t i = 0; i < text.size();) {
        if (!needle.empty() && text.compare(i, needle.size(), needle) == 0) {
            if (reader.leaves(needle)) refuse_in_formula("a placeholder that crosses quotes or brackets cannot stand", value);
            const auto k = static_cast<std::size_t>(reader.place());
            if (!made[k]) {
                pieces[k] = formula_piece(ctx, value, reader.place());
                made[k] = true;
            }
            out += pieces[k];
            i += needle.size();
            continue;
        }
        const std::size_t took = reader.read(text, i);
        out.append(text, i, took);
        i += took;
    }
    check_formula_limits(out);
    return from_ucs4(out);
}

// The library keeps a time zone in a cell, or a character that XML cannot
// hold in a cell's text, but cannot save it: refuse such a value before it
// is written, as the save would (any date, time or duration whose `tzinfo`
// is set; a str with such a character).
void refuse_unsaveable(const State& st, PyObject* value) {
    placeholder::refuse_unholdable(value);
    if (PyDateTimeAPI == nullptr) {
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr) raise_current();
    }
    if (!PyDate_Check(value) && !PyTime_Check(value) && !PyDelta_Check(value)) return;
    Owned zone = Owned::maybe(PyObject_GetAttr(value, st.n_tzinfo));
    if (!zone) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
        PyErr_Clear();
        return;
    }
    if (zone.get() == Py_None) return;
    PyErr_SetString(PyExc_TypeError, "a time zone cannot be stored in a workbook cell");
    raise_current();
}

// A cell as it was before a write: its value, data type and, when asked,
// number format. Putting it back undoes the write; a failure while putting
// back leaves the first error the one that counts.
struct CellState {
    Owned cell;
    Owned value;
    Owned type;
    Owned format;  // null: not taken

    static CellState take(const State& st, PyObject* cell, bool with_format) {
        CellState s{Owned::borrowing(cell), getattr(cell, st.n_value), getattr(cell, st.n_data_type), Owned()};
        if (with_format) s.format = getattr(cell, st.n_number_format);
        return s;
    }

    void put_back(const State& st) const noexcept {
        try {
            Owned now_value = getattr(cell, st.n_value);
            if (now_value.get() != value.get()) setattr(cell, st.n_value, value);
            Owned now_type = getattr(cell, st.n_data_type);
            if (!check(PyObject_RichCompareBool(now_type, type, Py_EQ))) setattr(cell, st.n_data_type, type);
            if (format) {
                Owned now_format = getattr(cell, st.n_number_format);
                if (!check(PyObject_RichCompareBool(now_format, format, Py_EQ)))
                    setattr(cell, st.n_number_format, format);
            }
        } catch (...) {
            murvel::detail::translate_cpp_exception();
            PyErr_Clear();
        }
    }
};

// The cells a sheet stores, with their cell objects, in scan order. A sheet
// that keeps no `_cells` dictionary gives every position of its used
// rectangle instead, without cell objects.
struct Stored {
    CellKey key;
    Owned cell;  // null: ask the sheet for it
};

std::vector<Stored> stored_cells(const State& st, PyObject* worksheet) {
    std::vector<Stored> cells;
    Owned dict = Owned::maybe(PyObject_GetAttr(worksheet, st.n__cells));
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
        PyErr_Clear();
    }
    if (dict && PyDict_Check(dict.get())) {
        Owned items(PyDict_Items(dict));  // a new list, read with a check of each item
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            Owned item = Owned::borrowing(PyList_GET_ITEM(items.get(), i));
            PyObject* key = PyTuple_Check(item.get()) && PyTuple_GET_SIZE(item.get()) == 2
                                ? PyTuple_GET_ITEM(item.get(), 0)
                                : nullptr;
            if (key == nullptr || !PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2) {
                PyErr_SetString(PyExc_TypeError, "a worksheet cell key must be a (row, column) pair");
                raise_current();
            }
            const long long row = as_index(PyTuple_GET_ITEM(key, 0));
            const long long column = as_index(PyTuple_GET_ITEM(key, 1));
            cells.push_back(Stored{CellKey{row, column}, Owned::borrowing(PyTuple_GET_ITEM(item.get(), 1))});
            if (i % signal_interval == signal_interval - 1) check(PyErr_CheckSignals());
        }
        std::sort(cells.begin(), cells.end(), [](const Stored& a, const Stored& b) { return a.key < b.key; });
        return cells;
    }
    const long long rows = as_index(getattr(worksheet, st.n_max_row));
    const long long columns = as_index(getattr(worksheet, st.n_max_column));
    for (long long row = 1; row <= rows; ++row)
        for (long long column = 1; column <= columns; ++column) cells.push_back(Stored{CellKey{row, column}, Owned()});
    return cells;
}

// One call of a GridFill object.
class Filler {
public:
    Filler(PyObject* self, PyObject* module, const State& st, PyObject* env, PyObject* except_placeholders)
        : self_(self), module_(module), st_(st), ctx_{module, &st.core}, env_(env),
          except_placeholders_(except_placeholders) {}

    // Fill one sheet: its cells, then its page headers and footers.
    void sheet(PyObject* worksheet) {
        scan(worksheet);
        headers_and_footers(worksheet);
    }

private:
    struct Place {
        PyObject* worksheet;
        long long row;
        long long column;
        PyObject* row_obj;
        PyObject* column_obj;
    };

    // Visit the sheet's cells row by row as the text's rectangle scan would,
    // but only where a cell is stored: the cells stored when the scan starts,
    // merged with the cells that frame expansions write on the way.
    void scan(PyObject* worksheet) {
        replaced_.clear();
        written_.clear();
        std::vector<Stored> cells = stored_cells(st_, worksheet);
        long long rows = 1;
        long long columns = 1;
        for (const Stored& s : cells) {
            rows = std::max(rows, s.key.row);
            columns = std::max(columns, s.key.column);
        }
        next_columns_ = columns;  // a frame widens the bound from the row after it
        long long current_row = 0;
        CellKey last{0, 0};
        std::size_t i = 0;
        long long visited = 0;
        for (;;) {
            while (!written_.empty() && !(last < *written_.begin())) written_.erase(written_.begin());
            const bool from_stored = i < cells.size() && (written_.empty() || !(*written_.begin() < cells[i].key));
            if (!from_stored && written_.empty()) break;
            const CellKey key = from_stored ? cells[i].key : *written_.begin();
            Owned cell = from_stored ? cells[i].cell : Owned();
            if (from_stored) {
                ++i;
            } else {
                written_.erase(written_.begin());
            }
            if (!(last < key)) continue;  // stored and written: visited once
            if (key.row > rows) break;
            if (key.row != current_row) {
                current_row = key.row;
                columns = next_columns_;
            }
            if (key.column > columns) continue;
            last = key;
            if (++visited % signal_interval == 0) check(PyErr_CheckSignals());
            visit(worksheet, key, cell);
        }
    }

    void visit(PyObject* worksheet, CellKey key, Owned cell) {
        if (replaced_.contains(key) && !truth(getattr(self_, st_.core.n_recurse))) return;
        Owned row_obj;
        Owned column_obj;
        if (!cell) {
            row_obj = py_int(key.row);
            column_obj = py_int(key.column);
            cell = call_method(worksheet, st_.n_cell, row_obj.get(), column_obj.get());
        }
        Owned value = getattr(cell, st_.n_value);
        if (!PyUnicode_Check(value.get())) return;
        Owned found = snapshot(placeholder::find(ctx_, getattr(self_, st_.core.n_pattern), value));
        const Py_ssize_t n = PyTuple_GET_SIZE(found.get());
        if (n == 0) return;
        const bool formula = starts_with(value, '=');
        if (!row_obj) {
            row_obj = py_int(key.row);
            column_obj = py_int(key.column);
        }
        const Place at{worksheet, key.row, key.column, row_obj, column_obj};
        placeholder::At here([&] { return cell_place(worksheet, key.row, key.column); });
        for (Py_ssize_t k = 0; k < n; ++k) {
            PyObject* expr = PyTuple_GET_ITEM(found.get(), k);
            Owned literal = placeholder::literal(ctx_, getattr(self_, st_.core.n_pattern), expr);
            if (formula && is_array_constant(literal, expr)) continue;
            const bool whole = check(PyObject_RichCompareBool(literal, value, Py_EQ)) != 0;
            bool filled = placeholder::guarded([&] {
                if (whole) {
                    whole_cell(at, expr);
                } else {
                    inline_fill(at, expr, literal);
                }
            });
            if (!filled) placeholder::report(except_placeholders_, expr);
        }
    }

    Owned evaluate(PyObject* expr) { return placeholder::evaluate(ctx_, expr, env_); }

    // worksheet.cell(row=row, column=column, value=value); a refused value
    // leaves the cell as it was. Unless `formula_kept` (the template's
    // formula, filled inline), a text that the library takes for a formula is
    // stored as text. `cell` is the cell object when the caller already
    // holds it.
    void write(PyObject* worksheet, PyObject* row, PyObject* column, PyObject* value, bool formula_kept,
               PyObject* cell = nullptr) {
        Owned target = cell != nullptr ? Owned::borrowing(cell) : call_method(worksheet, st_.n_cell, row, column);
        CellState before = CellState::take(st_, target, false);
        Owned cell_method = getattr(worksheet, st_.n_cell);
        try {
            Owned ignored = call_kw(cell_method, 0, st_.kw_row_column_value, row, column, value);
            if (!formula_kept) as_text(target, value);
        } catch (const PyError&) {
            {
                SavedError pending;
                before.put_back(st_);
            }
            throw;
        }
    }

    // A string value (or bytes, which the library decodes) is data: if the
    // library made a formula of it, store it as text.
    void as_text(PyObject* cell, PyObject* value) {
        if (!PyUnicode_Check(value) && !PyBytes_Check(value)) return;
        Owned type = getattr(cell, st_.n_data_type);
        if (check(PyObject_RichCompareBool(type, st_.s_formula, Py_EQ))) setattr(cell, st_.n_data_type, st_.s_string);
    }

    // The cell's whole text is this one placeholder: a picture, a frame
    // expansion or a typed value. The expression is evaluated again at each
    // step that needs its value.
    void whole_cell(const Place& at, PyObject* expr) {
        Owned first = evaluate(expr);
        if (Owned types = placeholder::value_types_of(first)) {
            // a murvel.values picture, link or rich text: murvel.values
            // writes the cell; what it wrote goes if it fails
            Owned cell = call_method(at.worksheet, st_.n_cell, at.row_obj, at.column_obj);
            CellState before = CellState::take(st_, cell, false);
            try {
                Owned into = getattr(types, Owned(intern("_into_cell")));
                Owned ignored = call(into, first.get(), at.worksheet, cell.get());
            } catch (const PyError&) {
                {
                    SavedError pending;
                    before.put_back(st_);
                }
                throw;
            }
            return;
        }
        if (isinstance(first, late(module_, st_.n_BytesIO))) {
            // The picture is read before the cell is emptied: a stream that
            // holds none leaves the cell as it was.
            Owned stream = evaluate(expr);
            Owned image = call(late(module_, st_.n_Image), stream.get());
            Owned cell = call_method(at.worksheet, st_.n_cell, at.row_obj, at.column_obj);
            CellState before = CellState::take(st_, cell, false);
            try {
                Owned cell_method = getattr(at.worksheet, st_.n_cell);
                Owned emptied = call_kw(cell_method, 0, st_.kw_row_column_value, at.row_obj, at.column_obj,
                                        st_.core.empty);
                Owned anchor = getattr(cell, st_.n_coordinate);
                Owned ignored = call_method(at.worksheet, st_.n_add_image, image.get(), anchor.get());
            } catch (const PyError&) {
                {
                    SavedError pending;
                    before.put_back(st_);
                }
                throw;
            }
            return;
        }
        Owned second = evaluate(expr);
        if (isinstance(second, getattr(late(module_, st_.n_pandas), st_.n_DataFrame))) {
            Owned values = getattr(evaluate(expr), st_.n_values);
            expand(at, values);
            return;
        }
        Owned third = evaluate(expr);
        refuse_unsaveable(st_, third);
        write(at.worksheet, at.row_obj, at.column_obj, third, false);
    }

    // Spread a frame's values over the block whose top-left cell is the
    // placeholder's, rows downwards and columns to the right. The block is
    // written whole or not at all: every value is read and checked first,
    // and a write that the library refuses puts back the cells written
    // before it (and removes those it created).
    void expand(const Place& at, PyObject* values) {
        Owned shape = snapshot(getattr(values, st_.n_shape));
        if (PyTuple_GET_SIZE(shape.get()) < 2) {
            PyErr_SetString(PyExc_ValueError, "a frame's values must have two dimensions");
            raise_current();
        }
        const long long rows = as_index(PyTuple_GET_ITEM(shape.get(), 0));
        const long long columns = as_index(PyTuple_GET_ITEM(shape.get(), 1));
        if (rows <= 0 || columns <= 0) return;
        // A long write tells its progress to the log, if anyone listens.
        placeholder::Fill* log = rows >= progress_rows ? placeholder::Fill::current() : nullptr;
        if (log != nullptr && !log->wants_progress()) log = nullptr;
        auto tell = [&](long long done) {
            Owned where = cell_place(at.worksheet, at.row, at.column);
            log->progress(Owned(PyUnicode_FromFormat("frame at %U: %lld of %lld rows written", where.get(), done, rows)));
        };

        std::vector<Owned> block;
        long long count = 0;
        for (long long i = 0; i < rows; ++i) {
            Owned i_obj = py_int(i);
            for (long long j = 0; j < columns; ++j) {
                Owned j_obj = py_int(j);
                Owned key(PyTuple_Pack(2, i_obj.get(), j_obj.get()));
                Owned value(PyObject_GetItem(values, key));
                refuse_unsaveable(st_, value);
                block.push_back(std::move(value));
                if (++count % signal_interval == 0) check(PyErr_CheckSignals());
            }
        }

        Owned dict = Owned::maybe(PyObject_GetAttr(at.worksheet, st_.n__cells));
        if (!dict) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
            PyErr_Clear();
        } else if (!PyDict_Check(dict.get())) {
            dict = Owned();
        }
        struct Undo {
            Owned key;        // the sheet's key of a cell this block created
            CellState state;  // or the state of a cell it overwrote
        };
        std::vector<Undo> undo;
        Owned cell_method = getattr(at.worksheet, st_.n_cell);
        try {
            std::size_t k = 0;
            for (long long i = 0; i < rows; ++i) {
                Owned row_obj = py_int(at.row + i);
                for (long long j = 0; j < columns; ++j, ++k) {
                    Owned column_obj = py_int(at.column + j);
                    PyObject* value = block[k].get();
                    if (dict) {
                        Owned key(PyTuple_Pack(2, row_obj.get(), column_obj.get()));
                        Owned held = Owned::borrowing(PyDict_GetItemWithError(dict, key));
                        if (!held && PyErr_Occurred()) raise_current();
                        if (held) {
                            undo.push_back(Undo{Owned(), CellState::take(st_, held, true)});
                        } else {
                            undo.push_back(Undo{std::move(key), CellState{}});
                        }
                    } else {
                        Owned held = call_method(at.worksheet, st_.n_cell, row_obj.get(), column_obj.get());
                        undo.push_back(Undo{Owned(), CellState::take(st_, held, true)});
                    }
                    Owned cell = call_kw(cell_method, 0, st_.kw_row_column_value, row_obj.get(), column_obj.get(),
                                         value);
                    as_text(cell, value);
                    if (k % signal_interval == signal_interval - 1) check(PyErr_CheckSignals());
                }
                if (log != nullptr && (i + 1) % progress_rows == 0 && i + 1 < rows) tell(i + 1);
            }
        } catch (const PyError&) {
            SavedError pending;
            for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
                if (it->state.cell) {
                    it->state.put_back(st_);
                } else if (PyDict_DelItem(dict, it->key) < 0) {
                    PyErr_Clear();
                }
            }
            throw;
        }
        for (long long i = 0; i < rows; ++i) {
            for (long long j = 0; j < columns; ++j) {
                const CellKey key{at.row + i, at.column + j};
                replaced_.insert(key);
                written_.insert(key);
            }
        }
        next_columns_ = std::max(next_columns_, at.column + columns - 1);
        if (log != nullptr) tell(rows);
    }

    // A placeholder inside longer text: replace it in the cell's current text.
    void inline_fill(const Place& at, PyObject* expr, PyObject* literal) {
        Owned cell = call_method(at.worksheet, st_.n_cell, at.row_obj, at.column_obj);
        Owned current = getattr(cell, st_.n_value);
        const bool formula = check(PyObject_RichCompareBool(getattr(cell, st_.n_data_type), st_.s_formula, Py_EQ));
        Owned value = evaluate(expr);
        Owned filled;
        if (formula && PyUnicode_Check(current.get())) {
            filled = fill_formula(ctx_, current, literal, value);
        } else {
            Owned text = placeholder::text_of(ctx_, value);
            filled = call_method(current, st_.core.n_replace, literal, text.get());
        }
        placeholder::refuse_unholdable(filled);
        write(at.worksheet, at.row_obj, at.column_obj, filled, formula, cell);
    }

    // The page headers and footers: each part's text is filled by the
    // inline rules, one evaluation per placeholder found.
    void headers_and_footers(PyObject* worksheet) {
        PyObject* const items[] = {st_.n_oddHeader, st_.n_evenHeader, st_.n_firstHeader,
                                   st_.n_oddFooter, st_.n_evenFooter, st_.n_firstFooter};
        PyObject* const parts[] = {st_.n_left, st_.n_center, st_.n_right};
        for (PyObject* item_name : items) {
            Owned item = Owned::maybe(PyObject_GetAttr(worksheet, item_name));
            if (!item) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
                PyErr_Clear();
                continue;
            }
            if (item.get() == Py_None) continue;
            for (PyObject* part_name : parts) {
                placeholder::At here([&] {
                    Owned title(PyObject_GetAttrString(worksheet, "title"));
                    return Owned(PyUnicode_FromFormat("%S, %U, %U part", title.get(), item_name, part_name));
                });
                Owned part = getattr(item, part_name);
                Owned text = getattr(part, st_.n_text);
                if (!PyUnicode_Check(text.get())) continue;
                Owned found = snapshot(placeholder::find(ctx_, getattr(self_, st_.core.n_pattern), text));
                for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(found.get()); ++k) {
                    PyObject* expr = PyTuple_GET_ITEM(found.get(), k);
                    Owned literal = placeholder::literal(ctx_, getattr(self_, st_.core.n_pattern), expr);
                    bool filled = placeholder::guarded([&] {
                        Owned current = getattr(part, st_.n_text);
                        Owned value = evaluate(expr);
                        Owned value_text = placeholder::text_of(ctx_, value);
                        Owned escaped = call_method(value_text, st_.core.n_replace, st_.s_amp, st_.s_amp_amp);
                        Owned filled_text = call_method(current, st_.core.n_replace, literal, escaped.get());
                        placeholder::refuse_unholdable(filled_text);
                        setattr(part, st_.n_text, filled_text);
                    });
                    if (!filled) placeholder::report(except_placeholders_, expr);
                }
            }
        }
    }

    PyObject* self_;
    PyObject* module_;
    const State& st_;
    placeholder::Ctx ctx_;
    PyObject* env_;
    PyObject* except_placeholders_;
    std::unordered_set<CellKey, CellKeyHash> replaced_;  // cells a frame wrote
    std::set<CellKey> written_;                          // of those, the ones the scan has still ahead
    long long next_columns_ = 1;                         // the column bound from the next row on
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
    // A pathlib.Path (any os.PathLike) is taken as its text from here on.
    Owned template_text = fspath_of(template_path);
    Owned save_text = fspath_of(save_path);
    template_path = template_text.get();
    save_path = save_text.get();

    if (assertions_on(st.core)) {
        assert_suffix(st.core, template_path, st.s_xlsx, "template_path must be endwith .xlsx file.");
        assert_suffix(st.core, save_path, st.s_xlsx, "save_path must be endwith .xlsx file.");
    }
    // The package engine (murvel._gridpackage) takes the call when it can:
    // the same scan runs over light sheets read from the template, and only
    // what changed is written into the template's package. It decides
    // before anything is evaluated; after the fill it either writes the
    // package or hands back the template loaded by the library with the
    // fill's changes in it, which is then saved and restored as before.
    Owned engine(PyImport_ImportModule("murvel._gridpackage"));
    Owned prepared;
    if (truth(call(getattr(engine, Owned(intern("applies"))), module, self, template_path, save_path)))
        prepared = call(getattr(engine, Owned(intern("prepare"))), template_path);
    if (prepared && prepared.get() == Py_None) prepared = Owned();
    Owned workbook;
    if (!prepared) workbook = call(late(module, st.n_load_workbook), template_path);
    Owned env = fill_environment(module, st.core, env_arg);

    Owned except_placeholders(PyList_New(0));
    placeholder::Fill log("murvel.gridfill", env);
    Filler filler(self, module, st, env, except_placeholders);
    Owned worksheets = snapshot(getattr(prepared ? prepared : workbook, st.n_worksheets));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(worksheets.get()); ++i)
        filler.sheet(PyTuple_GET_ITEM(worksheets.get(), i));
    if (prepared) {
        workbook = call_method(prepared, Owned(intern("replay")));
        if (workbook.get() == Py_None) {
            save_in_place(save_path, [&](PyObject* path) {
                Owned written = call_method(prepared, st.n_write, path);
            });
            return except_placeholders;
        }
    }

    // Save, close and restore write save_path as one: a failure or an
    // interrupt anywhere in them leaves save_path as it was before the call.
    // When save_path is the template itself (or a link to it), the save
    // overwrites what the restoration reads: it reads a copy taken first.
    // The restore flag is read after the save; its own error leaves the
    // saved workbook.
    TemplateCopy copy(st, module, template_path, save_path);
    Owned flag_error;
    save_in_place(save_path, [&](PyObject* path) {
        Owned saved = call_method(workbook, st.n_save, path);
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
