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
//                     self.loaded_tables.add(table_name)
//                     write_table(env[table_name], table_name, conn)
//                 try:
//                     result = read_sql(query, conn)
//                 except DatabaseError as ex:
//                     raise FrameSqlException(ex)
//                 except ResourceClosedError:
//                     result = None
//             return result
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

// Write every candidate table that the environment holds (and, while
// persisting, that this object has not tried to write before).
void load_tables(PyObject* module, PyObject* self, PyObject* query, PyObject* env, PyObject* conn) {
    const State& st = state(module);
    Owned table_names = call(late(module, st.n_extract_table_names).get(), query);
    each(table_names, [&](PyObject* table_name) {
        if (!check(PySequence_Contains(env, table_name))) return true;
        if (truth(getattr(self, st.n_persist)) &&
            check(PySequence_Contains(getattr(self, st.n_loaded_tables), table_name)))
            return true;
        call_method(getattr(self, st.n_loaded_tables).get(), st.n_add, table_name);
        Owned writer = late(module, st.n_write_table);
        Owned dataframe(PyObject_GetItem(env, table_name));
        call(writer.get(), dataframe.get(), table_name, conn);
        return true;
    });
}

// The database error that `exc` reports, or NULL: SQLAlchemy's own, or the
// one that pandas' reader wrapped.
PyObject* database_error_of(PyObject* module, PyObject* exc) {
    const State& st = state(module);
    Owned database_error = late(module, st.n_database_error);
    if (matches(exc, database_error)) return exc;
    if (matches(exc, st.pandas_database_error)) {
        PyObject* cause = PyException_GetCause(exc);  // new reference
        Py_XDECREF(cause);                            // `exc` keeps it alive
        if (cause != nullptr && matches(cause, database_error)) return cause;
    }
    return nullptr;
}

// Read the query's result: a data frame, or None for a statement that
// returns no rows. A database error is raised as FrameSqlException while it
// is being handled, so it becomes the new exception's context.
Owned read_result(PyObject* module, PyObject* query, PyObject* conn) {
    const State& st = state(module);
    Owned reader = late(module, st.n_read_sql);
    PyObject* argv[] = {nullptr, query, conn};
    PyObject* result = PyObject_Vectorcall(reader, argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (result != nullptr) return Owned(result);

    Owned exc = take_error();
    Handling handling(exc);
    if (PyObject* ex = database_error_of(module, exc)) {
        Handling handling_database_error(ex);
        Owned wrapped = call(late(module, st.n_frame_sql_exception).get(), ex);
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
        load_tables(module, self, query, env, conn);
        result = read_result(module, query, conn);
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
