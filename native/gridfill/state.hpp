// murvel.gridfill: what the module keeps in its state, and the small
// helpers that the filler and the package repairs share.
//
// The module namespace binds, in this order:
//
//     from openpyxl import load_workbook
//     from openpyxl.drawing.image import Image
//     import re
//     from io import BytesIO
//     from .utils import get_outer_frame_variables
//     import os
//     import shutil
//     import zipfile
//     from tempfile import TemporaryDirectory
//     from lxml import etree
//     import xml.etree.ElementTree as ET
//     import pandas
//
// then `GridFill` (filler.cpp), `restore_save` (restore/restore_save.cpp),
// `restore_drawing_tags` (restore/folders/drawing_tags.cpp),
// `fix_workbook_relationships`, `fix_worksheet_relationships`
// (restore/folders/relationships.cpp) and `fix_content_types`
// (restore/folders/content_types.cpp). Every one of those names is looked
// up in the module namespace when it is used; the state only caches interned
// name strings, constant texts and the built-ins bound at load.
#pragma once

#include "../core/flow.hpp"
#include "../core/placeholder.hpp"

#include <functional>

namespace murvel::gridfill {

// Interned names: `X(foo)` gives the state field `n_foo` holding "foo".
#define MURVEL_GRIDFILL_NAMES(X)                                                            \
    /* module-level names, looked up at each use */                                        \
    X(load_workbook) X(Image) X(BytesIO) X(pandas) X(restore_save) X(os) X(shutil)         \
    X(zipfile) X(TemporaryDirectory) X(etree) X(ET) X(restore_drawing_tags)                \
    X(fix_workbook_relationships) X(fix_worksheet_relationships) X(fix_content_types)     \
    /* the workbook library */                                                             \
    X(worksheets) X(max_row) X(max_column) X(cell) X(value) X(data_type) X(add_image)      \
    X(coordinate) X(save) X(close) X(restore) X(DataFrame) X(values) X(shape)              \
    /* os, shutil, zipfile, tempfile */                                                    \
    X(path) X(join) X(exists) X(listdir) X(makedirs) X(walk) X(relpath) X(dirname)         \
    X(basename) X(realpath) X(unlink) X(rmtree) X(copytree) X(copy2) X(copymode)           \
    X(ZipFile) X(ZIP_DEFLATED) X(extractall) X(write) X(mkstemp)  \
    /* element trees */                                                                    \
    X(parse) X(getroot) X(find) X(get) X(set) X(append) X(addnext) X(addprevious)          \
    X(XMLParser) X(tag)                                                                    \
    /* the restoration part by part */                                                     \
    X(fromstring) X(tostring) X(iter) X(remove) X(insert) X(getparent) X(index) X(nsmap)   \
    X(items) X(attrib) X(text) X(tail) X(Element) X(XMLSyntaxError) X(__deepcopy__)        \
    X(read) X(infolist) X(filename) X(is_dir) X(writestr)

// The filler's own names: the sheet's stored cells, number formats, time
// zones, and the page headers and footers with their three parts.
#define MURVEL_GRIDFILL_FILLER_NAMES(X)                                                     \
    X(_cells) X(number_format) X(tzinfo) X(oddHeader) X(evenHeader) X(firstHeader)         \
    X(oddFooter) X(evenFooter) X(firstFooter) X(left) X(center) X(right)

struct State {
    Core core;
#define MURVEL_GRIDFILL_FIELD(name) PyObject* n_##name;
    MURVEL_GRIDFILL_NAMES(MURVEL_GRIDFILL_FIELD)
    MURVEL_GRIDFILL_FILLER_NAMES(MURVEL_GRIDFILL_FIELD)
#undef MURVEL_GRIDFILL_FIELD
    // keyword-name tuples for calls with keywords
    PyObject* kw_row_column_value;  // ("row", "column", "value")
    PyObject* kw_xml_write;         // ("encoding", "xml_declaration")
    PyObject* kw_ignore_errors;     // ("ignore_errors",)
    PyObject* kw_exist_ok;          // ("exist_ok",)
    PyObject* kw_safe_parser;       // ("resolve_entities", "no_network")
    PyObject* kw_temp_file;         // ("suffix", "prefix", "dir")
    // constant texts
    PyObject* s_xlsx;               // .xlsx
    PyObject* s_xml;                // .xml
    PyObject* s_rels;               // .rels
    PyObject* s_utf8;               // UTF-8
    PyObject* s_r;                  // r
    PyObject* s_w;                  // w
    PyObject* s_id;                 // Id
    PyObject* s_type;               // Type
    PyObject* s_target;             // Target
    PyObject* s_part_name;          // PartName
    PyObject* s_content_type;       // ContentType
    PyObject* s_none;               // None (the text)
    PyObject* s_formula;            // f (a cell's data type)
    PyObject* s_string;             // s (a cell's data type)
    PyObject* s_amp;                // &
    PyObject* s_amp_amp;            // && (a literal & in a page header)
    // tempfile.mkstemp, for the package written beside save_path
    PyObject* mkstemp;
};

extern PyModuleDef gridfill_def;

// Fill the state; called once, from the module's exec slot.
void bind_state(State& st);

}  // namespace murvel::gridfill


// ---------------------------------------------------------------------------
// What the module is made of, one concern per source file.

namespace murvel::gridfill {

// filler.cpp
extern PyType_Spec grid_fill_spec;

// restore/: the module-level functions, with the module as `self`.
extern PyMethodDef restore_save_def;
extern PyMethodDef restore_drawing_tags_def;
extern PyMethodDef fix_workbook_relationships_def;
extern PyMethodDef fix_worksheet_relationships_def;
extern PyMethodDef fix_content_types_def;

// Namespaces of the package parts.
inline constexpr const char* main_ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr const char* package_rels_ns = "http://schemas.openxmlformats.org/package/2006/relationships";
inline constexpr const char* content_types_ns = "http://schemas.openxmlformats.org/package/2006/content-types";
inline constexpr const char* office_rels_ns =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// restore/write_beside.cpp: write a new file in the folder of save_path
// with `fill` (given that file's path), then move it over the file
// save_path names; on failure the new file is removed and save_path stays
// as it was.
void write_beside(const State& st, PyObject* module, PyObject* save_path,
                  const std::function<void(PyObject*)>& fill);

}  // namespace murvel::gridfill
