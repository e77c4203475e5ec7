// What the children of a worksheet or chart sheet are: their kind (seen
// through markup compatibility), their place in the schema's order, the
// relationships they name and the namespaces they need when copied.
#pragma once

#include "xml.hpp"

#include <string>
#include <tuple>
#include <vector>

namespace murvel::gridfill::restore {

// mc:AlternateContent
extern const std::string alternate_tag;

// The place of a sheet child of that kind in the schema's order, -1 for a
// kind the schema does not name.
int schema_rank(const std::string& kind);

// Which child of a sheet `el` is, looking through mc:AlternateContent to
// what its first branch holds; "" for anything else.
std::string kind_of(const Xml& x, PyObject* el);

// Is it a kind whose parts come back from the template?
bool is_drawing_kind(const std::string& kind);

// Could the XML text `data` hold an element of a drawing kind? False only
// when it certainly does not: it is bytes in an encoding that writes names
// in ASCII (no NUL byte, so not UTF-16 or UTF-32), and none of the kinds'
// names ("rawing" stands for drawing, drawingHF, legacyDrawing and
// legacyDrawingHF) occurs in it.
bool may_name_drawing_kinds(PyObject* data);

// Every relationship-Id attribute below `el`: (element, attribute, Id).
std::vector<std::tuple<Owned, std::string, std::string>> relationship_ids(const Xml& x, PyObject* el);

// The namespace prefixes that markup-compatibility attributes below `el`
// name in their values (Requires="x14"), with the namespace each has there.
Owned prefixes_needed(const Xml& x, PyObject* el);

// `el`, or a copy of it that declares the prefixes in `needed` itself.
Owned declaring(const Xml& x, Owned el, PyObject* needed);

}  // namespace murvel::gridfill::restore
