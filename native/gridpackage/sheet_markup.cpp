// murvel._gridpackage._sheetxml: the package engine's two passes over a
// worksheet's markup, each one native walk over the bytes.
//
// `scan(sheet_data, brace_strings)` reads the body of <sheetData> for what
// the light sheet needs: the rows with their numbers and offsets, the
// sheet's extent from the cells' references, and the cells whose text may
// hold a placeholder (a brace anywhere in the cell's markup, or a shared
// string marked in `brace_strings`), each read in the common plain forms
// when it has one; and whether the data is surely well formed (see
// WellFormed). It returns the reason as a str when the light path cannot
// take the sheet data.
//
// `render(items)` writes a filled sheet: the bytes items (the template's
// pieces, cells the workbook library wrote) copied as they are, and each
// (row, column, style, value) item written as a cell the way the library
// writes a plain text or number.
#include "../core/ref.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace murvel::sheetxml {
namespace {

using std::string_view;

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool ends_name(char c) { return is_space(c) || c == '/' || c == '>'; }

// Row and column numbers are read up to this bound: past it the reference
// names no cell of a sheet, and the library's path takes the template.
constexpr std::int64_t number_bound = 1'000'000'000;

// Decimal digits as a number; -1 for none, a non-digit or past the bound.
std::int64_t read_number(string_view s) {
    if (s.empty()) return -1;
    std::int64_t n = 0;
    for (char c : s) {
        if (!is_digit(c)) return -1;
        n = n * 10 + (c - '0');
        if (n >= number_bound) return -1;
    }
    return n;
}

// A cell reference "AB12" written as the library and Excel write it: one
// to three capital letters, then digits. False for any other text.
bool read_reference(string_view s, std::int64_t& row, std::int64_t& column) {
    std::size_t i = 0;
    column = 0;
    while (i < s.size() && i < 4 && s[i] >= 'A' && s[i] <= 'Z') column = column * 26 + (s[i++] - 'A' + 1);
    if (i == 0 || i > 3) return false;
    row = read_number(s.substr(i));
    return row >= 0;
}

// One attribute of a start tag as written: its name, its value between the
// quotes, and whether it reads exactly name="value" (no space around the
// equals sign, double quotes), the form the sheet's references take.
struct Attribute {
    string_view name;
    string_view value;
    bool plain;
};

// A tag of the sheet data, read from its '<'.
class Tag {
public:
    // Reads the tag at `at` (data[at] == '<'); false when it is not one the
    // walk can read (the text was checked well formed before, so only
    // markup of another kind gets here).
    bool read(string_view data, std::size_t at) {
        data_ = data;
        std::size_t i = at + 1;
        closing = i < data.size() && data[i] == '/';
        if (closing) ++i;
        std::size_t name_start = i;
        while (i < data.size() && !ends_name(data[i])) ++i;
        name = data.substr(name_start, i - name_start);
        attrs_start_ = i;
        // to the tag's end, over quoted values (which may hold '>')
        while (i < data.size() && data[i] != '>') {
            if (data[i] == '"' || data[i] == '\'') {
                std::size_t close = data.find(data[i], i + 1);
                if (close == string_view::npos) return false;
                i = close + 1;
            } else {
                ++i;
            }
        }
        if (i >= data.size()) return false;
        end = i + 1;
        empty = !closing && data[i - 1] == '/';
        attrs_end_ = empty ? i - 1 : i;
        return !name.empty();
    }

    // Calls f(Attribute) for each attribute; false when they do not read.
    template <class F>
    bool attributes(F&& f) const {
        std::size_t i = attrs_start_;
        const std::size_t stop = attrs_end_;
        while (true) {
            while (i < stop && is_space(data_[i])) ++i;
            if (i >= stop) return true;
            std::size_t name_start = i;
            while (i < stop && data_[i] != '=' && !is_space(data_[i])) ++i;
            Attribute a{data_.substr(name_start, i - name_start), {}, true};
            while (i < stop && is_space(data_[i])) {
                ++i;
                a.plain = false;
            }
            if (i >= stop || data_[i] != '=') return false;
            ++i;
            while (i < stop && is_space(data_[i])) {
                ++i;
                a.plain = false;
            }
            if (i >= stop || (data_[i] != '"' && data_[i] != '\'')) return false;
            char quote = data_[i];
            a.plain = a.plain && quote == '"';
            std::size_t close = data_.find(quote, i + 1);
            if (close == string_view::npos || close >= stop) return false;
            a.value = data_.substr(i + 1, close - i - 1);
            f(a);
            i = close + 1;
        }
    }

