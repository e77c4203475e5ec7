// The restoration of a saved workbook from its template, done part by part:
// the merge of the two packages, whose steps live in the files beside this one.
//
// The workbook library renames and renumbers what it saves: sheet parts go
// by tab order, drawing parts by sheet order, a comment's VML becomes
// xl/drawings/commentsDrawingN.vml. Copying the template's folders over the
// saved package by file name therefore gives sheets each other's drawings
// and leaves relationships pointing nowhere. Here the two packages are
// paired through what they say about themselves instead. The Python this
// file corresponds to, in outline:
//
//     def restore_by_parts(template_path, save_path):
//         t, s = parts(template_path), parts(save_path)   # {part name: entry}, read on demand
//         if workbook(t) is None or workbook(s) is None:   # by _rels/.rels, else content types
//             return False                                 # left to the folder copy
//         result = dict(s)
//         pairs = [(t_sheet, s_sheet) for name, s_sheet in workbook_sheets(s).items()
//                  if (t_sheet := workbook_sheets(t).get(name))]
//         pair pivot caches by cacheId
//         restore_book()
//         # the workbook's relationships to parts the library drops (rich
//         # values and metadata of pictures in cells, people of threaded
//         # comments, check-box property bags, slicer and timeline caches),
//         # carried with the workbook extensions that name them; the theme's
//         # pictures; each pivot cache's own records
//         plans = [plan(t_sheet, s_sheet) for t_sheet, s_sheet in pairs]
//         # plan: take the drawing, legacyDrawing, legacyDrawingHF, drawingHF,
//         # picture, oleObjects, controls, conditionalFormatting and extLst
//         # elements that the template sheet has out of the saved sheet, with
//         # their relationships; keep aside the picture anchors of the saved
//         # drawing that the template's drawing does not have (matched by place
//         # and picture), the saved VML's notes and the cells that have comments
//         collect_garbage(result)                          # what nothing reaches
//         for p in plans:
//             for element in p.template_elements:          # in schema order
//                 for rid in element's r:* attributes:
//                     name = carry(target)                 # the part and all it reaches,
//                                                          # under a name free in result
//                     add a relationship to it with a fresh Id
//                 insert a copy of element, its Ids renamed, at its schema place
//             append the kept picture anchors to the carried drawing
//             merge the kept notes into the carried VML
//         for each pair: carry threaded comments; put back the rows' height
//         rule, the cells' value metadata (vm) and check-box styles
//         the template's differential formats, when its conditional formats came back
//         collect_garbage(result); drop_dangling_relationships(result)
//         declare_content_types(result)                    # from the template's declarations
//         write result beside save_path, then os.replace it over save_path
//         return True
//
// A part is read only when the restoration parses it; every other part goes
// from archive to archive in pieces, and a part that nothing reaches is never
// read at all. Sheets are parsed without their cell table. Nothing is
// extracted to disk. Packages that have no workbook part (a bare tree of
// parts) are left to the folder-by-folder chain of restore_save.
//
// The files: text, names and xml (helpers), package (the package model),
// relationships (the relationship graph), content_types, pairing (the
// workbook, its sheets and pivot caches), carry.cpp (carrying parts over),
// book.cpp (the workbook part), sheet_elements, skeleton and sheets.cpp (a
// pair of sheets), drawings (drawing and comment merges), cells.cpp and
// sheet_text (rows, cells and styles), merge.cpp (the order of the steps).
#pragma once

