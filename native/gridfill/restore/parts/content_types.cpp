// Content types: see content_types.hpp.
#include "content_types.hpp"

namespace murvel::gridfill::restore {

const std::string override_tag = clark(content_types_ns, "Override");
const std::string default_tag = clark(content_types_ns, "Default");

// Without a types element the maps stay empty and of() finds no type. Part names and extensions
// are stored in lower case, and emplace lets the first of two equal declarations win.
Declarations::Declarations(const Xml& x, PyObject* types) {
    if (types == nullptr) return;
    for (Owned& el : x.children(types)) {
        std::string tag = x.tag(el);
        if (tag == override_tag) {
            auto type = x.get(el, "ContentType");
            if (type) overrides_.emplace(lower(x.get(el, "PartName").value_or("")), *type);
        } else if (tag == default_tag) {
            std::string ext = lower(x.get(el, "Extension").value_or(""));
            auto type = x.get(el, "ContentType");
            if (type) defaults_.emplace(ext, *type);
            // Stored even when the element has no ContentType, so default_element can find an
            // extension that defaults_ lacks.
            elements_.emplace(ext, el);
        }
    }
}


// An Override for the exact part goes before the Default for its extension. Keys keep the leading
// slash of PartName: xl/charts/Chart1.xml is looked up as /xl/charts/chart1.xml. With neither
// declaration, type stays empty.
Declared Declarations::of(const std::string& part) const {
    Declared d;
    auto over = overrides_.find("/" + lower(part));
    if (over != overrides_.end()) {
        d.type = over->second;
        return d;
    }
    auto by_ext = defaults_.find(extension_of(part));
    if (by_ext != defaults_.end()) {
        d.type = by_ext->second;
        d.by_default = true;
    }
    return d;
}
// The pointer is borrowed from elements_, so it must not be used after this object is gone.
PyObject* Declarations::default_element(const std::string& ext) const {
    auto found = elements_.find(ext);
    return found == elements_.end() ? nullptr : found->second.get();
}
// Sees parts declared by an Override, not those typed by extension. The names come back in lower
// case, as the keys are, and without the leading slash.
std::vector<std::string> Declarations::parts_of_type(const std::string& suffix) const {
    std::vector<std::string> out;
    for (auto& [part, type] : overrides_)
        if (type.size() >= suffix.size() && type.compare(type.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(part.empty() || part[0] != '/' ? part : part.substr(1));
    return out;
}

// First drops Overrides whose part is gone and indexes the rest, then gives the parts a
// declaration where one is needed, and writes the types part back.
void declare_types(const Xml& x, Parts& parts, const std::map<std::string, Declared>& carried_types,
                   const Declarations& template_types) {
    Owned types = x.parse(parts.bytes(content_types_part));
    std::map<std::string, Owned> defaults, overrides;
    for (Owned& el : x.children(types)) {
        std::string tag = x.tag(el);
        if (tag == override_tag) {
            std::string part = x.get(el, "PartName").value_or("");
            if (!part.empty() && part[0] == '/') part = part.substr(1);
            if (!parts.find(part)) {
                x.remove(types, el);
            } else {
                overrides[lower(part)] = el;
            }
        } else if (tag == default_tag) {
            defaults.emplace(lower(x.get(el, "Extension").value_or("")), el);
        }
    }
    for (const std::string& name : parts.names()) {
        if (name == content_types_part) continue;
        std::string ext = extension_of(name);
        Declared want;
        auto carried = carried_types.find(name);
        if (carried != carried_types.end()) {
            // A carried part may have a new name in the result, so its type comes from this map,
            // keyed by that name, and not from a lookup in the template.
            want = carried->second;
        } else if (overrides.count(lower(name)) || defaults.count(ext)) {
            continue;
        } else {
            want = template_types.of(name);
        }
        if (!want.type) continue;
        auto have = overrides.find(lower(name));
        if (have != overrides.end()) {
            x.set(have->second, "ContentType", *want.type);
            continue;
        }
        auto by_ext = defaults.find(ext);
        // The extension's Default already gives this type, so an Override would add nothing.
        if (by_ext != defaults.end() && x.get(by_ext->second, "ContentType") == want.type) continue;
        // A Default is added just where the extension has none yet. If xml already has a Default
        // of another type, changing it would retype other xml parts, so this part gets an Override
        // below.
        if (by_ext == defaults.end() && want.by_default && template_types.default_element(ext)) {
            Owned copy = x.copy(template_types.default_element(ext));
            Owned first = x.find(types, override_tag);
            // Keeps the new Default ahead of the Overrides.
            if (first) {
                Owned ignored = call_method(first, x.st().n_addprevious, copy.get());
            } else {
                x.append(types, copy);
            }
            // The next part with this extension and type then matches the Default above and adds
            // no element.
            defaults.emplace(ext, copy);
            continue;
        }
        Owned attrib(PyDict_New());
        check(PyDict_SetItemString(attrib, "PartName", text("/" + name)));
        check(PyDict_SetItemString(attrib, "ContentType", text(*want.type)));
        Owned nsmap(PyDict_New());
        Owned made = x.element(text(override_tag), attrib, nsmap);
        x.append(types, made);
        // Recorded so that a later name differing in letter case updates this element instead of
        // adding a second.
        overrides[lower(name)] = made;
    }
    parts.put(content_types_part, x.serialize(types));
}


// The workbook library writes an r:id on a pivot table definition, where
// the schema allows none.
void tidy(const Xml& x, Parts& parts) {
    Owned types = x.parse(parts.bytes(content_types_part));
    const std::string r_id = clark(office_rels_ns, "id");
    for (Owned& el : x.iter(types, override_tag)) {
        std::string type = x.get(el, "ContentType").value_or("");
        std::string part = x.get(el, "PartName").value_or("");
        if (!part.empty() && part[0] == '/') part = part.substr(1);
        const std::string suffix = ".pivotTable+xml";
        // The size test comes first because the subtraction would wrap round for a type shorter
        // than the suffix.
        if (type.size() < suffix.size() || type.compare(type.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        auto named = parts.find(part);
        if (!named) continue;
        // From here on the part goes by the name the result stores, which PartName may spell
        // differently.
        part = *named;
        Owned root = x.parse(parts.bytes(part));
        // Definitions without the attribute are skipped and keep their bytes.
        if (!x.get(root, r_id)) continue;
        x.unset(root, r_id);
        parts.put(part, x.serialize(root));
    }
}
}  // namespace murvel::gridfill::restore