    string_view name;
    std::size_t end = 0;  // after its '>'
    bool closing = false;
    bool empty = false;

private:
    string_view data_;
    std::size_t attrs_start_ = 0;
    std::size_t attrs_end_ = 0;
};

// A cell in the plain forms the library's reader gives without a tree:
//   <c r="A1"[ s="3"] t="inlineStr"><is><t[ xml:space="preserve"]>text</t></is></c>
//   <c r="A1"[ s="3"] t="s"><v>12</v></c>
// with text that holds no markup, no reference, no carriage return and no
// escaped character (_xHHHH_). Sets kind 1 (text) or 2 (a shared string's
// index) with style and payload; kind 0 for any other form.
struct Plain {
    int kind = 0;
    std::int64_t style = 0;
    string_view text;
    std::int64_t index = 0;
};

bool take(string_view& s, string_view prefix) {
    if (s.substr(0, prefix.size()) != prefix) return false;
    s.remove_prefix(prefix.size());
    return true;
}

string_view take_digits(string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && is_digit(s[n])) ++n;
    string_view digits = s.substr(0, n);
    s.remove_prefix(n);
    return digits;
}

Plain read_plain(string_view raw) {
    Plain p;
    string_view s = raw;
    if (!take(s, "<c r=\"")) return p;
    std::size_t letters = 0;
    while (letters < s.size() && s[letters] >= 'A' && s[letters] <= 'Z') ++letters;
    if (letters < 1 || letters > 3) return p;
    s.remove_prefix(letters);
    if (take_digits(s).empty() || !take(s, "\"")) return p;
    if (take(s, " s=\"")) {
        p.style = read_number(take_digits(s));
        if (p.style < 0 || !take(s, "\"")) return p;
    }
    if (take(s, " t=\"inlineStr\">")) {
        if (!take(s, "<is><t")) return p;
        take(s, " xml:space=\"preserve\"");
        if (!take(s, ">")) return p;
        std::size_t n = 0;
        while (n < s.size() && s[n] != '<' && s[n] != '&' && s[n] != '\r') ++n;
        string_view text = s.substr(0, n);
        s.remove_prefix(n);
        if (s != "</t></is></c>" || text.empty() || text.find("_x") != string_view::npos) return p;
        p.text = text;
        p.kind = 1;
    } else if (take(s, " t=\"s\">")) {
        if (!take(s, "<v>")) return p;
        p.index = read_number(take_digits(s));
        if (p.index < 0 || s != "</v></c>") return p;
        p.kind = 2;
    }
    return p;
}

// A numeric character reference to "{" or "}" anywhere in the sheet data.
bool brace_reference(string_view data) {
    std::size_t i = 0;
    while ((i = data.find("&#", i)) != string_view::npos) {
        i += 2;
        int base = 10;
        if (i < data.size() && (data[i] == 'x' || data[i] == 'X')) {
            base = 16;
            ++i;
        }
        std::int64_t n = 0;
        std::size_t digits = 0;
        for (; i < data.size() && data[i] != ';'; ++i, ++digits) {
            char c = data[i];
            int d = is_digit(c) ? c - '0'
                    : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                    : -1;
            if (d < 0) break;
            if (n < 0x110000) n = n * base + d;
        }
        if (digits > 0 && i < data.size() && data[i] == ';' && (n == '{' || n == '}')) return true;
    }
    return false;
}

bool prefixed_sheet_name(string_view name) {
    std::size_t colon = name.find(':');
    if (colon == string_view::npos) return false;
    string_view local = name.substr(colon + 1);
    return local == "worksheet" || local == "sheetData" || local == "row" || local == "c" || local == "v" ||
           local == "f" || local == "is";
}

