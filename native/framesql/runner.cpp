// FrameSql: SQL over the caller's data frames on an in-memory SQLite database.
//
// The Python this class corresponds to (its property `conn` is in
// connection.cpp):
//
//     class FrameSql:
//         def __init__(self, persist=False):
//             self.engine = create_engine("sqlite:///:memory:", poolclass=NullPool)
//             self.persist = persist
//             self.loaded_tables = set()
//             if self.persist:
//                 self._conn = self.engine.connect()
//
//         def __call__(self, query, env=None):
//             if env is None:
//                 env = get_outer_frame_variables()
//             with self.conn as conn:
//                 for table_name in extract_table_names(query):
//                     if table_name not in env:
//                         continue
//                     if self.persist and table_name in self.loaded_tables:
//                         continue
//                     dataframe = env[table_name]
//                     if not isinstance(dataframe, (DataFrame, Series)):
//                         continue                    # no table of ours
//                     self.loaded_tables.add(table_name)
//                     try:
//                         write_table(dataframe, table_name, conn)
//                     except BaseException:           # written whole or not at all
//                         self.loaded_tables.discard(table_name)
//                         if self.persist: <drop the table if this write made it>
//                         raise
//                 try:
//                     result = read_sql(query, conn)
//                 except DatabaseError as ex:
//                     raise FrameSqlException(ex)
//                 except ResourceClosedError:
//                     result = None
//             return result
//
// While `write_table` is the module's own and `to_sql`, `read_sql` and
// `create_engine` are the libraries', each database takes frames and answers its own best way
// (murvel._sqlengines): DuckDB registers the frames in place, PostgreSQL
// gets temporary tables filled by COPY, and what a call without `persist`
// put there is taken away before it returns; the answer comes from the
// driver's rows (SQLite) or DuckDB's columns, as pandas' reader gives it.
// After the read, a server's transaction is committed, or rolled back when
// the read failed.
//
// The reader of pandas 3 reports SQLAlchemy's database error wrapped in its
// own DatabaseError, raised from it; that wrapper is taken off, so the
// exception wraps SQLAlchemy's error as it does with earlier readers.
#include "framesql.hpp"

namespace murvel::framesql {
namespace {

constexpr const char* init_doc =
    "__init__($self, /, persist=False)\n--\n\n"
    "\n"
    "        :param persist: keep tables in database between different calls on the same object of this class.\n"
    "        ";

constexpr const char* call_doc =
    "__call__($self, /, query, env=None)\n--\n\n"
    "\n"
    "        Execute the SQL query.\n"
    "        Automatically creates tables mentioned in the query from dataframes before executing.\n"
    "\n"
    "        :param query: SQL query string, which can reference pandas dataframes as SQL tables.\n"
    "        :param env: Variables environment - a dict mapping table names to pandas dataframes.\n"
    "        If not specified use local and global variables of the caller.\n"
    "        :return: Pandas dataframe with the result of the SQL query.\n"
    "        ";

void init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"persist", nullptr};
    PyObject* persist = Py_False;
    parse_args(args, kwargs, "|O:__init__", keywords, &persist);
    PyObject* module = module_of(self, &framesql_def);
    const State& st = state(module);

    Owned create_engine = late(module, st.n_create_engine);
    Owned null_pool = late(module, st.n_null_pool);
    setattr(self, st.n_engine, call_kw(create_engine.get(), 1, st.kw_poolclass, st.memory_url, null_pool.get()));
    setattr(self, st.n_persist, persist);
    setattr(self, st.n_loaded_tables, Owned(PySet_New(nullptr)));
    if (truth(getattr(self, st.n_persist))) {
        setattr(self, st.n_private_conn, call_method(getattr(self, st.n_engine).get(), st.n_connect));
    }
}

// Is `value` something the writer makes a table of: a pandas data frame or
// series (subclasses included)? The types are tested as they are, so no
// code of the value's runs here.
bool is_table_value(const State& st, PyObject* value) {
    return PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(st.data_frame_type)) ||
           PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(st.series_type));
}

