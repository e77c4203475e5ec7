// The order of the restoration's steps, and its entry: see merge.hpp.
#include "merge.hpp"

#include "../restore.hpp"
#include "pairing.hpp"

namespace murvel::gridfill::restore {

// False when either package does not name its sheets through a workbook.
bool Merge::run() {
    auto t_book = book_of(x_, t_);
    auto s_book = book_of(x_, parts_);
    // Leaving here has changed nothing in the result, and restore_by_parts writes only after a
    // true return, so the saved file stays as it was.
    if (!t_book || !s_book || !parts_.types || !parts_.has(content_types_part)) return false;
    t_book_ = *t_book;
    s_book_ = *s_book;
    auto t_sheets = sheets_of(x_, t_, t_book_);
    std::unordered_map<std::string, std::string> t_by_name;
    for (auto& [name, t_part] : t_sheets) t_by_name.emplace(name, t_part);
    std::vector<std::pair<std::string, std::string>> pairs;  // (template part, saved part)
    for (auto& [name, s_part] : sheets_of(x_, parts_, s_book_)) {
        auto t = t_by_name.find(name);
        // A saved sheet whose name the template lacks gets no pair, so the per-sheet steps below
        // pass it by.
        if (t == t_by_name.end()) continue;
        sheet_map_[t->second] = s_part;
        pairs.emplace_back(t->second, s_part);
    }
    // pivot caches by their Ids, for the slicer caches that name them
    auto t_caches = pivot_caches(x_, t_, t_book_), s_caches = pivot_caches(x_, parts_, s_book_);
    for (auto& [id, t_part] : t_caches) {
        auto s_part = s_caches.find(id);
        if (s_part == s_caches.end()) continue;
        sheet_map_[t_part] = s_part->second;
        cache_pairs_.emplace_back(t_part, s_part->second);
    }
    restore_book();
    std::vector<Plan> plans;
    // Every pair is planned before the first collection: planning pins the saved images that
    // inserted pictures use, and without the pins the collection could drop them once the drawing
    // elements are taken out of the sheets.
    for (auto& [t_part, s_part] : pairs) plans.push_back(plan(t_part, s_part));
    collect_garbage(x_, parts_, pinned_);
    for (Plan& p : plans) apply(p);
    for (auto& [t_part, s_part] : pairs) {
        carry_sheet_relationships(t_part, s_part);
        restore_rows_and_cells(t_part, s_part);
    }
    if (formats_restored_) restore_formats();
    if (s_styles_) put(s_styles_part_, x_.serialize(s_styles_));
    // Carrying can leave more saved parts unreached. They go before declare_types, which matches
    // the Overrides to the parts that remain.
    collect_garbage(x_, parts_, pinned_);
    drop_dangling(x_, parts_);
    declare_types(x_, parts_, types_, t_types_);
    tidy(x_, parts_);
    return true;
}

}  // namespace murvel::gridfill::restore

namespace murvel::gridfill {

bool restore_by_parts(const State& st, PyObject* module, PyObject* template_path, PyObject* save_path) {
    using namespace restore;
    Xml x(st, module);
    Owned zipfile = late(module, st.n_zipfile);
    Owned t_zip = call_method(zipfile, st.n_ZipFile, template_path, st.s_r);
    bool done = false;
    // Both archives stay open until the result is written, because parts are read on demand and
    // those never parsed are copied straight from their archive.
    with_context(st.core, t_zip, [&](PyObject* t_archive) {
        Owned s_zip = call_method(late(module, st.n_zipfile), st.n_ZipFile, save_path, st.s_r);
        with_context(st.core, s_zip, [&](PyObject* s_archive) {
            Parts t, s;
            t.read_name = s.read_name = st.n_read;
            t.list(st, t_archive);
            s.list(st, s_archive);
            // The types are parsed before Merge is built, as its constructor makes the template's
            // Declarations from them.
            if (auto found = t.find(content_types_part)) t.types = x.parse(t.bytes(*found));
            if (auto found = s.find(content_types_part)) s.types = x.parse(s.bytes(*found));
            Merge merge(x, std::move(t), std::move(s));
            // This leaves only the lambda; done stays false, and that is what the caller gets.
            if (!merge.run()) return;
            write_beside(st, module, save_path, [&](PyObject* part_path) { merge.pack(module, part_path); });
            done = true;
        });
    });
    return done;
}

}  // namespace murvel::gridfill
