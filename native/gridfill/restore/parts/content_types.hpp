// Content types: a package's declarations looked up by part name and by
// extension, and the declarations of the result brought in line with the
// parts it has.
#pragma once

#include "package.hpp"
#include "xml.hpp"

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace murvel::gridfill::restore {

struct Declared {
    std::optional<std::string> type;
    bool by_default = false;
};


// A package's content-type declarations, looked up by part name and by
// extension (the first declaration of each counts).
class Declarations {
public:
    Declarations() = default;
    Declarations(const Xml& x, PyObject* types);

    Declared of(const std::string& part) const;
    // The Default element for an extension, or null.
    PyObject* default_element(const std::string& ext) const;
    // The parts declared with a type that ends in `suffix`.
    std::vector<std::string> parts_of_type(const std::string& suffix) const;

private:
    std::unordered_map<std::string, std::string> overrides_, defaults_;
    std::unordered_map<std::string, Owned> elements_;
};

// Declare every part of `parts`: Overrides of parts that are gone go; a
// part in `carried_types` gets the template type it had there, by the template's
// Default for its extension when the result has none for it, else by an
// Override; a part the result does not declare gets its type in `template_types`.
void declare_types(const Xml& x, Parts& parts, const std::map<std::string, Declared>& carried_types,
                   const Declarations& template_types);

// The workbook library writes an r:id on a pivot table definition, where
// the schema allows none: it goes from each part declared as one.
void tidy(const Xml& x, Parts& parts);

}  // namespace murvel::gridfill::restore
