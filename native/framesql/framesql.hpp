// murvel.framesql: what the module's files share: its state and the entry
// points that the module file assembles.
#pragma once

#include "../core/flow.hpp"

namespace murvel::framesql {

struct State {
    Core core;
    // the connection generator's type, and pandas' own database error (the
    // wrapper it puts around SQLAlchemy's database errors while reading)
    PyObject* generator_type;
    PyObject* pandas_database_error;
    // what is written as a table: pandas' data frames (and series, which the
    // writer takes as frames of one column)
    PyObject* data_frame_type;
    PyObject* series_type;
    // the row tuples of a bulk insert (rows.cpp)
    PyObject* row_tuples_type;
    // what the late-bound names are bound to at load: while they still are,
    // frames go into each database its own best way (murvel._sqlengines)
    PyObject* own_to_sql;
    PyObject* own_read_sql;
    PyObject* own_write_table;
    PyObject* own_create_engine;
    PyObject* engines;  // the module murvel._sqlengines
    // module-level names, looked up in the module's namespace at each use
    PyObject* n_contextmanager;
    PyObject* n_catch_warnings;
    PyObject* n_filterwarnings;
    PyObject* n_to_sql;
    PyObject* n_read_sql;
    PyObject* n_create_engine;
    PyObject* n_null_pool;
    PyObject* n_database_error;
    PyObject* n_resource_closed_error;
    PyObject* n_frame_sql_exception;
    PyObject* n_extract_table_names;
    PyObject* n_write_table;
    // attribute and method names
    PyObject* n_split;
    PyObject* n_escape;
    PyObject* n_ignorecase;
    PyObject* n_index;
    PyObject* n_names;
    PyObject* n_engine;
    PyObject* n_persist;
    PyObject* n_loaded_tables;
    PyObject* n_private_conn;  // _conn
    PyObject* n_conn;
    PyObject* n_connect;
    PyObject* n_close;
    PyObject* n_text_factory;
    PyObject* n_add;
    PyObject* n_discard;
    PyObject* n_dialect;
    PyObject* n_has_table;
    PyObject* n_identifier_preparer;
    PyObject* n_quote_identifier;
    PyObject* n_exec_driver_sql;
    PyObject* n_bulk_write;
    PyObject* n_load_frame;
    PyObject* n_release;
    PyObject* n_read;
    PyObject* n_settle;
    // constants
    PyObject* memory_url;       // sqlite:///:memory:
    PyObject* table_search;     // (?:FROM|JOIN)\s+(\w+(?:\s*\w*,\s*\w+)*)
    PyObject* item_split;       // ,\s*
    PyObject* word_split;       // \s+
    PyObject* warning_message;  // The provided table name '%s' is not found ...
    PyObject* ignore;           // ignore
    PyObject* drop_table;       // DROP TABLE IF EXISTS
    PyObject* zero;
    PyObject* kw_poolclass;     // ("poolclass",)
    PyObject* kw_message;       // ("message",)
    PyObject* kw_to_sql;        // ("name", "con", "index")
};

extern PyModuleDef framesql_def;

inline State& state(PyObject* module) { return state_of<State>(module); }

// Iterate over any iterable; the body returns false to stop early.
template <class F>
void each(PyObject* iterable, F&& body) {
    Owned it(PyObject_GetIter(iterable));
    while (PyObject* raw = PyIter_Next(it)) {
        Owned item(raw);
        if (!body(item.get())) return;
    }
    if (PyErr_Occurred()) raise_current();
}

// ---------------------------------------------------------------------------
// The parts the module file assembles.

// extract_table_names and write_table (tables.cpp)
extern PyMethodDef table_functions[];
// Every level of the frame's index named: the index goes into the table.
bool index_is_named(const State& st, PyObject* dataframe);

// The row tuples of a bulk insert (rows.cpp): their type, and the function
// `murvel._sqlengines.row_tuples(columns)` that makes them.
extern PyType_Spec row_tuples_spec;
extern PyMethodDef row_tuples_function_def;

// The connection generator (connection.cpp): its type, and the generator
// function that `contextmanager` turns into the `conn` property's getter.
extern PyType_Spec generator_spec;
extern PyMethodDef conn_function;

// FrameSql (runner.cpp)
extern PyType_Spec frame_sql_spec;

}  // namespace murvel::framesql