// ---------------------------------------------------------------- well formed

// The sheet data checked well formed in one pass, for the common case: ASCII
// names (a prefix at most), the five predefined entities and character
// references, UTF-8 text of XML characters. Anything outside that common
// case is not judged here (`sure()` false): the caller then has the whole
// part parsed by an XML parser, as before. Names whose prefixes are not
// declared are not looked for here, as that parser does not look for them.
class WellFormed {
public:
    // Checks what does not depend on the tags: the text's characters and
    // every reference. Sets `sure_` false at the first doubt.
    explicit WellFormed(string_view data) {
        sure_ = characters(data) && references(data) && data.find("]]>") == string_view::npos;
    }

    bool sure() const { return sure_; }

    // A start, empty or end tag as read by Tag (its bytes at [at, tag.end)).
    void tag(string_view data, std::size_t at, const Tag& tag) {
        if (!sure_) return;
        string_view inner = data.substr(at + 1, tag.end - at - 2);  // between '<' and '>'
        if (tag.closing) {
            inner.remove_prefix(1);
            string_view name = inner.substr(0, tag.name.size());
            string_view rest = inner.substr(tag.name.size());
            if (!plain_name(name) || !spaces(rest) || open_.empty() || open_.back() != name) {
                sure_ = false;
                return;
            }
            open_.pop_back();
            return;
        }
        if (tag.empty) inner.remove_suffix(1);
        if (!plain_name(tag.name)) {
            sure_ = false;
            return;
        }
        std::size_t i = tag.name.size();
        string_view seen[16];
        std::size_t count = 0;
        while (i < inner.size()) {
            std::size_t gap = i;
            while (i < inner.size() && is_space(inner[i])) ++i;
            if (i == inner.size()) break;
            if (i == gap || count == 16) {  // attributes are parted by space
                sure_ = false;
                return;
            }
            std::size_t name_start = i;
            while (i < inner.size() && inner[i] != '=' && !is_space(inner[i])) ++i;
            string_view name = inner.substr(name_start, i - name_start);
            while (i < inner.size() && is_space(inner[i])) ++i;
            if (i == inner.size() || inner[i] != '=') {
                sure_ = false;
                return;
            }
            ++i;
            while (i < inner.size() && is_space(inner[i])) ++i;
            if (i == inner.size() || (inner[i] != '"' && inner[i] != '\'')) {
                sure_ = false;
                return;
            }
            std::size_t close = inner.find(inner[i], i + 1);
            if (close == string_view::npos || !plain_name(name) ||
                inner.substr(i + 1, close - i - 1).find('<') != string_view::npos) {
                sure_ = false;
                return;
            }
            for (std::size_t k = 0; k < count; ++k) {
                if (seen[k] == name) {
                    sure_ = false;
                    return;
                }
            }
            seen[count++] = name;
            i = close + 1;
        }
        if (!tag.empty) {
            if (open_.size() == 256) {
                sure_ = false;
                return;
            }
            open_.push_back(tag.name);
        }
    }

    // At the end of the data: every element closed.
    bool finish() {
        sure_ = sure_ && open_.empty();
        return sure_;
    }

private:
    static constexpr bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
    static constexpr bool name_char(char c) { return name_start(c) || is_digit(c) || c == '-' || c == '.'; }

    // An ASCII name, with at most one colon between two parts.
    static bool plain_name(string_view name) {
        if (name.empty() || !name_start(name[0])) return false;
        bool colon = false;
        for (std::size_t i = 1; i < name.size(); ++i) {
            char c = name[i];
            if (c == ':') {
                if (colon || i + 1 == name.size() || !name_start(name[i + 1])) return false;
                colon = true;
            } else if (!name_char(c)) {
                return false;
            }
        }
        return true;
    }

    static bool spaces(string_view s) {
        for (char c : s) {
            if (!is_space(c)) return false;
        }
        return true;
    }

    static constexpr bool xml_char(std::uint32_t c) {
        return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
               (c >= 0x10000 && c <= 0x10FFFF);
    }

