// Where a package keeps its workbook, the workbook's sheets and its pivot
// caches: what pairs a template's parts with the saved package's.
#pragma once

#include "package.hpp"
#include "xml.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace murvel::gridfill::restore {

// The workbook part: the one the package's relationships name, or else the
// one its content types declare as a workbook.
std::optional<std::string> book_of(const Xml& x, const Parts& pkg);

// The sheets (name, part) of the workbook `book` in workbook order.
std::vector<std::pair<std::string, std::string>> sheets_of(const Xml& x, const Parts& pkg, const std::string& book);

// cacheId -> pivot cache definition part, as the workbook part lists them.
std::map<std::string, std::string> pivot_caches(const Xml& x, const Parts& pkg, const std::string& book);

}  // namespace murvel::gridfill::restore