// Run `step` for a cleanup while an exception propagates: an ordinary error
// of the cleanup is dropped (the first exception is the one to report),
// an interrupt or exit request is not.
template <class F>
void cleanup(F&& step) {
    try {
        step();
    } catch (const PyError&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) raise_current();
        PyErr_Clear();
    }
}

// Does the database already hold a table of that name (as the database
// compares names)? Unknown counts as yes: nothing is then dropped.
bool table_exists(const State& st, PyObject* conn, PyObject* table_name) {
    bool exists = true;
    cleanup([&] {
        Owned dialect = getattr(conn, st.n_dialect);
        exists = truth(call_method(dialect, st.n_has_table, conn, table_name));
    });
    return exists;
}

// Take away what a failed write left of a table that was not there before.
void drop_table(const State& st, PyObject* conn, PyObject* table_name) {
    Owned preparer = getattr(getattr(conn, st.n_dialect), st.n_identifier_preparer);
    Owned quoted = call_method(preparer, st.n_quote_identifier, table_name);
    Owned statement(PyUnicode_Concat(st.drop_table, quoted));
    call_method(conn, st.n_exec_driver_sql, statement.get());
}

// Are the module's writer and pandas' still the ones bound at load? Then a
// frame goes into the database its own best way (murvel._sqlengines).
bool own_writers(PyObject* module) {
    const State& st = state(module);
    return late(module, st.n_write_table).get() == st.own_write_table &&
           late(module, st.n_to_sql).get() == st.own_to_sql &&
           late(module, st.n_create_engine).get() == st.own_create_engine;
}

// Write every candidate table that the environment holds as a data frame
// (and, while persisting, that this object has not written before). Only a
// table written whole counts as written: when the write fails or is
// interrupted, its name leaves `loaded_tables` again and, on the persistent
// connection, what the write made of the table is dropped, so the next call
// writes it anew. The names that a database took its own way without
// `persist` go into `released`, to be taken away at the end of the call.
void load_tables(PyObject* module, PyObject* self, PyObject* query, PyObject* env, PyObject* conn,
                 PyObject* released) {
    const State& st = state(module);
    Owned table_names = call(late(module, st.n_extract_table_names).get(), query);
    each(table_names, [&](PyObject* table_name) {
        if (!check(PySequence_Contains(env, table_name))) return true;
        const bool persist = truth(getattr(self, st.n_persist));
        if (persist && check(PySequence_Contains(getattr(self, st.n_loaded_tables), table_name))) return true;
        // anything but a frame that follows FROM or JOIN is no table of ours:
        // a query that reads it gets the database's "no such table"
        Owned dataframe(PyObject_GetItem(env, table_name));
        if (!is_table_value(st, dataframe)) return true;
        const bool existed = persist && table_exists(st, conn, table_name);
        Owned loaded_tables = getattr(self, st.n_loaded_tables);
        call_method(loaded_tables.get(), st.n_add, table_name);
        try {
            bool loaded = false;
            if (own_writers(module)) {
                PyObject* index = index_is_named(st, dataframe) ? Py_True : Py_False;
                Owned load_frame = getattr(st.engines, st.n_load_frame);
                loaded = truth(call(load_frame.get(), dataframe.get(), table_name, conn, index,
                                    persist ? Py_True : Py_False));
                if (loaded && !persist) check(PyList_Append(released, table_name));
            }
            if (!loaded) {
                Owned writer = late(module, st.n_write_table);
                call(writer.get(), dataframe.get(), table_name, conn);
            }
        } catch (const PyError&) {
            Owned exc = take_error();
            {
                Handling handling(exc);
                cleanup([&] { call_method(loaded_tables.get(), st.n_discard, table_name); });
                if (persist && !existed) cleanup([&] { drop_table(st, conn, table_name); });
            }
            raise_again(std::move(exc));
        }
        return true;
    });
}

