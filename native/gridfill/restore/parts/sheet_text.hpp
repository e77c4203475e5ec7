// What a worksheet says about its rows and cells that the workbook library
// does not keep, read from and put back into the sheet's XML text without
// building a tree of it: a large sheet would cost seconds and hundreds of
// megabytes as a tree, while this is one pass over its bytes.
//
// - Rows: the library pins the height of every row that has one
//   (customHeight="1"); a row that the template lets grow with its content
//   gets its automatic height back.
// - Cells: a picture placed in a cell is the cell's value metadata index
//   (vm="N"), which the library drops; it comes back on the cells that still
//   hold the template's value type.
// - Cell styles: a cell whose template style carries an extension the
//   library drops (a cell check box) is given a style that carries it again.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace murvel::gridfill {

struct SheetFacts {
    std::unordered_set<long> auto_rows;  // rows with a height the template does not pin
    struct Cell {
        std::string vm;         // the value metadata index, "" if none
        std::string type;       // the cell's t attribute as the template has it
        long style = -1;        // the template style, when it is one of the styles asked about
    };
    std::unordered_map<std::string, Cell> cells;  // by reference, upper case, no $

    bool empty() const { return auto_rows.empty() && cells.empty(); }
};

// Could `xml` hold anything SheetFacts records? A cheap look at the bytes.
bool may_have_sheet_facts(std::string_view xml, bool styles_asked);

// Read the facts of a template sheet; `styles` are the style indexes whose
// cells are recorded. Text in an encoding other than UTF-8 gives no facts.
SheetFacts read_sheet_facts(std::string_view xml, const std::unordered_set<long>& styles);

// Apply `facts` to a saved sheet. `restyle(saved_style, template_style)`
// gives the style index a check-box cell gets (or nothing to leave it).
// `interrupted()` is called now and then and stops the pass when it throws.
// Returns the new text, or nothing when nothing changed.
std::optional<std::string> apply_sheet_facts(std::string_view xml, const SheetFacts& facts,
                                             const std::function<std::optional<long>(long, long)>& restyle,
                                             const std::function<void()>& interrupted);

}  // namespace murvel::gridfill
