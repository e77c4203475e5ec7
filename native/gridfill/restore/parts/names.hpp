// Part names (package paths with "/" separators, no leading "/"), the
// targets of relationships between them, and the namespaces of the parts.
#pragma once

#include "text.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace murvel::gridfill::restore {

inline constexpr const char* mc_ns = "http://schemas.openxmlformats.org/markup-compatibility/2006";
inline constexpr const char* xdr_ns = "http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing";
inline constexpr const char* a_ns = "http://schemas.openxmlformats.org/drawingml/2006/main";
inline constexpr const char* vml_ns = "urn:schemas-microsoft-com:vml";
inline constexpr const char* excel_ns = "urn:schemas-microsoft-com:office:excel";
inline constexpr const char* content_types_part = "[Content_Types].xml";
inline constexpr const char* package_rels_part = "_rels/.rels";

std::string dirname(const std::string& p);
std::string basename(const std::string& p);
std::vector<std::string> segments(const std::string& p);
// posixpath.normpath for relative paths; "" for the empty path.
std::string normalise(const std::string& p);
// The relationships part of `part`.
std::string rels_name(const std::string& part);
// The part whose relationships `name` holds, if it is a relationships part.
std::optional<std::string> source_of_rels(const std::string& name);
// Does `target` begin with a URI scheme ("http:", "mailto:")?
bool has_scheme(const std::string& target);
// The part that an internal relationship of `source` names, or nothing for
// a fragment ("#Sheet!A1") or a target outside the package.
std::optional<std::string> resolve(const std::string& source, const std::string& target);
// The target that names `part` from a relationship of `source`.
std::string relative(const std::string& source, const std::string& part);
// The last segment of a relationship's Type URI.
std::string short_type(const std::string& type);
// A part's extension, in lower case.
std::string extension_of(const std::string& part);

// Relationship Ids in use in one relationships part, and new ones for it:
// rId1, rId2, ... skipping those in use.
struct IdPool {
    std::set<std::string> used;
    long next = 0;

    std::string fresh() {
        for (;;) {
            std::string id = "rId" + std::to_string(++next);
            if (used.insert(id).second) return id;
        }
    }
};

}  // namespace murvel::gridfill::restore
