// A worksheet without its cell table: see skeleton.hpp.
#include "skeleton.hpp"

#include "text.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace murvel::gridfill::restore {

namespace {

// Works on the raw bytes of a worksheet so that the parser can be given a tree without the cells.
// without_cells finds the sheetData element by text search, collapses it to an empty element and
// returns that skeleton with a SheetText, which holds the original bytes and the range cut from
// them. The caller edits and serializes the small tree, then hands the result and the same
// SheetText to with_cells, which finds the empty element again and splices the original range over
// it. After an early return cut stays false, and with_cells passes its text through unchanged.
bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; }

// Where the element named `local` (any prefix) begins in `text`: the '<'
// and its qualified name, or npos.
std::pair<std::size_t, std::string> find_element(std::string_view text, std::string_view local, std::size_t from = 0) {
    for (std::size_t at = text.find(local, from); at != std::string_view::npos; at = text.find(local, at + 1)) {
        std::size_t after = at + local.size();
        if (after >= text.size() || !(text[after] == '>' || text[after] == '/' || std::isspace(static_cast<unsigned char>(text[after]))))
            continue;
        std::size_t start = at;
        // Step back over a prefix: for "<x:sheetData>" start moves from the "s" to the "x", so the
        // name returned is "x:sheetData".
        if (start > 0 && text[start - 1] == ':') {
            --start;
            while (start > 0 && name_char(text[start - 1])) --start;
        }
        // Only an opening tag has '<' here; a closing tag has '/', and the search goes on.
        if (start == 0 || text[start - 1] != '<') continue;
        return {start - 1, std::string(text.substr(start, after - start))};
    }
    return {std::string_view::npos, std::string()};
}

}  // namespace

std::pair<Owned, SheetText> without_cells(PyObject* data) {
    SheetText where;
    where.original = Owned::borrowing(data);
    if (!PyBytes_Check(data)) return {where.original, where};
    std::string_view text(PyBytes_AS_STRING(data), static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
    // UTF-16 text has NUL bytes beside its ASCII characters, and the byte searches below would
    // miss its tags.
    if (text.find('\0') != std::string_view::npos) return {where.original, where};
    std::string_view head = text.substr(0, std::min<std::size_t>(text.size(), 200));
    auto declared = head.find("encoding=");
    if (declared != std::string_view::npos) {
        // Ten characters are skipped: "encoding=" and the opening quote.
        std::string encoding = lower(std::string(head.substr(declared + 10, 5)));
        if (encoding != "utf-8") return {where.original, where};
    }
    auto [begin, qname] = find_element(text, "sheetData");
    if (begin == std::string_view::npos) return {where.original, where};
    std::size_t open_end = text.find('>', begin);
    if (open_end == std::string_view::npos || text[open_end - 1] == '/') return {where.original, where};
    std::size_t close = text.find("</" + qname, open_end);
    if (close == std::string_view::npos) return {where.original, where};
    std::size_t end = text.find('>', close);
    if (end == std::string_view::npos) return {where.original, where};
    where.begin = begin;
    where.end = end + 1;
    where.qname = qname;
    where.cut = true;
    std::string skeleton;
    skeleton.reserve(begin + (open_end - begin) + 2 + (text.size() - where.end));
    // The opening tag keeps its attributes and loses only its '>': "<sheetData><row/></sheetData>"
    // becomes "<sheetData/>".
    skeleton.append(text.substr(0, open_end)).append("/>").append(text.substr(where.end));
    return {Owned(PyBytes_FromStringAndSize(skeleton.data(), static_cast<Py_ssize_t>(skeleton.size()))), where};
}

// The text of the changed skeleton with the cell table put back.
Owned with_cells(Owned written, const SheetText& where) {
    if (!where.cut) return written;
    std::string_view text(PyBytes_AS_STRING(written.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(written.get())));
    // The offsets in `where` fit only the original bytes; edits ahead of the table may have moved
    // it, so it is searched for anew.
    auto [begin, qname] = find_element(text, "sheetData");
    std::size_t end = begin == std::string_view::npos ? begin : text.find("/>", begin);
    // The first '>' must belong to the "/>", which shows that the element is still empty and can
    // be replaced whole.
    if (end == std::string_view::npos || text.find('>', begin) != end + 1) {
        PyErr_SetString(PyExc_ValueError, "the worksheet's cell table was not found again");
        raise_current();
    }
    std::string_view cells(PyBytes_AS_STRING(where.original.get()) + where.begin, where.end - where.begin);
    std::string out;
    out.reserve(text.size() + cells.size());
    out.append(text.substr(0, begin)).append(cells).append(text.substr(end + 2));
    return Owned(PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
}
}  // namespace murvel::gridfill::restore
