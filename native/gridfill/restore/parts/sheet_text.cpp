// Rows and cells of a worksheet's XML text: see sheet_text.hpp.
#include "sheet_text.hpp"

#include <cctype>
#include <cstdlib>
#include <tuple>
#include <vector>

namespace murvel::gridfill {
namespace {

// Scans worksheet XML as text, without building a tree, to note facts about rows and cells in one
// sheet and put them back into another. each_row_and_cell hands over tags with their byte
// positions; read_sheet_facts collects automatic row heights, vm values and chosen styles from
// them, and apply_sheet_facts splices small edits into a copy of the text. Both follow the same
// rules for row numbers and cell keys, which is what makes their entries match. Text holding a NUL
// byte is left alone.
struct Attribute {
    std::string_view name;   // as written, prefix included
    std::string_view value;  // between the quotes, entities left as they are
    std::size_t begin = 0;   // of the whitespace before the name
    std::size_t end = 0;     // after the closing quote
};

// The views point into the scanned text and live no longer than it does. For <c r="B2" s="5"/>
// starting at 0, r spans 2 to 9, s spans 9 to 15 and close is 15, so attribute ranges abut and new
// attributes can go in at close.
struct Tag {
    std::string_view local;  // the element's name without its prefix
    std::size_t begin = 0;   // at '<'
    std::size_t close = 0;   // at the '/' of "/>", or at '>'
    std::vector<Attribute> attributes;

