// Workbooks, sheets and pivot caches of a package: see pairing.hpp.
#include "pairing.hpp"

#include "content_types.hpp"
#include "relationships.hpp"

namespace murvel::gridfill::restore {

// Finds the workbook part of a package, then follows relationship Ids from its XML to the parts
// that hold its sheets and pivot caches. book_of returns a name in the package's own spelling,
// which the other two functions need because they fetch the workbook's bytes by exact name.
// Entries whose relationship is missing or leads to no part are left out without an error.
std::optional<std::string> book_of(const Xml& x, const Parts& pkg) {
    for (const Rel& r : read_rels(x, pkg, "").list)
        if (r.type == "officeDocument" && r.target && pkg.has(*r.target)) return r.target;
    Declarations types(x, pkg.types);
    // The kinds are tried in this order, so a plain workbook wins over a template or a
    // macro-enabled one when several are declared.
    for (const char* kind : {"sheet.main+xml", "template.main+xml", "sheet.macroEnabled.main+xml",
                             "template.macroEnabledTemplate.main+xml"})
        for (const std::string& part : types.parts_of_type(kind))
            if (auto named = pkg.find(part)) return named;
    return std::nullopt;
}

// The sheets (name, part) of the workbook `book` in workbook order.
std::vector<std::pair<std::string, std::string>> sheets_of(const Xml& x, const Parts& pkg, const std::string& book) {
    Rels rels = read_rels(x, pkg, book);
    std::vector<std::pair<std::string, std::string>> out;
    Owned root = x.parse(pkg.bytes(book));
    const std::string r_id = clark(office_rels_ns, "id");
    for (Owned& sheet : x.iter(root, clark(main_ns, "sheet"))) {
        const Rel* r = rels.by_id(x.get(sheet, r_id).value_or(""));
        auto name = x.get(sheet, "name");
        // Skipped sheets leave no gap, so an index into the result need not be the sheet's
        // position in the workbook.
        if (r && r->target && pkg.has(*r->target) && name) out.emplace_back(*name, *r->target);
    }
    return out;
}

std::map<std::string, std::string> pivot_caches(const Xml& x, const Parts& pkg, const std::string& book) {
    std::map<std::string, std::string> out;
    Owned root = x.parse(pkg.bytes(book));
    Rels rels = read_rels(x, pkg, book);
    const std::string r_id = clark(office_rels_ns, "id");
    for (Owned& cache : x.iter(root, clark(main_ns, "pivotCache"))) {
        const Rel* r = rels.by_id(x.get(cache, r_id).value_or(""));
        auto id = x.get(cache, "cacheId");
        // emplace keeps the first part when a cacheId occurs twice.
        if (r && r->target && pkg.has(*r->target) && id) out.emplace(*id, *r->target);
    }
    return out;
}
}  // namespace murvel::gridfill::restore
