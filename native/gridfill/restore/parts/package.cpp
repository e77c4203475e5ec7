// Writing a package's parts: see package.hpp.
#include "package.hpp"

namespace murvel::gridfill::restore {

// Writes a package as a zip archive through Python's zipfile and shutil. The content types go
// first, then the other parts in the order names() gives. Parts whose bytes are in memory are
// written whole; the rest are streamed from the archive they came from, which must therefore still
// be open here.
void write_package(const State& st, PyObject* module, PyObject* path, const Parts& parts) {
    Owned zipfile = late(module, st.n_zipfile);
    Owned deflated = getattr(zipfile, st.n_ZIP_DEFLATED);
    Owned zf = call_method(zipfile, st.n_ZipFile, path, st.s_w, deflated.get());
    Owned open_name = str("open"), copy_name = str("copyfileobj"), mode_w = str("w");
    Owned zip64_kw(Py_BuildValue("(s)", "force_zip64"));
    Owned chunk(PyLong_FromLong(1 << 20));
    with_context(st.core, zf, [&](PyObject* opened) {
        auto write = [&](const std::string& name) {
            checkpoint();
            const Parts::Entry& e = parts.entry(name);
            if (e.data) {
                Owned ignored = call_method(opened, st.n_writestr, text(name).get(), e.data.get());
                return;
            }
            Owned source = call_method(e.archive, open_name, e.info.get());
            with_context(st.core, source, [&](PyObject* reader) {
                Owned open = getattr(opened, open_name);
                // Opening a member by name tells zipfile no size, so room for 64-bit sizes has to
                // be asked for up front. Parts above 1073741824 bytes (1 GiB) ask for it, well
                // below the 2 GiB at which an unforced member fails.
                PyObject* big = e.size > (1LL << 30) ? Py_True : Py_False;
                Owned target = call_kw(open, 2, zip64_kw, text(name).get(), mode_w.get(), big);
                with_context(st.core, target, [&](PyObject* writer) {
                    Owned copy = getattr(late(module, st.n_shutil), copy_name);
                    Owned ignored = call(copy, reader, writer, chunk.get());
                });
            });
        };
        // entry() looks a name up exactly and throws if it is absent, so the package must hold
        // this part under this spelling.
        write(content_types_part);
        for (const std::string& name : parts.names())
            if (name != content_types_part) write(name);
    });
}

}  // namespace murvel::gridfill::restore