    // UTF-8 that encodes XML characters only.
    static bool characters(string_view data) {
        const auto* p = reinterpret_cast<const unsigned char*>(data.data());
        const std::size_t n = data.size();
        std::size_t i = 0;
        while (i < n) {
            // eight ASCII bytes at a time, none of them a control character
            if (n - i >= 8) {
                std::uint64_t w;
                std::memcpy(&w, p + i, 8);
                constexpr std::uint64_t high = 0x8080808080808080ULL;
                if ((w & high) == 0 && ((w - 0x2020202020202020ULL) & ~w & high) == 0) {
                    i += 8;
                    continue;
                }
            }
            unsigned char c = p[i];
            if (c < 0x80) {
                if (c < 0x20 && c != 0x9 && c != 0xA && c != 0xD) return false;
                ++i;
                continue;
            }
            std::uint32_t code;
            std::size_t length;
            std::uint32_t least;
            if (c >= 0xC2 && c <= 0xDF) {
                code = c & 0x1F, length = 2, least = 0x80;
            } else if (c >= 0xE0 && c <= 0xEF) {
                code = c & 0x0F, length = 3, least = 0x800;
            } else if (c >= 0xF0 && c <= 0xF4) {
                code = c & 0x07, length = 4, least = 0x10000;
            } else {
                return false;
            }
            if (n - i < length) return false;
            for (std::size_t k = 1; k < length; ++k) {
                unsigned char d = p[i + k];
                if ((d & 0xC0) != 0x80) return false;
                code = (code << 6) | (d & 0x3F);
            }
            if (code < least || !xml_char(code)) return false;  // overlong, a surrogate, past U+10FFFF
            i += length;
        }
        return true;
    }

    // Every '&' starts one of the five predefined entities or a character
    // reference to an XML character.
    static bool references(string_view data) {
        std::size_t i = 0;
        while ((i = data.find('&', i)) != string_view::npos) {
            std::size_t semi = data.find(';', i);
            if (semi == string_view::npos || semi - i > 12) return false;
            string_view ref = data.substr(i + 1, semi - i - 1);
            i = semi + 1;
            if (ref == "amp" || ref == "lt" || ref == "gt" || ref == "quot" || ref == "apos") continue;
            if (ref.size() < 2 || ref[0] != '#') return false;
            bool hex = ref[1] == 'x';
            string_view digits = ref.substr(hex ? 2 : 1);
            if (digits.empty()) return false;
            std::uint32_t code = 0;
            for (char c : digits) {
                int d = is_digit(c) ? c - '0'
                        : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                        : -1;
                if (d < 0) return false;
                code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
                if (code > 0x10FFFF) return false;
            }
            if (!xml_char(code)) return false;
        }
        return true;
    }

    bool sure_ = true;
    std::vector<string_view> open_;
};

Owned py_int(std::int64_t n) { return Owned(PyLong_FromLongLong(n)); }

// The reasons, in the order they are reported when several hold.
enum Reason {
    markup_reason,
    brace_reference_reason,
    prefixed_reason,
    array_reason,
    reference_reason,
    row_reason,
    formula_reason,
    reason_count
};
constexpr const char* reason_texts[reason_count] = {
    "comments, character data sections or instructions in the sheet data",
    "braces written as character references",
    "sheet data written with prefixes",
    "array formulas beside braces",
    "cells without their reference",
    "rows without their number, or out of order",
    "a shared, array or table formula with braces",
};

