// Element trees, through the module's lxml (looked up when the restoration
// starts): parsing with a parser that fetches nothing, writing parts back,
// and the element calls the restoration makes.
#pragma once

#include "text.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace murvel::gridfill::restore {

// Wraps the lxml calls of the restoration so that callers deal in std::string, std::optional and
// Owned instead of raw Python results. The constructor looks up the etree module once and builds
// the parser, the syntax error class and the keyword-name tuples that later calls share. A part
// goes through parse, is read and changed in place by the element methods, and leaves through
// serialize or serialize_bare as bytes. Where lxml answers None, get gives nullopt, and find and
// parent give an empty Owned.
class Xml {
public:
    Xml(const State& st, PyObject* module) : st_(st) {
        etree_ = late(module, st.n_etree);
        // No entity expansion, no network, no external DTD.
        Owned parser_class = getattr(etree_, st.n_XMLParser);
        // Names and values pair up by position: resolve_entities=False, no_network=True,
        // load_dtd=False. Changing the order of one list means changing the other.
        Owned kw(Py_BuildValue("(sss)", "resolve_entities", "no_network", "load_dtd"));
        parser_ = call_kw(parser_class, 0, kw, Py_False, Py_True, Py_False);
        syntax_error_ = getattr(etree_, st.n_XMLSyntaxError);
        tostring_kw_ = Owned(Py_BuildValue("(sss)", "xml_declaration", "encoding", "standalone"));
        plain_kw_ = Owned(Py_BuildValue("(ss)", "xml_declaration", "encoding"));
        element_kw_ = Owned(Py_BuildValue("(ss)", "attrib", "nsmap"));
        utf8_ = str("UTF-8");
    }

    Owned parse(PyObject* data) const { return call_method(etree_, st_.n_fromstring, data, parser_.get()); }

    // Is the pending exception a syntax error of the XML library?
    bool syntax_error_pending() const { return PyErr_ExceptionMatches(syntax_error_) != 0; }

    // A part's bytes: with a standalone XML declaration, or (VML) without any.
    Owned serialize(PyObject* root) const {
        Owned tostring = getattr(etree_, st_.n_tostring);
        // One positional argument, the root, then the values for tostring_kw_ in its order. Naming
        // a byte encoding makes lxml return bytes, which with_cells relies on when it reads the
        // result.
        return call_kw(tostring, 1, tostring_kw_, root, Py_True, utf8_.get(), Py_True);
    }
    Owned serialize_bare(PyObject* root) const {
        Owned tostring = getattr(etree_, st_.n_tostring);
        return call_kw(tostring, 1, plain_kw_, root, Py_False, utf8_.get());
    }

