// Drawings and comments: the pictures of a saved drawing that the template's
// drawing does not have (the ones the fill inserted), and the notes of a
// VML drawing by the cell they belong to.
#pragma once

#include "package.hpp"
#include "xml.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace murvel::gridfill::restore {

// The saved drawing's picture anchors that match none of the template's:
// first by place and picture content, then by place alone (a picture the
// library converted). Each saved picture takes the first template picture
// left that matches it.
std::vector<Owned> inserted_pictures(const Xml& x, const Parts& t, const std::optional<std::string>& t_drawing,
                                     const Parts& s, const std::string& s_drawing);

// The comment notes of a VML drawing by their 0-based (row, column).
std::vector<std::pair<std::pair<long, long>, Owned>> notes_of(const Xml& x, PyObject* root);

}  // namespace murvel::gridfill::restore