Owned scan(string_view data, string_view brace_strings) {
    bool reasons[reason_count] = {};
    auto unsupported = [&](Reason r) { reasons[r] = true; };
    if (data.find("<!") != string_view::npos || data.find("<?") != string_view::npos) {
        return str(reason_texts[markup_reason]);
    }
    if (brace_reference(data)) unsupported(brace_reference_reason);
    const bool any_brace = data.find('{') != string_view::npos;

    Owned rows(PyList_New(0));
    Owned row_at(PyDict_New());
    Owned cells(PyList_New(0));
    std::int64_t max_row = 0, max_column = 0;
    std::int64_t last_row = -1;      // the number of the last row started
    std::int64_t previous_row = 0;   // rows go up strictly

    // the cell being read
    bool in_cell = false;
    std::size_t cell_start = 0;
    std::int64_t cell_row = 0, cell_column = 0;
    bool cell_in_own_row = false;
    bool cell_shared_string = false;  // t="s"
    bool cell_marked = false;         // a shared string that holds a brace
    bool cell_formula_spans = false;  // an <f t="..."> (shared, array, table)

    auto finish_cell = [&](std::size_t end) {
        in_cell = false;
        string_view raw = data.substr(cell_start, end - cell_start);
        if (!cell_marked && raw.find('{') == string_view::npos) return;
        if (cell_formula_spans) {
            unsupported(formula_reason);
            return;
        }
        Plain plain = read_plain(raw);
        Owned payload = none();
        if (plain.kind == 1) {
            payload = Owned::maybe(PyUnicode_DecodeUTF8(plain.text.data(), plain.text.size(), "strict"));
            if (!payload) {  // the library's reader says what is wrong
                PyErr_Clear();
                plain.kind = 0;
                payload = none();
            }
        } else if (plain.kind == 2) {
            payload = py_int(plain.index);
        }
        Owned item(Py_BuildValue("(nnLLOLiO)", static_cast<Py_ssize_t>(cell_start), static_cast<Py_ssize_t>(end),
                                 static_cast<long long>(cell_row), static_cast<long long>(cell_column),
                                 cell_in_own_row ? Py_True : Py_False, static_cast<long long>(plain.style),
                                 plain.kind, payload.get()));
        check(PyList_Append(cells, item));
    };

    WellFormed well_formed(data);
    Tag tag;
    std::size_t i = 0;
    while ((i = data.find('<', i)) != string_view::npos) {
        if (!tag.read(data, i)) return str(reason_texts[markup_reason]);
        const std::size_t at = i;
        i = tag.end;
        well_formed.tag(data, at, tag);
        if (tag.closing) {
            if (tag.name == "c" && in_cell) finish_cell(tag.end);
            continue;
        }
        if (prefixed_sheet_name(tag.name)) {
            unsupported(prefixed_reason);
            continue;
        }
        if (tag.name == "row") {
            std::int64_t number = -1;
            bool ok = tag.attributes([&](const Attribute& a) {
                if (a.name == "r") number = a.plain ? read_number(a.value) : -1;
            });
            if (!ok || number < 0 || number <= previous_row) {
                unsupported(row_reason);
                continue;
            }
            previous_row = last_row = number;
            Owned r = py_int(number);
            Owned offset(PyLong_FromSsize_t(static_cast<Py_ssize_t>(at)));
            check(PyList_Append(rows, r));
            check(PyDict_SetItem(row_at, r, offset));
        } else if (tag.name == "c") {
            if (in_cell) return str(reason_texts[markup_reason]);  // a cell in a cell
            bool has_reference = false, shared = false;
            bool ok = tag.attributes([&](const Attribute& a) {
                if (a.name == "r") {
                    has_reference = a.plain && read_reference(a.value, cell_row, cell_column);
                } else if (a.name == "t") {
                    shared = a.plain && a.value == "s";
                }
            });
            if (!ok || !has_reference) {
                unsupported(reference_reason);
                continue;
            }
            if (cell_row > max_row) max_row = cell_row;
            if (cell_column > max_column) max_column = cell_column;
            in_cell = true;
            cell_start = at;
            cell_in_own_row = last_row == cell_row;
            cell_shared_string = shared;
            cell_marked = false;
            cell_formula_spans = false;
            if (shared && !tag.empty) {
                // <v>index</v> first, as the library's writer and Excel put it
                string_view rest = data.substr(tag.end);
                while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
                if (take(rest, "<v>")) {
                    std::int64_t index = read_number(take_digits(rest));
                    if (index >= 0 && take(rest, "</v>") && static_cast<std::uint64_t>(index) < brace_strings.size())
                        cell_marked = brace_strings[static_cast<std::size_t>(index)] != 0;
                }
            }
            if (tag.empty) finish_cell(tag.end);
        } else if (tag.name == "f") {
            bool ok = tag.attributes([&](const Attribute& a) {
                if (a.name == "t") {
                    cell_formula_spans = true;
                    if (a.value == "array" && any_brace) unsupported(array_reason);
                }
            });
            if (!ok) return str(reason_texts[markup_reason]);
        }
    }
    if (in_cell) return str(reason_texts[markup_reason]);
    (void)cell_shared_string;
    for (int r = 0; r < reason_count; ++r) {
        if (reasons[r]) return str(reason_texts[r]);
    }
    return Owned(Py_BuildValue("(LLOOOO)", static_cast<long long>(max_row), static_cast<long long>(max_column),
                               rows.get(), row_at.get(), cells.get(), well_formed.finish() ? Py_True : Py_False));
}

