// A package's parts as the restoration sees them: read from the archive on
// demand, replaced, added and dropped by name, and written into a new
// archive at the end.
#pragma once

#include "names.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace murvel::gridfill::restore {

// Give Ctrl-C its chance: the long loops below call this now and then.
inline void checkpoint() {
    if (PyErr_CheckSignals() < 0) raise_current();
}

// The parts of a package. A part is read from its archive only when it is
// first asked for; one that nobody asks for is never read, and goes from
// archive to archive in pieces when the result is written. Part names are
// looked up as the package convention wants, without regard to letter case.
class Parts {
public:
    struct Entry {
        Owned data;     // the bytes, once read or once given
        Owned archive;  // the open archive that holds the part (null for given bytes)
        Owned info;     // and its entry there
        unsigned long crc = 0;
        long long size = -1;
    };

    // Every file entry of the open archive `archive`, in archive order; a
    // name given twice is the later entry, as the archive library reads it.
    void list(const State& st, PyObject* archive) {
        Owned crc_name = str("CRC"), size_name = str("file_size");
        placeholder::for_each(call_method(archive, st.n_infolist), [&](PyObject* info) {
            checkpoint();
            if (truth(call_method(info, st.n_is_dir))) return;
            Entry e;
            e.archive = Owned::borrowing(archive);
            e.info = Owned::borrowing(info);
            e.crc = PyLong_AsUnsignedLong(getattr(info, crc_name));
            e.size = PyLong_AsLongLong(getattr(info, size_name));
            if (PyErr_Occurred()) raise_current();
            adopt(utf8(getattr(info, st.n_filename)), std::move(e));
        });
    }

    bool has(const std::string& name) const { return map_.count(name) != 0; }

    // The name the package gives the part `name`: that name, or one that
    // differs from it only in letter case.
    std::optional<std::string> find(const std::string& name) const {
        if (map_.count(name)) return name;
        auto folded = folded_.find(lower(name));
        if (folded == folded_.end()) return std::nullopt;
        return folded->second;
    }
    // Is a part of this name, in any letter case, in the package?
    bool taken(const std::string& name) const { return folded_.count(lower(name)) != 0; }

    const Entry& entry(const std::string& name) const { return map_.at(name); }

    // The part's bytes, read once.
    PyObject* bytes(const std::string& name) const {
        Entry& e = map_.at(name);
        if (!e.data) e.data = call_method(e.archive, read_name, e.info.get());
        return e.data;
    }

    void put(const std::string& name, Owned data) {
        Entry e;
        e.data = std::move(data);
        adopt(name, std::move(e));
    }
    // The part `name` as `e` holds it (a part of another package, unread).
    void adopt(const std::string& given, Entry e) {
        std::string name = find(given).value_or(given);
        if (listed_.insert(name).second) order_.push_back(name);
        folded_.emplace(lower(name), name);
        map_[name] = std::move(e);
    }
    void drop(const std::string& name) {
        if (!map_.erase(name)) return;
        auto folded = folded_.find(lower(name));
        if (folded != folded_.end() && folded->second == name) folded_.erase(folded);
    }

    // The names of the parts, in the order they came.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        out.reserve(map_.size());
        for (const std::string& name : order_)
            if (map_.count(name)) out.push_back(name);
        return out;
    }

    Owned types;  // the parsed content-types part, or null
    PyObject* read_name = nullptr;  // interned "read"

private:
    mutable std::unordered_map<std::string, Entry> map_;
    std::unordered_map<std::string, std::string> folded_;  // lower case -> name
    std::vector<std::string> order_;
    std::unordered_set<std::string> listed_;
};

// Write the parts into a new archive at `path`: the content types first,
// then the others in their order. A part that was never read goes from its
// archive in pieces.
void write_package(const State& st, PyObject* module, PyObject* path, const Parts& parts);

}  // namespace murvel::gridfill::restore
