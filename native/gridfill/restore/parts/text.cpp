// Small text helpers of the part-by-part restoration: see text.hpp.
#include "text.hpp"

#include <algorithm>
#include <cctype>

namespace murvel::gridfill::restore {

// Converts between the strings of the XML parts, C++ values and Python str objects, keeping no
// state between calls. The two parsers, cell_index and number, answer malformed text with nullopt
// and leave no Python error set, while utf8 raises the pending Python error when its conversion
// fails.
bool one_of(const std::string& s, std::span<const char* const> list) {
    return std::any_of(list.begin(), list.end(), [&](const char* item) { return s == item; });
}

std::string clark(const char* ns, const char* name) { return std::string("{") + ns + "}" + name; }

std::string local_name(const std::string& tag) {
    auto brace = tag.rfind('}');
    return brace == std::string::npos ? tag : tag.substr(brace + 1);
}

// Searching backwards from position 0 tests only the start of `s`, without scanning the rest.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string strip(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n");
    // Without this return an empty or all-blank string would pass npos to substr, which throws.
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string utf8(PyObject* s) {
    Py_ssize_t n = 0;
    const char* c = PyUnicode_AsUTF8AndSize(s, &n);
    if (c == nullptr) raise_current();
    // The buffer belongs to the str object, so the text is copied out before that object can go
    // away.
    return std::string(c, static_cast<std::size_t>(n));
}

Owned text(const std::string& s) {
    return Owned(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

std::vector<std::string> split_words(const std::string& s) {
    std::vector<std::string> out;
    std::string word;
    for (char c : s) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!word.empty()) out.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    // The last word has no blank after it to push it out.
    if (!word.empty()) out.push_back(word);
    return out;
}


// 0-based (row, column) of a cell reference such as "B7" or "$B$7".
std::optional<std::pair<long, long>> cell_index(const std::string& ref) {
    std::size_t i = 0;
    if (i < ref.size() && ref[i] == '$') ++i;
    long column = 0;
    std::size_t letters = i;
    while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) {
        if (column > 100000) return std::nullopt;  // no such column, and no overflow either
        // Letters are base-26 digits from A=1 to Z=26: "AB" gives 1 * 26 + 2 = 28, which is
        // returned as column 27.
        column = column * 26 + (std::toupper(static_cast<unsigned char>(ref[i++])) - 'A' + 1);
    }
    if (i == letters || column > 100000) return std::nullopt;
    if (i < ref.size() && ref[i] == '$') ++i;
    // A column alone, such as "B" or "B$", is no cell reference.
    if (i == ref.size()) return std::nullopt;
    long row = 0;
    for (; i < ref.size(); ++i) {
        // A range such as "B7:C9" fails here at the colon; the limit on row is tested before the
        // multiplication, so it cannot overflow.
        if (!std::isdigit(static_cast<unsigned char>(ref[i])) || row > 10000000) return std::nullopt;
        row = row * 10 + (ref[i] - '0');
    }
    return std::make_pair(row - 1, column - 1);
}

std::optional<long> number(const std::string& s) {
    std::string t = strip(s);
    if (t.empty() || t.size() > 15) return std::nullopt;
    long n = 0;
    for (char c : t) {
        // Signs, decimal points and inner blanks are refused too: "-1" and "1.5" give nullopt.
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

}  // namespace murvel::gridfill::restore