// ---------------------------------------------------------------- render

// A bytes object written in place, grown by doubling.
class Output {
public:
    explicit Output(Py_ssize_t guess) : bytes_(PyBytes_FromStringAndSize(nullptr, guess < 64 ? 64 : guess)) {}

    void put(const char* p, Py_ssize_t n) {
        reserve(n);
        std::memcpy(PyBytes_AS_STRING(bytes_.get()) + size_, p, static_cast<std::size_t>(n));
        size_ += n;
    }
    void put(string_view s) { put(s.data(), static_cast<Py_ssize_t>(s.size())); }
    void put(char c) { put(&c, 1); }
    void number(std::int64_t n) {
        char buffer[24];
        int len = std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(n));
        put(buffer, len);
    }

    Owned finish() {
        PyObject* b = bytes_.release();
        if (_PyBytes_Resize(&b, size_) < 0) raise_current();
        return Owned(b);
    }

private:
    void reserve(Py_ssize_t n) {
        Py_ssize_t capacity = PyBytes_GET_SIZE(bytes_.get());
        if (size_ + n <= capacity) return;
        Py_ssize_t want = capacity * 2 > size_ + n ? capacity * 2 : size_ + n;
        PyObject* b = bytes_.release();
        if (_PyBytes_Resize(&b, want) < 0) raise_current();  // b is gone then
        bytes_ = Owned(b);
    }

    Owned bytes_;
    Py_ssize_t size_ = 0;
};

// The column's letters: 1 -> A, 27 -> AA, 18278 -> ZZZ.
void put_letters(Output& out, long column) {
    if (column < 1 || column > 18278) {
        PyErr_Format(PyExc_ValueError, "Invalid column index %ld", column);
        raise_current();
    }
    char letters[4];
    int n = 0;
    while (column > 0) {
        --column;
        letters[n++] = static_cast<char>('A' + column % 26);
        column /= 26;
    }
    while (n > 0) out.put(letters[--n]);
}

// Text escaped as the library's writer escapes a cell's text.
void put_escaped(Output& out, string_view text) {
    std::size_t from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        string_view entity;
        switch (text[i]) {
            case '&': entity = "&amp;"; break;
            case '<': entity = "&lt;"; break;
            case '>': entity = "&gt;"; break;
            case '\r': entity = "&#13;"; break;
            default: continue;
        }
        out.put(text.substr(from, i - from));
        out.put(entity);
        from = i + 1;
    }
    out.put(text.substr(from));
}

// (row, column, style, value): a str as an inline string, any other value
// as a number written with 16 significant digits.
void put_cell(Output& out, PyObject* item) {
    if (PyTuple_GET_SIZE(item) != 4) {
        PyErr_SetString(PyExc_TypeError, "a cell item is (row, column, style, value)");
        raise_current();
    }
    long long row = PyLong_AsLongLong(PyTuple_GET_ITEM(item, 0));
    if (row == -1 && PyErr_Occurred()) raise_current();
    long column = PyLong_AsLong(PyTuple_GET_ITEM(item, 1));
    if (column == -1 && PyErr_Occurred()) raise_current();
    long long style = PyLong_AsLongLong(PyTuple_GET_ITEM(item, 2));
    if (style == -1 && PyErr_Occurred()) raise_current();
    PyObject* value = PyTuple_GET_ITEM(item, 3);
    out.put("<c r=\"");
    put_letters(out, column);
    out.number(row);
    out.put('"');
    if (style) {
        out.put(" s=\"");
        out.number(style);
        out.put('"');
    }
    if (PyUnicode_Check(value)) {
        Py_ssize_t length = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(value, &length);
        if (utf8 == nullptr) raise_current();
        Py_ssize_t chars = PyUnicode_GET_LENGTH(value);
        // kept as written when the text has space at either end (str.strip's
        // notion of space)
        bool preserve = chars > 0 && (Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(value, 0)) ||
                                      Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(value, chars - 1)));
        out.put(preserve ? " t=\"inlineStr\"><is><t xml:space=\"preserve\">" : " t=\"inlineStr\"><is><t>");
        put_escaped(out, string_view(utf8, static_cast<std::size_t>(length)));
        out.put("</t></is></c>");
        return;
    }
    double d = PyFloat_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred()) raise_current();
    char* text = PyOS_double_to_string(d, 'g', 16, 0, nullptr);
    if (text == nullptr) raise_current();
    out.put(" t=\"n\"><v>");
    out.put(string_view(text));
    PyMem_Free(text);
    out.put("</v></c>");
}

