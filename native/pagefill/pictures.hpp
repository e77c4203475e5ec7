// Pictures that a byte stream makes in a run.
#pragma once

#include "pagefill.hpp"

namespace murvel::pagefill {

// run.add_picture(stream), with the run as it was when the picture cannot be
// made (the exception goes on). A picture wider than the space it goes into
// (the cell's width in a table, else the section's text width) is scaled
// down to fit, its aspect kept; none is ever enlarged.
void add_fitted_picture(const Ctx& ctx, PyObject* run, PyObject* stream);

}  // namespace murvel::pagefill
