// The restoration of a saved workbook from its template. restore_save
// (restore_save.cpp) restores workbooks part by part (parts/, entered here)
// and leaves packages without a workbook part to the repairs over unpacked
// folders (folders/).
#pragma once

#include "../state.hpp"

namespace murvel::gridfill {

// Restore save_path from the template part by part, pairing sheets by
// name. False, with nothing written, when the packages do not name their
// sheets through a workbook part.
bool restore_by_parts(const State& st, PyObject* module, PyObject* template_path, PyObject* save_path);

}  // namespace murvel::gridfill