Owned render(PyObject* items_arg) {
    Owned items = snapshot(items_arg);
    Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    Py_ssize_t guess = 0;
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* item = PyTuple_GET_ITEM(items.get(), k);
        guess += PyBytes_CheckExact(item) ? PyBytes_GET_SIZE(item) : 48;
    }
    Output out(guess + guess / 8);
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* item = PyTuple_GET_ITEM(items.get(), k);
        if (PyBytes_CheckExact(item)) {
            out.put(PyBytes_AS_STRING(item), PyBytes_GET_SIZE(item));
        } else if (PyTuple_CheckExact(item)) {
            put_cell(out, item);
        } else {
            Py_buffer view;
            if (PyObject_GetBuffer(item, &view, PyBUF_SIMPLE) < 0) raise_current();
            try {
                out.put(static_cast<const char*>(view.buf), view.len);
            } catch (...) {
                PyBuffer_Release(&view);
                throw;
            }
            PyBuffer_Release(&view);
        }
    }
    return out.finish();
}

// ---------------------------------------------------------------- module

// A bytes-like argument read in place for the duration of a call.
class Bytes {
public:
    explicit Bytes(PyObject* o) {
        if (PyObject_GetBuffer(o, &view_, PyBUF_SIMPLE) < 0) raise_current();
    }
    ~Bytes() { PyBuffer_Release(&view_); }
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    string_view view() const { return {static_cast<const char*>(view_.buf), static_cast<std::size_t>(view_.len)}; }

private:
    Py_buffer view_{};
};

PyObject* scan_function(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return entry([&] {
        if (nargs != 2) {
            PyErr_SetString(PyExc_TypeError, "scan(sheet_data, brace_strings) takes two arguments");
            raise_current();
        }
        Bytes data(args[0]);
        Bytes marks(args[1]);
        return scan(data.view(), marks.view());
    });
}

PyObject* render_function(PyObject*, PyObject* items) noexcept {
    return entry([&] { return render(items); });
}

PyMethodDef functions[] = {
    {"scan", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scan_function)), METH_FASTCALL,
     "scan(sheet_data, brace_strings)\n--\n\n"
     "(max_row, max_column, rows, row_at, cells, well_formed) of a sheet's data,\n"
     "or the reason the light path cannot take it (a str). brace_strings: one\n"
     "byte per shared string, nonzero where the string holds a brace.\n"
     "well_formed: True when the data is surely well formed, False when only\n"
     "an XML parser can tell."},
    {"render", render_function, METH_O,
     "render(items)\n--\n\n"
     "The bytes of the items in order: bytes-like items as they are,\n"
     "(row, column, style, value) items as cells."},
    {nullptr, nullptr, 0, nullptr},
};

#if PY_VERSION_HEX >= 0x030C0000
PyModuleDef_Slot slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};
#else
PyModuleDef_Slot slots[] = {{0, nullptr}};
#endif

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "murvel._gridpackage._sheetxml", "The package engine's passes over sheet markup.", 0,
    functions, slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace murvel::sheetxml

extern "C" {
PyMODINIT_FUNC PyInit__sheetxml(void) { return PyModuleDef_Init(&murvel::sheetxml::module_def); }
}
