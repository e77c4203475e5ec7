// The text of a run element, read and written as the document model's own
// `text` property of a run does (tabs, breaks, carriage returns, no-break
// hyphens and positional tabs included), but on the element itself: the
// model's property compiles a tree query at every read and every write,
// which was most of a small document's fill.
#pragma once

#include "pagefill.hpp"

namespace murvel::pagefill {

// r.text for a run element `r`; through the element's own property when its
// class does not read the text as the model's run does. Unlike the model's
// property, the text after a comment, processing instruction or entity
// reference inside a w:t is read too.
Owned run_text(const State& st, PyObject* r);

// r.text = text, likewise: every child but the run properties removed, then
// the text appended as w:t pieces, a w:tab for each tab and a w:br for each
// line break, each w:t marked to keep its spaces where it begins or ends
// with white space.
void set_run_text(const State& st, PyObject* r, PyObject* text);

// r.clear_content(): every element child but the run properties removed.
void clear_run_content(const State& st, PyObject* r);

// Does a w:t of run element `r` hold more than text: a comment, a
// processing instruction or an entity reference? The model's text reads
// only the text before the first such node, and writing it drops the rest.
bool marked_text(const State& st, PyObject* r);

// The text of a text piece of such a run (a w:t's text, or the tail of a
// node inside a w:t), "" for none. run_text gives the pieces joined, as a
// reader sees them (an entity's own text left out).
Owned slot_text(const State& st, PyObject* node, bool tail);

// Does the model's run class read and write its text through its
// element's text, as it did when the module loaded?
bool model_run_class(const State& st);

}  // namespace murvel::pagefill
