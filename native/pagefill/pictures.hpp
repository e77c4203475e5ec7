// Pictures that a byte stream makes in a run.
#pragma once

#include "pagefill.hpp"

namespace murvel::pagefill {

// run.add_picture(stream), with the run as it was when the picture cannot be
// made (the exception goes on). A picture wider than the space it goes into
// (the cell's width in a table, else the section's text width) is scaled
// down to fit, its aspect kept; none is ever enlarged. A `width` or `height`
// (EMU, or None) sizes the picture first, the other side following its
// proportions; without `fit` the size stays as asked.
void add_fitted_picture(const Ctx& ctx, PyObject* run, PyObject* stream, PyObject* width = nullptr,
                        PyObject* height = nullptr, bool fit = true);

}  // namespace murvel::pagefill