    // The tag in {namespace}name form; "" for comments and processing instructions.
    std::string tag(PyObject* el) const {
        Owned t = getattr(el, st_.n_tag);
        // lxml gives comments and processing instructions a function as their tag, so a tag that
        // is not a str becomes "".
        return PyUnicode_Check(t.get()) ? utf8(t) : std::string();
    }
    std::optional<std::string> get(PyObject* el, const std::string& name) const {
        Owned v = call_method(el, st_.n_get, text(name).get());
        // An absent attribute gives nullopt, which callers can tell from one that is present but
        // empty.
        if (v.get() == Py_None) return std::nullopt;
        return utf8(v);
    }
    void set(PyObject* el, const std::string& name, const std::string& value) const {
        Owned ignored = call_method(el, st_.n_set, text(name).get(), text(value).get());
    }
    void unset(PyObject* el, const std::string& name) const {
        Owned attrib = getattr(el, st_.n_attrib);
        // lxml raises KeyError for a name that is not there, so the attribute must exist.
        check(PyObject_DelItem(attrib, text(name)));
    }
    std::vector<std::pair<std::string, std::string>> items(PyObject* el) const {
        std::vector<std::pair<std::string, std::string>> out;
        placeholder::for_each(call_method(el, st_.n_items), [&](PyObject* pair) {
            // (name, value) pairs, whatever element class the module's etree makes
            Owned name(PySequence_GetItem(pair, 0)), value(PySequence_GetItem(pair, 1));
            out.emplace_back(utf8(name), utf8(value));
        });
        return out;
    }
    std::string text_of(PyObject* el) const {
        // lxml's text is what stands before the first child, and None when there is nothing; None
        // becomes "".
        Owned t = getattr(el, st_.n_text);
        return PyUnicode_Check(t.get()) ? utf8(t) : std::string();
    }
    std::vector<Owned> list(PyObject* iterable) const {
        std::vector<Owned> out;
        // The items are gathered before the caller sees them, so a loop over children may remove
        // elements from the tree, as Merge::plan does.
        placeholder::for_each(iterable, [&](PyObject* item) { out.push_back(Owned::borrowing(item)); });
        return out;
    }
    // Iterating an element yields its direct children, comments and processing instructions
    // included.
    std::vector<Owned> children(PyObject* el) const { return list(el); }
    // Every element below and including `el` with that tag (all with "").
    std::vector<Owned> iter(PyObject* el, const std::string& tag = "") const {
        Owned it = tag.empty() ? call_method(el, st_.n_iter) : call_method(el, st_.n_iter, text(tag).get());
        return list(it);
    }
    Owned find(PyObject* el, const std::string& tag) const {
        Owned found = call_method(el, st_.n_find, text(tag).get());
        return found.get() == Py_None ? Owned() : found;
    }
    Owned parent(PyObject* el) const {
        // A root or an element already removed has no parent; Merge::plan tests this so as not to
        // remove one relationship twice.
        Owned p = call_method(el, st_.n_getparent);
        return p.get() == Py_None ? Owned() : p;
    }
    void remove(PyObject* parent, PyObject* child) const { Owned ignored = call_method(parent, st_.n_remove, child); }
    // lxml moves an element that already sits in a tree instead of copying it, so one that must
    // also stay where it is goes through copy first; the same holds for insert.
    void append(PyObject* parent, PyObject* child) const { Owned ignored = call_method(parent, st_.n_append, child); }
    // An index equal to the number of children puts the child last, which Merge::apply uses when
    // no later sibling is found.
    void insert(PyObject* parent, Py_ssize_t i, PyObject* child) const {
        Owned at(PyLong_FromSsize_t(i));
        Owned ignored = call_method(parent, st_.n_insert, at.get(), child);
    }
    Py_ssize_t index(PyObject* parent, PyObject* child) const {
        Owned i = call_method(parent, st_.n_index, child);
        Py_ssize_t n = PyLong_AsSsize_t(i);
        // -1 alone does not prove a failure, so the error indicator is asked as well.
        if (n == -1 && PyErr_Occurred()) raise_current();
        return n;
    }
    Owned copy(PyObject* el) const {
        // __deepcopy__ is called directly and needs a memo dictionary; a new one for each call
        // keeps the copies independent.
        Owned memo(PyDict_New());
        return call_method(el, st_.n___deepcopy__, memo.get());
    }
    // etree.Element(tag, attrib=..., nsmap=...)
    Owned element(PyObject* tag, PyObject* attrib, PyObject* nsmap) const {
        Owned make = getattr(etree_, st_.n_Element);
        return call_kw(make, 1, element_kw_, tag, attrib, nsmap);
    }
    // lxml includes the prefixes inherited from ancestors, not only those declared on `el`.
    Owned nsmap(PyObject* el) const { return getattr(el, st_.n_nsmap); }
    const State& st() const { return st_; }

private:
    // Held by reference, so the State must outlive this object.
    const State& st_;
    Owned etree_, parser_, syntax_error_, tostring_kw_, plain_kw_, element_kw_, utf8_;
};

}  // namespace murvel::gridfill::restore
