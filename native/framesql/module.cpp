// murvel.framesql: run SQL queries over the caller's pandas data frames.
//
// The Python this module corresponds to:
//
//     from contextlib import contextmanager
//     from warnings import catch_warnings, filterwarnings
//     import re
//     from pandas.io.sql import to_sql, read_sql
//     from sqlalchemy import create_engine
//     from sqlalchemy.pool import NullPool
//     from sqlalchemy.exc import DatabaseError, ResourceClosedError
//     from .utils import get_outer_frame_variables
//
//     class FrameSqlException(Exception):
//         pass
//
//     class FrameSql: ...                    (runner.cpp, connection.cpp)
//     def extract_table_names(query): ...    (tables.cpp)
//     def write_table(dataframe, tablename, conn): ...
//
//     if __name__ == "__main__": <the demonstration below>
#include "framesql.hpp"

namespace murvel::framesql {

namespace {

// Sets up the module when it is imported: interned names and constants go into the per-module
// State, library names into the module's namespace, then the exception, the FrameSql class and the
// table functions are added. Names come first, because the later steps look attributes up through
// them. Library functions are found again by name at each use, so a replacement made in the
// namespace takes effect. The objects bound at load are kept too, and runner.cpp compares the two
// by identity to choose between the engine-specific path and the plain pandas one.
void bind_state(State& st) {
    keep(st.n_contextmanager, Owned(intern("contextmanager")));
    keep(st.n_catch_warnings, Owned(intern("catch_warnings")));
    keep(st.n_filterwarnings, Owned(intern("filterwarnings")));
    keep(st.n_to_sql, Owned(intern("to_sql")));
    keep(st.n_read_sql, Owned(intern("read_sql")));
    keep(st.n_create_engine, Owned(intern("create_engine")));
    keep(st.n_null_pool, Owned(intern("NullPool")));
    keep(st.n_database_error, Owned(intern("DatabaseError")));
    keep(st.n_resource_closed_error, Owned(intern("ResourceClosedError")));
    keep(st.n_frame_sql_exception, Owned(intern("FrameSqlException")));
    keep(st.n_extract_table_names, Owned(intern("extract_table_names")));
    keep(st.n_write_table, Owned(intern("write_table")));
    keep(st.n_split, Owned(intern("split")));
    keep(st.n_escape, Owned(intern("escape")));
    keep(st.n_ignorecase, Owned(intern("IGNORECASE")));
    keep(st.n_index, Owned(intern("index")));
    keep(st.n_names, Owned(intern("names")));
    keep(st.n_engine, Owned(intern("engine")));
    keep(st.n_persist, Owned(intern("persist")));
    keep(st.n_loaded_tables, Owned(intern("loaded_tables")));
    keep(st.n_private_conn, Owned(intern("_conn")));
    keep(st.n_conn, Owned(intern("conn")));
    keep(st.n_connect, Owned(intern("connect")));
    keep(st.n_close, Owned(intern("close")));
    keep(st.n_text_factory, Owned(intern("text_factory")));
    keep(st.n_add, Owned(intern("add")));
    keep(st.n_discard, Owned(intern("discard")));
    keep(st.n_dialect, Owned(intern("dialect")));
    keep(st.n_has_table, Owned(intern("has_table")));
    keep(st.n_identifier_preparer, Owned(intern("identifier_preparer")));
    keep(st.n_quote_identifier, Owned(intern("quote_identifier")));
    keep(st.n_exec_driver_sql, Owned(intern("exec_driver_sql")));
    keep(st.n_bulk_write, Owned(intern("bulk_write")));
    keep(st.n_load_frame, Owned(intern("load_frame")));
    keep(st.n_release, Owned(intern("release")));
    keep(st.n_read, Owned(intern("read")));
    keep(st.n_settle, Owned(intern("settle")));

    keep(st.memory_url, str("sqlite:///:memory:"));
    // Captures a whole comma list after FROM or JOIN, aliases between items included: "FROM a x, b
    // JOIN c" gives "a x, b" and then "c". Splitting the first at item_split leaves "a x" and "b",
    // and word_split parts the name from its alias.
    keep(st.table_search, str("(?:FROM|JOIN)\\s+(\\w+(?:\\s*\\w*,\\s*\\w+)*)"));
    keep(st.item_split, str(",\\s*"));
    keep(st.word_split, str("\\s+"));
    keep(st.warning_message,
         str("The provided table name '%s' is not found exactly as such in the database"));
    keep(st.ignore, str("ignore"));
    // The trailing space matters: drop_table in runner.cpp appends the quoted table name directly
    // to this string.
    keep(st.drop_table, str("DROP TABLE IF EXISTS "));
    keep(st.zero, Owned(PyLong_FromLong(0)));
    // Keyword-name tuples for calls: the values they name follow the positional arguments, in the
    // tuple's order. FrameSql's init passes the URL by position, then the pool class under this
    // name.
    keep(st.kw_poolclass, Owned(Py_BuildValue("(s)", "poolclass")));
    keep(st.kw_message, Owned(Py_BuildValue("(s)", "message")));
    keep(st.kw_to_sql, Owned(Py_BuildValue("(sss)", "name", "con", "index")));
}

// class FrameSqlException(Exception): pass
void add_exception_class(PyObject* module) {
    Owned cls(PyErr_NewException("murvel.framesql.FrameSqlException", PyExc_Exception, nullptr));
    // The attribute name must equal n_frame_sql_exception, since read_result finds the class
    // through the namespace when it wraps a database error.
    check(PyModule_AddObjectRef(module, "FrameSqlException", cls));
}

// class FrameSql, with `conn = property(contextmanager(<generator function>))`
void add_frame_sql_class(PyObject* module, State& st) {
    // Kept in the state only, so the generator type does not show up among the module's
    // attributes.
    keep(st.generator_type, Owned(PyType_FromModuleAndSpec(module, &generator_spec, nullptr)));
    add_plain_class(module, &frame_sql_spec, [&](PyObject* cls) {
        Owned module_name(PyModule_GetNameObject(module));
        Owned generator_function(PyCFunction_NewEx(&conn_function, module, module_name));
        Owned getter = call(late(module, st.n_contextmanager).get(), generator_function.get());
        // named as a method of the class, as the decorated function would be
        check(PyObject_SetAttrString(getter, "__qualname__", str("FrameSql.conn")));
        // With a getter and nothing else, `conn` is read-only on instances; assigning to it raises
        // AttributeError.
        Owned property = call(reinterpret_cast<PyObject*>(&PyProperty_Type), getter.get());
        setattr(cls, st.n_conn, property);
    });
}

// The first two queries pass no environment, so `data` has to be found in the caller's variables;
// the third passes it explicitly. The average over 0 to 99 is 49.5, and the sum column runs from 0
// to 198.
constexpr const char* demonstration =
    "import pandas as pd\n"
    "data = pd.DataFrame({'列1': range(100), 'y': range(100)})\n"
    "frame_sql = FrameSql()\n"
    "print(frame_sql('select * from data;'))\n"
    "print(frame_sql('select avg(列1) from data;'))\n"
    "print(frame_sql('select *,列1+y 和 from data;', {'data': data}))\n";

int exec_module(PyObject* module) {
    return entry_int([&] {
        State& st = state(module);
        bind_core(st.core);
        bind_state(st);
        import_from(module, "contextlib", "contextmanager");
        import_from(module, "warnings", "catch_warnings");
        import_from(module, "warnings", "filterwarnings");
        import_module(module, "re");
        import_from(module, "pandas.io.sql", "to_sql");
        import_from(module, "pandas.io.sql", "read_sql");
        import_from(module, "sqlalchemy", "create_engine");
        import_from(module, "sqlalchemy.pool", "NullPool");
        import_from(module, "sqlalchemy.exc", "DatabaseError");
        import_from(module, "sqlalchemy.exc", "ResourceClosedError");
        import_caller_helper(module);
        {
            Owned pandas_errors(PyImport_ImportModule("pandas.errors"));
            // A different class from the SQLAlchemy DatabaseError imported above, though the
            // attribute name is the same. database_error_of tests for both and unwraps this one to
            // reach its cause.
            keep(st.pandas_database_error, getattr(pandas_errors, st.n_database_error));
            Owned pandas(PyImport_ImportModule("pandas"));
            keep(st.data_frame_type, Owned(PyObject_GetAttrString(pandas, "DataFrame")));
            keep(st.series_type, Owned(PyObject_GetAttrString(pandas, "Series")));
            // is_table_value casts both objects to PyTypeObject without a further test, so
            // anything that is not a class has to stop the import here.
            if (!PyType_Check(st.data_frame_type) || !PyType_Check(st.series_type)) {
                PyErr_SetString(PyExc_ImportError, "pandas.DataFrame and pandas.Series must be classes");
                raise_current();
            }
        }
        add_exception_class(module);
        // Needs `contextmanager` in the namespace already, as the `conn` getter is built with it.
        add_frame_sql_class(module, st);
        // Has to precede the capture of own_write_table below, which looks `write_table` up in the
        // namespace.
        check(PyModule_AddFunctions(module, table_functions));
        // the bulk paths: taken while these names are still what they are now
        keep(st.own_to_sql, late(module, st.n_to_sql));
        keep(st.own_read_sql, late(module, st.n_read_sql));
        keep(st.own_write_table, late(module, st.n_write_table));
        // Takes part in both identity tests, so replacing `create_engine` alone turns off the
        // engine-specific writing as well as the engine-specific reading.
        keep(st.own_create_engine, late(module, st.n_create_engine));
        keep(st.row_tuples_type, Owned(PyType_FromModuleAndSpec(module, &row_tuples_spec, nullptr)));
        keep(st.engines, Owned(PyImport_ImportModule("murvel._sqlengines")));
        {
            // the helper module's row maker is native, and lives here: the
            // module's own namespace keeps only its own names
            Owned module_name(PyModule_GetNameObject(module));
            // Bound to this module although it is stored in another: row_tuples_function receives
            // the module as its first argument and finds row_tuples_type in its state.
            Owned row_tuples(PyCFunction_NewEx(&row_tuples_function_def, module, module_name));
            check(PyObject_SetAttrString(st.engines, "row_tuples", row_tuples));
        }
        // Comes last because the demonstration creates and calls a FrameSql, which needs the
        // complete state, including `engines`.
        run_if_main(module, demonstration);
    });
}

PyModuleDef_Slot module_slots[] = {MURVEL_MODULE_SLOTS(exec_module)};

}  // namespace

// FrameSql's methods also use this definition's address, through module_of, to get from an
// instance back to its module and state.
PyModuleDef framesql_def = module_def<State>("murvel.framesql", module_slots);

}  // namespace murvel::framesql

extern "C" {
MURVEL_MODULE_INIT(framesql, murvel::framesql::framesql_def)
}
