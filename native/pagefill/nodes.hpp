// The queries the walk makes for every paragraph, story and table, answered
// by reading the tree where lxml keeps it (its nodes, through the element
// objects' own C structure) instead of evaluating the XPath expressions in
// tree.cpp: the same elements, in the same (document) order.
//
// Each query returns a tuple of elements, or an empty Owned, which means
// "not known here": the element is no lxml element, or not of the kind the
// expression expects ($p not a paragraph...), the walk met a node it does
// not know (an XInclude marker, say), or this lxml is not the one the
// module was built against. The caller then evaluates the XPath expression.
#pragma once

#include "pagefill.hpp"

namespace murvel::pagefill::nodes {

// At load: take lxml's element type and its element factory; without them
// (or with MURVEL_XPATH_ONLY set in the environment, which the tests use to
// compare both ways) every query answers "not known".
void bind(State& st);

// The runs of paragraph `p` a reader sees (tree.cpp's runs query); with
// `unplain_only`, of those the ones that hold more than text.
Owned runs(const State& st, PyObject* p, bool unplain_only);
// The paragraphs (or the tables) of story `container`, its own.
Owned block_items(const State& st, PyObject* container, bool tables);
// The text boxes anchored in paragraph `p`.
Owned text_boxes(const State& st, PyObject* p);
// The cells of table `tbl`, those inside row and cell content controls too.
Owned table_cells(const State& st, PyObject* tbl);

}  // namespace murvel::pagefill::nodes