#include "content_types.hpp"
#include "package.hpp"
#include "relationships.hpp"
#include "xml.hpp"

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace murvel::gridfill::restore {

struct Plan {
    std::string t_part, s_part;
    Rels t_rels;
    std::vector<Owned> t_elements;  // the template sheet's drawing-related children
    std::vector<Owned> inserted;    // picture anchors of the saved drawing to keep
    Rels s_drawing_rels;            // the relationships of the saved drawing
    std::string s_drawing;
    std::vector<std::pair<std::pair<long, long>, Owned>> notes;  // the saved VML's notes
    Owned note_type;                                             // its note shape type
    std::set<std::pair<long, long>> comment_cells;               // cells with a comment in the saved sheet
};

class Merge {
public:
    Merge(const Xml& x, Parts t, Parts s)
        : x_(x), t_(std::move(t)), parts_(std::move(s)), t_types_(x, t_.types) {}

    // False when either package does not name its sheets through a workbook.
    bool run();

    // Write the result into the archive at `path`.
    void pack(PyObject* module, PyObject* path) const { write_package(x_.st(), module, path, parts_); }

private:
    // -- the result's parts ------------------------------------------------------

    void put(const std::string& name, Owned data) { parts_.put(name, std::move(data)); }
    void drop(const std::string& name) { parts_.drop(name); }
    Owned parse(const std::string& name) const { return x_.parse(parts_.bytes(name)); }

    // -- carrying parts over (carry.cpp) --------------------------------------------

    // `name` itself when the result has no part of that name (in any letter
    // case), otherwise the same folder and stem with a number that is free.
    // The numbers tried go on from the last one given for the same stem.
    std::string free_name(const std::string& name);

    // The relationships root of a result part, a new empty one if it has none.
    Owned rels_root(const std::string& part);
    IdPool ids_in(PyObject* rels_root) const;

    // Copy a template part and everything it reaches into the result, under
    // names that clash with nothing there; returns its name in the result.
    //
    // The parts are walked depth first, each named when it is first reached
    // and its relationships part written once everything below it is done.
    // The walk keeps its own stack: a template may chain any number of parts.
    std::string carry(const std::string& part);

    // Relationships of the template part `t_part` to parts the result lacks,
    // of the kinds in `kinds`, carried to the result part `s_part` when it
    // has no relationship of that kind. Returns template Id -> result Id.
    std::map<std::string, std::string> carry_relationships(const std::string& t_part, const std::string& s_part,
                                                           std::span<const char* const> kinds);

    // -- the workbook (book.cpp) ---------------------------------------------------

    void restore_book();
    void restore_cache_records();
    bool put_back_extensions(PyObject* t_root, PyObject* s_root, const std::map<std::string, std::string>& id_map);
    void renumber_sheet_ids(const std::string& part, PyObject* t_book_root);
    void restore_theme(const Rels& t_book_rels);

    // -- styles, rows and cells (cells.cpp) ------------------------------------------

    void read_ext_styles(const Rels& t_book_rels);
    std::optional<long> restyle(long saved, long from_template);
    void restore_formats();
    void restore_rows_and_cells(const std::string& t_part, const std::string& s_part);

    // -- one pair of sheets (sheets.cpp) ---------------------------------------------

    Plan plan(const std::string& t_part, const std::string& s_part);
    bool complete(const Rels& rels, PyObject* el) const;
    void apply(Plan& p);
    void carry_sheet_relationships(const std::string& t_part, const std::string& s_part);

    // -- drawings and comments (drawings.cpp) ----------------------------------------

    void keep_inserted_pictures(Plan& p, const std::string& s_drawing);
    void keep_notes(Plan& p, const std::string& vml);
    void finish_drawing(const std::string& name, Plan& p);
    void finish_vml(const std::string& name, Plan& p);

    // -- the merge's state ----------------------------------------------------------

    const Xml& x_;
    Parts t_;                                       // the template
    Parts parts_;                                   // the result, at first the saved package
    Declarations t_types_;                          // the template's content types
    std::string t_book_, s_book_;                   // the workbook parts
    std::map<std::string, std::string> carried_;    // template part -> result part
    std::map<std::string, Declared> types_;         // result part -> its template declaration
    std::map<std::string, std::string> sheet_map_;  // template sheet (or pivot cache) part -> saved one
    std::set<std::string> pinned_;                  // saved parts that inserted pictures use
    std::unordered_map<std::string, long> next_number_;  // stem -> last number given
    std::vector<std::pair<std::string, std::string>> cache_pairs_;  // pivot caches: (template, saved)
    bool slicers_kept_ = false;                     // the template's slicer caches came back
    bool formats_restored_ = false;                 // the template's conditional formats came back
    std::unordered_set<long> t_ext_styles_;         // template cell styles with an extension
    Owned t_styles_, s_styles_;                     // the two style sheets, when those matter
    std::string s_styles_part_;
    std::map<std::pair<long, long>, long> restyled_;  // (saved style, template style) -> new style
};

}  // namespace murvel::gridfill::restore