    // Names are compared as written, so "r" does not match a prefixed "x:r".
    const Attribute* find(std::string_view name) const {
        for (const Attribute& a : attributes)
            if (a.name == name) return &a;
        return nullptr;
    }
};

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Call `on_tag` for every start tag named `row` or `c` (any prefix), in
// document order. Comments, processing instructions, CDATA sections and end
// tags are passed over.
template <class F>
void each_row_and_cell(std::string_view xml, F&& on_tag) {
    const std::size_t n = xml.size();
    std::size_t i = xml.find('<');
    // i stands on a '<' at the top of each pass. Wherever the text breaks off or is malformed the
    // scan just stops, and tags already handed over stay handed over.
    while (i != std::string_view::npos && i + 1 < n) {
        char next = xml[i + 1];
        if (next == '!') {
            std::size_t end;
            if (xml.compare(i, 4, "<!--") == 0) {
                end = xml.find("-->", i + 4);
                // Moves from the first character of "-->" to its '>', so the next search starts
                // past the whole comment and markup inside it is never taken for a tag. CDATA
                // works the same way.
                if (end != std::string_view::npos) end += 2;
            } else if (xml.compare(i, 9, "<![CDATA[") == 0) {
                end = xml.find("]]>", i + 9);
                if (end != std::string_view::npos) end += 2;
            } else {
                end = xml.find('>', i);
            }
            if (end == std::string_view::npos) return;
            i = xml.find('<', end);
            continue;
        }
        if (next == '/' || next == '?') {
            std::size_t end = xml.find('>', i);
            if (end == std::string_view::npos) return;
            i = xml.find('<', end);
            continue;
        }
        std::size_t j = i + 1;
        while (j < n && !space(xml[j]) && xml[j] != '>' && xml[j] != '/') ++j;
        std::string_view name = xml.substr(i + 1, j - i - 1);
        std::size_t colon = name.rfind(':');
        std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
        // Attributes of other elements are walked as well, though not stored, because a quoted
        // value may contain '>' and a plain search for the tag's end would stop there.
        const bool wanted = local == "row" || local == "c";
        Tag tag;
        tag.local = local;
        tag.begin = i;
        // attributes, up to the end of the tag
        while (j < n) {
            // The range starts at the whitespace before the name, so cutting it out leaves no
            // double blank behind.
            std::size_t before = j;
            while (j < n && space(xml[j])) ++j;
            if (j >= n) return;
            if (xml[j] == '>' || xml[j] == '/') {
                tag.close = j;
                break;
            }
            std::size_t name_begin = j;
            while (j < n && xml[j] != '=' && !space(xml[j]) && xml[j] != '>') ++j;
            std::string_view attribute = xml.substr(name_begin, j - name_begin);
            while (j < n && space(xml[j])) ++j;
            if (j >= n || xml[j] != '=') return;  // not well formed: leave it
            ++j;
            while (j < n && space(xml[j])) ++j;
            if (j >= n || (xml[j] != '"' && xml[j] != '\'')) return;
            char quote = xml[j];
            // Only the quote character that opened the value ends it; the other kind may occur
            // inside.
            std::size_t value_end = xml.find(quote, j + 1);
            if (value_end == std::string_view::npos) return;
            if (wanted) tag.attributes.push_back({attribute, xml.substr(j + 1, value_end - j - 1), before, value_end + 1});
            j = value_end + 1;
        }
        if (j >= n) return;
        if (wanted) on_tag(tag);
        // close may be at the '/' of "/>", so the '>' is searched from there.
        std::size_t end = xml.find('>', tag.close);
        if (end == std::string_view::npos) return;
        i = xml.find('<', end);
    }
}

// An absent attribute counts as false, as does any spelling other than "1" and "true".
bool truthy(const Attribute* a) { return a != nullptr && (a->value == "1" || a->value == "true"); }

// Nine digits at most, so the largest result is 999999999 and a 32-bit long cannot overflow. Empty
// text, signs, blanks and longer numbers give nothing.
std::optional<long> whole_number(std::string_view s) {
    if (s.empty() || s.size() > 9) return std::nullopt;
    long n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

// Makes references comparable between two files: "$b$2" and "B2" both become "B2".
std::string cell_key(std::string_view ref) {
    std::string out;
    for (char c : ref)
        if (c != '$') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool utf8_text(std::string_view xml) {
    // UTF-16 and UTF-32 text has NUL bytes; a declared single-byte encoding
    // writes names in ASCII as UTF-8 does, which is all this reads.
    return xml.find('\0') == std::string_view::npos;
}

}  // namespace

// A quick test before a full scan. When styles are asked for there is no text to look for, as a
// cell without an s attribute has style 0. The match is loose: "ht=" also occurs in
// "customHeight=", so true promises nothing.
bool may_have_sheet_facts(std::string_view xml, bool styles_asked) {
    if (!utf8_text(xml)) return false;
    return styles_asked || xml.find("ht=") != std::string_view::npos || xml.find("vm=") != std::string_view::npos;
}

SheetFacts read_sheet_facts(std::string_view xml, const std::unordered_set<long>& styles) {
    SheetFacts facts;
    if (!utf8_text(xml)) return facts;
    long row = 0;
    each_row_and_cell(xml, [&](const Tag& tag) {
        if (tag.local == "row") {
            const Attribute* r = tag.find("r");
            // A row without a number follows the one before it: after row 4 it is row 5, and the
            // first is row 1. A number that cannot be read is treated the same way.
            auto number = r ? whole_number(r->value) : std::optional<long>(row + 1);
            row = number.value_or(row + 1);
            // A height that is stored but not marked custom was worked out automatically.
            if (tag.find("ht") && !truthy(tag.find("customHeight"))) facts.auto_rows.insert(row);
            return;
        }
        const Attribute* ref = tag.find("r");
        // A cell without a reference is skipped; its column is not worked out from its neighbours.
        if (ref == nullptr) return;
        const Attribute* vm = tag.find("vm");
        const Attribute* s = tag.find("s");
        // No s attribute means style 0, while an unreadable one means no style at all and matches
        // nothing.
        std::optional<long> style = s ? whole_number(s->value) : std::optional<long>(0);
        const bool styled = style && styles.count(*style);
        // Cells with nothing to restore get no entry, which keeps the map small on large sheets.
        if (!vm && !styled) return;
        SheetFacts::Cell& cell = facts.cells[cell_key(ref->value)];
        if (vm) cell.vm = std::string(vm->value);
        // Kept so that apply_sheet_facts can tell whether the cell still has the same type.
        if (const Attribute* t = tag.find("t")) cell.type = std::string(t->value);
        if (styled) cell.style = *style;
    });
    return facts;
}

// Returns nothing when no edit was made, so a caller can keep the text it has. Otherwise every
// byte outside the edited attributes is carried over unchanged.
std::optional<std::string> apply_sheet_facts(std::string_view xml, const SheetFacts& facts,
                                             const std::function<std::optional<long>(long, long)>& restyle,
                                             const std::function<void()>& interrupted) {
    if (!utf8_text(xml) || facts.empty()) return std::nullopt;
    std::string out;
    std::size_t copied = 0;  // xml[0, copied) is in `out`
    bool changed = false;
    long row = 0;
    std::size_t seen = 0;
    // Positions must never go backwards: tags come in document order and edits within a tag are in
    // text order, so at is never less than copied.
    auto copy_to = [&](std::size_t at) {
        out.append(xml.substr(copied, at - copied));
        copied = at;
    };
    each_row_and_cell(xml, [&](const Tag& tag) {
        // Polled once per 4096 rows and cells, often enough to respond without slowing the scan.
        if (++seen % 4096 == 0) interrupted();
        if (tag.local == "row") {
            const Attribute* r = tag.find("r");
            auto number = r ? whole_number(r->value) : std::optional<long>(row + 1);
            row = number.value_or(row + 1);
            const Attribute* custom = tag.find("customHeight");
            // The attribute goes whatever its value, and ht stays: <row r="3" ht="15"
            // customHeight="1"> becomes <row r="3" ht="15">.
            if (custom && facts.auto_rows.count(row)) {
                if (!changed) out.reserve(xml.size());
                changed = true;
                copy_to(custom->begin);
                copied = custom->end;  // the attribute is left out
            }
            return;
        }
        const Attribute* ref = tag.find("r");
        if (ref == nullptr) return;
        auto found = facts.cells.find(cell_key(ref->value));
        if (found == facts.cells.end()) return;
        const SheetFacts::Cell& want = found->second;
        const Attribute* t = tag.find("t");
        const std::string_view type = t ? t->value : std::string_view();
        if (type != want.type) return;  // the fill changed the cell
        // (begin, end, text): xml[begin, end) becomes text; in text order
        std::vector<std::tuple<std::size_t, std::size_t, std::string>> edits;
        if (want.style >= 0) {
            const Attribute* s = tag.find("s");
            // An absent s is style 0; an unreadable one becomes -1, which skips restyle and leaves
            // the attribute as it is.
            long saved = s ? whole_number(s->value).value_or(-1) : 0;
            // restyle gets the saved style and the wanted one, and returns the style to write, or
            // nothing to leave the cell alone.
            auto style = saved < 0 ? std::nullopt : restyle(saved, want.style);
            if (style && *style != saved) {
                std::string attribute = " s=\"" + std::to_string(*style) + "\"";
                if (s) {
                    edits.emplace_back(s->begin, s->end, attribute);
                } else {
                    // Equal begin and end make this a pure insertion, just before the tag's "/>"
                    // or ">".
                    edits.emplace_back(tag.close, tag.close, attribute);
                }
            }
        }
        // An existing vm is kept. This edit comes last because close lies at or after the end of
        // s. With s changed from 5 to 7 and vm 1, <c r="B2" s="5"/> gets edits at 9 to 15 and at
        // 15, giving <c r="B2" s="7" vm="1"/>.
        if (!want.vm.empty() && !tag.find("vm")) edits.emplace_back(tag.close, tag.close, " vm=\"" + want.vm + "\"");
        if (edits.empty()) return;
        if (!changed) out.reserve(xml.size());
        changed = true;
        for (auto& [begin, end, replacement] : edits) {
            copy_to(begin);
            out.append(replacement);
            copied = end;
        }
    });
    if (!changed) return std::nullopt;
    // Everything after the last edit, including whatever a scan that stopped early did not reach,
    // is copied as it stands.
    out.append(xml.substr(copied));
    return out;
}

}  // namespace murvel::gridfill
