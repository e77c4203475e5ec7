// Candidate table names out of SQL text, and one data frame written as a table.
//
// The Python these functions correspond to:
//
//     def extract_table_names(query):
//         """ Extract table names from an SQL query. """
//         tables_blocks = re.findall(r'(?:FROM|JOIN)\s+(\w+(?:\s*\w*,\s*\w+)*)', query, re.IGNORECASE)
//         tables = []
//         for block in tables_blocks:
//             for item in re.split(r',\s*', block):
//                 tables.append(re.split(r'\s+', item)[0])
//         return set(tables)
//
//     def write_table(dataframe, tablename, conn):
//         """ Write a dataframe to the database. """
//         with catch_warnings():
//             filterwarnings('ignore',
//                            message="The provided table name '%s' is not found exactly as such in the database"
//                                    % re.escape(str(tablename)))
//             index = True
//             for name in dataframe.index.names:
//                 if name is None:
//                     index = False
//                     break
//             to_sql(dataframe, name=tablename, con=conn, index=index)
//
// While `to_sql` and `create_engine` are still the libraries' own, a SQLite connection gets the same
// table with its rows inserted in bulk (murvel._sqlengines.bulk_write);
// any other connection, or a writer the caller put in its place, gets the
// call above.
#include "framesql.hpp"

namespace murvel::framesql {

bool index_is_named(const State& st, PyObject* dataframe) {
    Owned names = getattr(getattr(dataframe, st.n_index), st.n_names);
    bool named = true;
    each(names, [&](PyObject* name) {
        if (name == Py_None) named = false;
        return named;
    });
    return named;
}

namespace {

Owned extract_table_names(PyObject* module, PyObject* query) {
    const State& st = state(module);
    Owned findall = getattr(late(module, st.core.n_re), st.core.n_findall);
    Owned ignorecase = getattr(late(module, st.core.n_re), st.n_ignorecase);
    Owned blocks = call(findall.get(), st.table_search, query, ignorecase.get());
    Owned tables(PyList_New(0));
    each(blocks, [&](PyObject* block) {
        Owned items = call(getattr(late(module, st.core.n_re), st.n_split).get(), st.item_split, block);
        each(items, [&](PyObject* item) {
            Owned words = call(getattr(late(module, st.core.n_re), st.n_split).get(), st.word_split, item);
            Owned first(PyObject_GetItem(words, st.zero));
            check(PyList_Append(tables, first));
            return true;
        });
        return true;
    });
    return Owned(PySet_New(tables));
}

// The filter text for the writer's letter-case warning about `tablename`: the
// name goes in escaped, so that it matches only itself (in any letter case,
// as the warnings module matches messages) and never breaks the expression.
Owned case_warning_message(PyObject* module, PyObject* tablename) {
    const State& st = state(module);
    Owned name_text(PyObject_Str(tablename));
    Owned escaped = call(getattr(late(module, st.core.n_re), st.n_escape).get(), name_text.get());
    Owned format_args(PyTuple_Pack(1, escaped.get()));
    return Owned(PyUnicode_Format(st.warning_message, format_args));
}

void write_table(PyObject* module, PyObject* dataframe, PyObject* tablename, PyObject* conn) {
    const State& st = state(module);
    Owned warnings_scope = call(late(module, st.n_catch_warnings).get());
    with_context(st.core, warnings_scope, [&](PyObject*) {
        Owned filterwarnings = late(module, st.n_filterwarnings);
        Owned message = case_warning_message(module, tablename);
        call_kw(filterwarnings.get(), 1, st.kw_message, st.ignore, message.get());
        PyObject* index = index_is_named(st, dataframe) ? Py_True : Py_False;
        Owned writer = late(module, st.n_to_sql);
        // pandas' own writer: the same table, its rows inserted in bulk where
        // the connection is SQLite's
        if (writer.get() == st.own_to_sql && late(module, st.n_create_engine).get() == st.own_create_engine) {
            Owned bulk_write = getattr(st.engines, st.n_bulk_write);
            if (truth(call(bulk_write.get(), dataframe, tablename, conn, index))) return;
        }
        call_kw(writer.get(), 1, st.kw_to_sql, dataframe, tablename, conn, index);
    });
}

PyObject* extract_table_names_entry(PyObject* module, PyObject* args, PyObject* kwargs) {
    return entry([&] {
        static const char* const keywords[] = {"query", nullptr};
        PyObject* query = nullptr;
        parse_args(args, kwargs, "O:extract_table_names", keywords, &query);
        return extract_table_names(module, query);
    });
}

PyObject* write_table_entry(PyObject* module, PyObject* args, PyObject* kwargs) {
    return entry([&] {
        static const char* const keywords[] = {"dataframe", "tablename", "conn", nullptr};
        PyObject* dataframe = nullptr;
        PyObject* tablename = nullptr;
        PyObject* conn = nullptr;
        parse_args(args, kwargs, "OOO:write_table", keywords, &dataframe, &tablename, &conn);
        write_table(module, dataframe, tablename, conn);
        return none();
    });
}

}  // namespace

PyMethodDef table_functions[] = {
    {"extract_table_names",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(extract_table_names_entry)),
     METH_VARARGS | METH_KEYWORDS,
     "extract_table_names(query)\n--\n\n Extract table names from an SQL query. "},
    {"write_table", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(write_table_entry)),
     METH_VARARGS | METH_KEYWORDS,
     "write_table(dataframe, tablename, conn)\n--\n\n Write a dataframe to the database. "},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace murvel::framesql