// Take away what the call put into the database for itself alone.
void release_tables(const State& st, PyObject* conn, PyObject* released) {
    if (PyList_GET_SIZE(released) == 0) return;
    Owned release = getattr(st.engines, st.n_release);
    call(release.get(), conn, released);
}

// The database error that `exc` reports, or NULL: SQLAlchemy's own, or the
// one that pandas' reader wrapped. Held here: the class test may run code
// that changes the exception's cause.
Owned database_error_of(PyObject* module, PyObject* exc) {
    const State& st = state(module);
    Owned database_error = late(module, st.n_database_error);
    if (matches(exc, database_error)) return Owned::borrowing(exc);
    if (matches(exc, st.pandas_database_error)) {
        Owned cause = Owned::maybe(PyException_GetCause(exc));
        if (cause && matches(cause, database_error)) return cause;
    }
    return Owned();
}

// Read the query's result: a data frame, or None for a statement that
// returns no rows. A database error is raised as FrameSqlException while it
// is being handled, so it becomes the new exception's context.
Owned read_result(PyObject* module, PyObject* query, PyObject* conn) {
    const State& st = state(module);
    Owned reader = late(module, st.n_read_sql);
    PyObject* result;
    if (reader.get() == st.own_read_sql && late(module, st.n_create_engine).get() == st.own_create_engine) {
        // pandas' own reader, told what the database needs (decimals kept),
        // or the database's own columnar read where it gives the same frame
        Owned engine_reader = getattr(st.engines, st.n_read);
        PyObject* argv[] = {nullptr, query, conn};
        result = PyObject_Vectorcall(engine_reader, argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    } else {
        PyObject* argv[] = {nullptr, query, conn};
        result = PyObject_Vectorcall(reader, argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }
    if (result != nullptr) return Owned(result);

    Owned exc = take_error();
    Handling handling(exc);
    if (Owned ex = database_error_of(module, exc)) {
        Handling handling_database_error(ex);
        Owned wrapped = call(late(module, st.n_frame_sql_exception).get(), ex.get());
        raise_object(wrapped);
    }
    if (matches(exc, late(module, st.n_resource_closed_error))) return none();
    raise_again(std::move(exc));
}

Owned run(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"query", "env", nullptr};
    PyObject* query = nullptr;
    PyObject* env_arg = Py_None;
    parse_args(args, kwargs, "O|O:__call__", keywords, &query, &env_arg);
    PyObject* module = module_of(self, &framesql_def);
    const State& st = state(module);

    Owned env = call_environment(module, st.core, env_arg);

    Owned result;
    Owned manager = getattr(self, st.n_conn);
    bool completed = with_context(st.core, manager, [&](PyObject* conn) {
        Owned released(PyList_New(0));
        Owned settle = getattr(st.engines, st.n_settle);
        try {
            load_tables(module, self, query, env, conn, released);
            result = read_result(module, query, conn);
        } catch (const PyError&) {
            Owned exc = take_error();
            {
                Handling handling(exc);
                cleanup([&] { call(settle.get(), conn, Py_True); });
                cleanup([&] { release_tables(st, conn, released); });
            }
            raise_again(std::move(exc));
        }
        call(settle.get(), conn, Py_False);
        release_tables(st, conn, released);
    });
    if (!completed) {
        // the context manager swallowed an error before `result` was set
        PyErr_SetString(PyExc_UnboundLocalError,
                        "cannot access local variable 'result' where it is not associated with a value");
        raise_current();
    }
    return result;
}

PyMethodDef methods[] = {
    MURVEL_INIT_AND_CALL_METHODS(init, init_doc, run, call_doc),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    MURVEL_PLAIN_SLOTS,
    MURVEL_INIT_AND_CALL_SLOTS(init, run),
    {Py_tp_methods, methods},
    {0, nullptr},
};

}  // namespace

PyType_Spec frame_sql_spec = {"murvel.framesql.FrameSql", sizeof(PlainObject), 0, plain_flags, slots};


}  // namespace murvel::framesql
