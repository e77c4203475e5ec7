// Small text helpers of the part-by-part restoration: names in Clark
// notation, letter case, numbers and cell references as the parts write them.
#pragma once

#include "../../state.hpp"

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace murvel::gridfill::restore {

// Is `s` one of the names in `list`?
bool one_of(const std::string& s, std::span<const char* const> list);

// "{namespace}name"
std::string clark(const char* ns, const char* name);
// The name of a tag without its "{namespace}".
std::string local_name(const std::string& tag);
bool starts_with(const std::string& s, const std::string& prefix);
std::string lower(std::string s);
std::string strip(const std::string& s);
std::vector<std::string> split_words(const std::string& s);

// A str's UTF-8 text, and a str of UTF-8 text.
std::string utf8(PyObject* s);
Owned text(const std::string& s);

// 0-based (row, column) of a cell reference such as "B7" or "$B$7".
std::optional<std::pair<long, long>> cell_index(const std::string& ref);
// A decimal number of at most 15 digits, surrounding blanks allowed.
std::optional<long> number(const std::string& s);

}  // namespace murvel::gridfill::restore
