// The tree queries answered on lxml's nodes (see nodes.hpp). Every walk
// here is the XPath expression's meaning spelled out:
//
//   .//x[count(ancestor::y[1] | $c) = 1]   the x below $c whose nearest y
//                                          above them is $c: a walk of $c's
//                                          subtree that does not go into a y.
//
// A walk visits each node once, in document order, without recursion (a
// deep tree cannot exhaust the stack), and makes an element object only for
// what it finds, at once (see Found: making one may run code that changes
// the tree).
#include "nodes.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

#ifdef MURVEL_LXML_NODES
#include <libxml/tree.h>
#endif

namespace murvel::pagefill::nodes {

#ifndef MURVEL_LXML_NODES

void bind(State&) {}
Owned runs(const State&, PyObject*, bool) { return Owned(); }
Owned block_items(const State&, PyObject*, bool) { return Owned(); }
Owned text_boxes(const State&, PyObject*) { return Owned(); }
Owned table_cells(const State&, PyObject*) { return Owned(); }

#else

namespace {

// An lxml element object: its document and its node (lxml's public
// structure for it).
struct ElementView {
    PyObject_HEAD
    PyObject* doc;
    xmlNode* node;
    PyObject* tag;
};

using ElementFactory = PyObject* (*)(PyObject* doc, xmlNode* node);
// lxml's own maker of an element object for a node (the one object of the
// node where one exists): set at load, process-wide as lxml itself is.
ElementFactory element_factory = nullptr;
constexpr const char* factory_signature = "struct LxmlElement *(struct LxmlDocument *, xmlNode *)";

constexpr const char* W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* MC = "http://schemas.openxmlformats.org/markup-compatibility/2006";

bool named(const xmlNode* n, const char* ns, const char* local) {
    return n->type == XML_ELEMENT_NODE && n->ns != nullptr && n->ns->href != nullptr &&
           std::strcmp(reinterpret_cast<const char*>(n->name), local) == 0 &&
           std::strcmp(reinterpret_cast<const char*>(n->ns->href), ns) == 0;
}
bool w(const xmlNode* n, const char* local) { return named(n, W, local); }

// The node of `element`, when it is an lxml element whose node this code can read.
xmlNode* node_of(const State& st, PyObject* element) {
    if (element_factory == nullptr || st.lxml_element == nullptr) return nullptr;
    if (!PyObject_TypeCheck(element, reinterpret_cast<PyTypeObject*>(st.lxml_element))) return nullptr;
    xmlNode* node = reinterpret_cast<ElementView*>(element)->node;
    if (node == nullptr || node->type != XML_ELEMENT_NODE) return nullptr;
    return node;
}

enum class Step { descend, skip, unknown, failed, restart };

// Visit the nodes below `root` in document order; visit(element) says
// whether to go into it. Text, comments, processing instructions and entity
// references are passed over; any other kind of node makes the walk
// unknown. A visit that made an element object (see Found) has left the
// walk at a node that still stands below the root, or asks for a new start
// (Step::restart); one that failed (Step::failed, an error set) ends the
// walk with the error.
template <class Visit>
bool walk(xmlNode* root, Visit&& visit) {
    xmlNode* n = root->children;
    while (n != nullptr) {
        bool down = false;
        switch (n->type) {
        case XML_ELEMENT_NODE: {
            const Step step = visit(n);
            if (step == Step::failed) raise_current();
            if (step == Step::unknown) return false;
            if (step == Step::restart) {
                n = root->children;
                continue;
            }
            down = step == Step::descend && n->children != nullptr;
            break;
        }
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
        case XML_ENTITY_REF_NODE:  // a leaf, as for XPath: its entity's content is not below it
            break;
        default:
            return false;
        }
        if (down) {
            n = n->children;
            continue;
        }
        while (n != root && n->next == nullptr) n = n->parent;
        if (n == root) break;
        n = n->next;
    }
    return true;
}

// Does an element above `node` satisfy `test`? Unknown (-1) when something
// other than elements and the document stands above it.
template <class Test>
int any_ancestor(const xmlNode* node, Test&& test) {
    for (const xmlNode* a = node->parent; a != nullptr; a = a->parent) {
        if (a->type == XML_DOCUMENT_NODE) return 0;
        if (a->type != XML_ELEMENT_NODE) return -1;
        if (test(a)) return 1;
    }
    return 0;
}

// Is `node` (a live node) still below `root`?
bool below(const xmlNode* node, const xmlNode* root) {
    for (const xmlNode* a = node->parent; a != nullptr; a = a->parent)
        if (a == root) return true;
    return false;
}

// The element objects of what a walk finds below the node of `element`,
// made as each node is found. Making one may run code of the caller's (the
// element class lookup, a custom class's _init hook, a collection and its
// finalizers) that changes the tree and frees removed nodes: the object made
// keeps its own node alive, the walk goes on from that node while it still
// stands below the root, and holds nothing else of the tree across the call.
// When that code took the node away, the walk starts again from the root
// (the objects made so far held, so that making them again runs no code);
// a found element that such code removed later is left out.
class Found {
public:
    Found(PyObject* element, xmlNode* root) : element_(element), root_(root) {}

