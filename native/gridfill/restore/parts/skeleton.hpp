// A worksheet without its cell table. The restoration changes only the
// sheet's other children, so the cells (nearly all of a large sheet) are cut
// out of the text before the sheet is parsed and put back, as they were,
// into the text the changed tree gives: parsing and writing them would cost
// seconds and hundreds of megabytes, with no chance for an interrupt.
#pragma once

#include "../../state.hpp"

#include <cstddef>
#include <string>
#include <utility>

namespace murvel::gridfill::restore {

struct SheetText {
    Owned original;          // the sheet's bytes
    std::size_t begin = 0;   // the cell table's element in them: [begin, end)
    std::size_t end = 0;
    std::string qname;       // its name as written ("sheetData", "x:sheetData")
    bool cut = false;
};


// The sheet's text with its cell table emptied, and where the table was.
std::pair<Owned, SheetText> without_cells(PyObject* data);

// The text of the changed skeleton with the cell table put back.
Owned with_cells(Owned written, const SheetText& where);

}  // namespace murvel::gridfill::restore
