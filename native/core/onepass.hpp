// Filling a text's placeholders in one pass, where that gives exactly the
// text that the sequence of whole-text replacements gives: a text
// template's, or the text of one run of a document.
//
// The sequence: for each expression string found, in order,
//     text = text.replace(literal, value_text)
// costs a scan of the whole text per placeholder. When
//   (a) the search expression is one of the two built-in ones ("{}" or
//       "{{}}" style) and the template an exact str,
//   (b) every brace of the template belongs to a found placeholder, and
//   (c) no inserted value text holds a brace,
// the braces of the current text are always those of the placeholders not
// yet replaced, each one's inside untouched. An occurrence of a literal then
// starts at such a placeholder's opening brace and runs to its own closing
// one, so `replace` fills exactly the remaining placeholders with that
// expression string, all of them, and inserted text never forms a literal.
// Hence the result of the sequence: every placeholder of an expression
// string holds the text of that string's first successful evaluation (a
// failure leaves the text alone; a later evaluation of the same string that
// succeeds fills every occurrence, earlier ones included; evaluations after
// the first success change nothing), and keeps its literal text when none
// succeeded. Every expression string is still evaluated once per occurrence,
// in order, so the evaluations and the unresolved list stay as they were.
//
// (b) is a property of the template and is checked before any evaluation;
// (c) and the literal of each step (the pattern attribute is read anew at
// each step) are checked as the fill goes, and the first step that breaks
// them hands over to the sequence: `assemble` gives the text the sequence
// has reached by then, and the sequence goes on from that step.
#pragma once

#include "module.hpp"

#include <optional>
#include <vector>

namespace murvel::onepass {

class Plan {
public:
    // The plan for `text` searched with `pattern`, whose search gave `found`
    // (a tuple of expression strings); nullopt when (a) or (b) fails or the
    // search did not give the placeholders the plan sees. Runs no Python code.
    static std::optional<Plan> make(const Core& core, PyObject* pattern, PyObject* text, PyObject* found);

    Py_ssize_t size() const { return static_cast<Py_ssize_t>(spans_.size()); }

    // Is `literal` the text of placeholder k as it stands in the template?
    bool fits(Py_ssize_t k, PyObject* literal) const;

    // Placeholders with the same expression string share a group, numbered
    // from 0 in order of first occurrence.
    Py_ssize_t group(Py_ssize_t k) const { return group_of_[static_cast<std::size_t>(k)]; }
    Py_ssize_t groups() const { return groups_; }

    // The template with every placeholder whose group has a text in `values`
    // (indexed by group; an empty Owned: none) replaced by that text. The
    // template itself when no group has one, as `replace` returns an exact
    // str unchanged when it finds nothing.
    Owned assemble(const std::vector<Owned>& values) const;

private:
    struct Span {
        Py_ssize_t start;  // the opening delimiter
        Py_ssize_t end;    // just past the closing delimiter
    };
    Owned text_;
    std::vector<Span> spans_;
    std::vector<Py_ssize_t> group_of_;
    Py_ssize_t groups_ = 0;
};

// Does a text hold "{" or "}"?
bool has_brace(PyObject* text);

}  // namespace murvel::onepass