    // Make the object of `n`, a node below the root: Step::descend, or
    // Step::restart when the code that ran took `n` away, or Step::failed
    // with an error set.
    Step add(xmlNode* n) {
        // the document object read now: code run by an earlier call may have
        // moved the tree to another document
        PyObject* doc = reinterpret_cast<ElementView*>(element_)->doc;
        PyObject* made = element_factory(doc, n);
        if (made == nullptr) return Step::failed;
        items_.push_back(Owned(made));
        if (below(n, root_)) return Step::descend;
        if (++restarts_ > restart_limit) {
            PyErr_SetString(PyExc_RuntimeError, "the document kept changing while its elements were read");
            return Step::failed;
        }
        for (Owned& item : items_) held_.push_back(std::move(item));
        items_.clear();
        return Step::restart;
    }

    Owned tuple() const {
        std::vector<PyObject*> kept;
        for (const Owned& item : items_) {
            xmlNode* n = reinterpret_cast<ElementView*>(item.get())->node;
            if (n != nullptr && below(n, root_)) kept.push_back(item.get());
        }
        Owned result(PyTuple_New(static_cast<Py_ssize_t>(kept.size())));
        for (std::size_t k = 0; k < kept.size(); ++k) {
            Py_INCREF(kept[k]);
            PyTuple_SET_ITEM(result.get(), static_cast<Py_ssize_t>(k), kept[k]);
        }
        return result;
    }

private:
    static constexpr int restart_limit = 64;
    PyObject* element_;  // the caller's, alive through the walk; it keeps the root alive
    xmlNode* root_;
    std::vector<Owned> items_;
    std::vector<Owned> held_;  // made before a restart
    int restarts_ = 0;
};

// The text of an attribute's value, when it is one text node (else unknown).
const char* attribute_text(const xmlAttr* attr, bool& known) {
    const xmlNode* value = attr->children;
    if (value == nullptr) return "";
    if (value->type != XML_TEXT_NODE || value->next != nullptr) {
        known = false;
        return "";
    }
    return value->content != nullptr ? reinterpret_cast<const char*>(value->content) : "";
}

// Does run `r` hold an element other than text: anything but its
// properties, text, tabs, carriage returns, rendered page breaks and line
// breaks (a w:br with no type or the type textWrapping)?
int holds_more_than_text(const xmlNode* r) {
    for (const xmlNode* c = r->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        if (w(c, "rPr") || w(c, "t") || w(c, "tab") || w(c, "cr") || w(c, "lastRenderedPageBreak")) continue;
        if (w(c, "br")) {
            bool known = true;
            bool line_break = true;
            for (const xmlAttr* a = c->properties; a != nullptr; a = a->next) {
                if (a->ns == nullptr || a->ns->href == nullptr || std::strcmp(reinterpret_cast<const char*>(a->name), "type") != 0 ||
                    std::strcmp(reinterpret_cast<const char*>(a->ns->href), W) != 0)
                    continue;
                line_break = std::strcmp(attribute_text(a, known), "textWrapping") == 0;
            }
            if (!known) return -1;
            if (line_break) continue;
        }
        return 1;
    }
    return 0;
}

bool story_boundary(const xmlNode* n) {
    return w(n, "body") || w(n, "tc") || w(n, "txbxContent") || w(n, "hdr") || w(n, "ftr") || w(n, "footnotes") ||
           w(n, "endnotes") || w(n, "comments");
}

}  // namespace

void bind(State& st) {
    const char* off = std::getenv("MURVEL_XPATH_ONLY");
    if (off != nullptr && *off != '\0') return;
    Owned etree = Owned::maybe(PyImport_ImportModule("lxml.etree"));
    if (!etree) {
        PyErr_Clear();
        return;
    }
    Owned element = Owned::maybe(PyObject_GetAttrString(etree, "_Element"));
    Owned api = Owned::maybe(PyObject_GetAttrString(etree, "__pyx_capi__"));
    PyObject* capsule = api && PyDict_Check(api.get()) ? PyDict_GetItemString(api, "elementFactory") : nullptr;
    void* factory = nullptr;
    if (element && PyType_Check(element.get()) && capsule != nullptr && PyCapsule_IsValid(capsule, factory_signature))
        factory = PyCapsule_GetPointer(capsule, factory_signature);
    // a different lxml, or none of these: the XPath expressions answer
    if (factory == nullptr ||
        reinterpret_cast<PyTypeObject*>(element.get())->tp_basicsize < static_cast<Py_ssize_t>(sizeof(ElementView))) {
        PyErr_Clear();
        return;
    }
    element_factory = reinterpret_cast<ElementFactory>(factory);
    keep(st.lxml_element, std::move(element));
}

// .//w:r[count(ancestor::w:p[1] | $p) = 1][not(ancestor::w:del or ancestor::w:moveFrom)]
//       [not(ancestor::mc:Fallback[count(ancestor::w:p[1] | $p) = 1])]
// and, for the unplain runs, [*[not(text)]].
Owned runs(const State& st, PyObject* p, bool unplain_only) {
    xmlNode* node = node_of(st, p);
    if (node == nullptr || !w(node, "p")) return Owned();
    const int removed = any_ancestor(node, [](const xmlNode* a) { return w(a, "del") || w(a, "moveFrom"); });
    if (removed < 0) return Owned();
    Found found(p, node);
    if (removed == 0) {
        bool known = walk(node, [&](xmlNode* n) {
            // another paragraph's runs, the alternative copy, removed text
            if (w(n, "p") || named(n, MC, "Fallback") || w(n, "del") || w(n, "moveFrom")) return Step::skip;
            if (w(n, "r")) {
                if (unplain_only) {
                    const int more = holds_more_than_text(n);
                    if (more < 0) return Step::unknown;
                    if (!more) return Step::descend;
                }
                return found.add(n);
            }
            return Step::descend;
        });
        if (!known) return Owned();
    }
    return found.tuple();
}

// .//w:p (or w:tbl) [count((ancestor::w:body | ancestor::w:tc | ... )[last()] | $c) = 1]:
// those whose nearest story above them is $c, or that have none.
Owned block_items(const State& st, PyObject* container, bool tables) {
    xmlNode* node = node_of(st, container);
    if (node == nullptr) return Owned();
    Found found(container, node);
    bool none = false;
    if (!story_boundary(node)) {
        // then only items with no story above them at all are its own
        const int inside = any_ancestor(node, story_boundary);
        if (inside < 0) return Owned();
        none = inside == 1;
    }
    if (!none) {
        const char* item = tables ? "tbl" : "p";
        bool known = walk(node, [&](xmlNode* n) {
            if (story_boundary(n)) return Step::skip;
            if (w(n, item)) return found.add(n);
            return Step::descend;
        });
        if (!known) return Owned();
    }
    return found.tuple();
}

namespace {

// .//w:{item}[count(ancestor::w:{kind}[1] | $c) = 1] for $c a w:{kind}: the
// items below $c that no other element of its kind holds.
Owned nearest_below(const State& st, PyObject* element, const char* kind, const char* item) {
    xmlNode* node = node_of(st, element);
    if (node == nullptr || !w(node, kind)) return Owned();
    Found found(element, node);
    bool known = walk(node, [&](xmlNode* n) {
        if (w(n, kind)) return Step::skip;
        if (w(n, item)) return found.add(n);
        return Step::descend;
    });
    if (!known) return Owned();
    return found.tuple();
}

}  // namespace

Owned text_boxes(const State& st, PyObject* p) { return nearest_below(st, p, "p", "txbxContent"); }

Owned table_cells(const State& st, PyObject* tbl) { return nearest_below(st, tbl, "tbl", "tc"); }

#endif

}  // namespace murvel::pagefill::nodes
