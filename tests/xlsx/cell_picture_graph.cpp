/*
 * Loads a workbook package into memory as an ordered list of named byte strings and follows the
 * links from picture cells to the image bytes they show. Relationship files are resolved first,
 * since each later step goes from an id to a part name through them. Two storage schemes are
 * followed: a vm attribute that leads through metadata and rich values, and a DISPIMG formula that
 * names an entry in a cell image part. A broken link ends as a message for that cell, so one bad
 * picture does not hide the others. Separately, XML can be reduced to a form that compares equal
 * across different prefixes and relationship ids.
 */
#include "cell_picture_graph.h"

#include <pugixml.hpp>

#include <algorithm>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "package_fixture.h"

namespace norvelle::test {

// Keeps the entries in the order entry_names lists them, and write hands them on in that same
// order.
Package Package::read(const std::string& path) {
    Package p;
    for (const std::string& name : entry_names(path)) p.entries.emplace_back(name, read_entry(path, name));
    return p;
}

void Package::write(const std::string& path) const { write_zip(path, entries); }

bool Package::has(const std::string& name) const {
    return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.first == name; });
}

// The reference points into entries, so a later put or drop can invalidate it. An unknown name
// throws; callers that expect gaps ask has first.
const std::string& Package::at(const std::string& name) const {
    for (const auto& e : entries) {
        if (e.first == name) return e.second;
    }
    throw std::runtime_error("no entry " + name);
}

// An existing entry is replaced in its place, so the archive order stays the same; a new name goes
// to the end.
void Package::put(const std::string& name, std::string bytes) {
    for (auto& e : entries) {
        if (e.first == name) {
            e.second = std::move(bytes);
            return;
        }
    }
    entries.emplace_back(name, std::move(bytes));
}

void Package::drop(const std::string& name) {
    entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == name; }),
                  entries.end());
}

// Turns a relationship target into a package entry name, without a leading slash. From
// xl/worksheets/sheet1.xml the target ../media/image1.png starts with the folders xl and
// worksheets, the two dots remove worksheets, and the result is xl/media/image1.png.
std::string resolve_part(const std::string& source_part, const std::string& target) {
    std::vector<std::string> out;
    std::string rest = target;
    // A leading slash means the target counts from the package root, so the source's folder is
    // left out.
    if (!rest.empty() && rest.front() == '/') {
        rest.erase(0, 1);
    } else {
        const std::size_t slash = source_part.rfind('/');
        std::string folder = slash == std::string::npos ? std::string() : source_part.substr(0, slash);
        std::size_t start = 0;
        while (!folder.empty() && start <= folder.size()) {
            const std::size_t s = folder.find('/', start);
            out.push_back(folder.substr(start, s == std::string::npos ? std::string::npos : s - start));
            if (s == std::string::npos) break;
            start = s + 1;
        }
    }
    std::size_t start = 0;
    while (start <= rest.size()) {
        const std::size_t s = rest.find('/', start);
        const std::string seg = rest.substr(start, s == std::string::npos ? std::string::npos : s - start);
        if (seg == "..") {
            // Going up from the root stays at the root.
            if (!out.empty()) out.pop_back();
        } else if (!seg.empty() && seg != ".") {
            out.push_back(seg);
        }
        if (s == std::string::npos) break;
        start = s + 1;
    }
    std::string joined;
    for (const auto& s : out) joined += (joined.empty() ? "" : "/") + s;
    return joined;
}

namespace {

// Elements are matched by name without the prefix, because producers are free to bind the same
// namespace to different prefixes.
std::string local(const pugi::xml_node& n) {
    const std::string name = n.name();
    const std::size_t colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

// Looks at direct children only. A null parent gives an empty list, so lookups can be chained
// through absent elements without a check at each step.
std::vector<pugi::xml_node> kids(const pugi::xml_node& parent, const std::string& name) {
    std::vector<pugi::xml_node> out;
    for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling()) {
        if (n.type() == pugi::node_element && local(n) == name) out.push_back(n);
    }
    return out;
}

pugi::xml_node kid(const pugi::xml_node& parent, const std::string& name) {
    auto all = kids(parent, name);
    return all.empty() ? pugi::xml_node() : all.front();
}

// Searches depth first, so the result is the first match in document order, at whatever depth.
pugi::xml_node descendant(const pugi::xml_node& parent, const std::string& name) {
    for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling()) {
        if (n.type() != pugi::node_element) continue;
        if (local(n) == name) return n;
        if (pugi::xml_node d = descendant(n, name)) return d;
    }
    return {};
}

// An attribute by local name, whatever its prefix.
std::string attr(const pugi::xml_node& n, const std::string& name) {
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
        std::string an = a.name();
        const std::size_t colon = an.find(':');
        // Namespace declarations keep their full name; otherwise xmlns:id would be taken for an
        // attribute called id.
        if (colon != std::string::npos && an.compare(0, colon, "xmlns") != 0) an = an.substr(colon + 1);
        if (an == name) return a.value();
    }
    return {};
}

// The nodes handed out by root and the helpers are handles into doc, so a Doc must outlive them.
struct Doc {
    pugi::xml_document doc;
    bool ok = false;
    pugi::xml_node root() const { return doc.document_element(); }
};

// Leaves ok false both for a missing entry and for malformed XML. The empty name that part_of
// gives for an absent relationship takes the same path, so optional parts need no special case.
void parse(Doc& d, const Package& p, const std::string& name) {
    if (!p.has(name)) return;
    const std::string& bytes = p.at(name);
    d.ok = static_cast<bool>(d.doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata_single));
}

// xl/workbook.xml gives xl/_rels/workbook.xml.rels. Without a slash, npos + 1 wraps to 0, so the
// whole name is taken as the file name.
std::string rels_of(const std::string& part) {
    const std::size_t slash = part.rfind('/');
    return part.substr(0, slash + 1) + "_rels/" + part.substr(slash + 1) + ".rels";
}

// Id -> resolved target, and the first part of each relationship type's last segment.
struct Rels {
    std::map<std::string, std::string> by_id;
    std::map<std::string, std::string> by_type;
};
// A part without a relationship file gives empty maps, which later show up as ids that are not
// found.
Rels read_rels(const Package& p, const std::string& part) {
    Rels r;
    Doc d;
    parse(d, p, rels_of(part));
    if (!d.ok) return r;
    for (pugi::xml_node n : kids(d.root(), "Relationship")) {
        const std::string target = n.attribute("Target").value();
        // External targets are addresses, not package paths, so they are kept as written.
        const std::string resolved = std::string(n.attribute("TargetMode").value()) == "External" ? target : resolve_part(part, target);
        r.by_id[n.attribute("Id").value()] = resolved;
        std::string type = n.attribute("Type").value();
        type = type.substr(type.rfind('/') + 1);
        // emplace keeps the first target of a type, while by_id above lets a repeated id overwrite
        // the earlier one.
        r.by_type.emplace(type, resolved);
    }
    return r;
}

// Writes a node as text with prefixes replaced by their namespace and ids by running numbers. If a
// is bound to u, an element a:b with a:id set to rId7 appears as {u}b with {u}id="#1". Attribute
// order is kept, so two elements that differ only in that order still compare as different.
// Whitespace-only text is dropped.
void canonical(const pugi::xml_node& n, std::map<std::string, std::string>& ids, std::string& out) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
        std::string text = n.value();
        if (text.find_first_not_of(" \t\r\n") != std::string::npos) out += text;
        return;
    }
    if (n.type() != pugi::node_element) return;
    const auto ns_of = [&](const std::string& qname) {
        const std::size_t colon = qname.find(':');
        const std::string pfx = colon == std::string::npos ? "" : qname.substr(0, colon);
        const std::string decl = pfx.empty() ? "xmlns" : "xmlns:" + pfx;
        // Walks outwards from the element, so the nearest declaration wins, as XML scoping
        // requires.
        for (pugi::xml_node s = n; s; s = s.parent()) {
            if (pugi::xml_attribute a = s.attribute(decl.c_str())) return std::string(a.value());
        }
        return std::string();
    };
    const std::string name = n.name();
    const std::size_t colon = name.find(':');
    out += "<{" + ns_of(name) + "}" + (colon == std::string::npos ? name : name.substr(colon + 1));
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
        const std::string an = a.name();
        // Declarations are left out because their effect is already in the expanded names.
        if (an == "xmlns" || an.rfind("xmlns:", 0) == 0) continue;
        std::string value = a.value();
        const std::size_t c = an.find(':');
        const std::string al = c == std::string::npos ? an : an.substr(c + 1);
        // The number is formed before the insertion, so the first id becomes #1. emplace leaves a
        // known id alone and returns its old number, so repeated uses of one id still match each
        // other.
        if (al == "id" && c != std::string::npos) value = ids.emplace(value, "#" + std::to_string(ids.size() + 1)).first->second;
        if (an == "Id") value = ids.emplace(value, "#" + std::to_string(ids.size() + 1)).first->second;
        // An attribute without a prefix has no namespace in XML, even under a default one, so its
        // name is written bare.
        out += " " + (c == std::string::npos ? an : "{" + ns_of(an) + "}" + al) + "=\"" + value + "\"";
    }
    out += ">";
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) canonical(c, ids, out);
    out += "</>";
}

}  // namespace

// Numbering starts again with each call. Text that does not parse comes back whole behind a
// marker, so it cannot equal the canonical form of well-formed XML.
std::string canonical_xml(const std::string& xml) {
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata_single))
        return "(not XML) " + xml;
    std::map<std::string, std::string> ids;
    std::string out;
    canonical(doc.document_element(), ids, out);
    return out;
}

// Gathers both picture schemes from the workbook's relationships, then walks the cells in workbook
// order and resolves each picture cell by one of them.
CellPictures read_cell_pictures(const Package& p) {
    CellPictures result;
    const std::string workbook = "xl/workbook.xml";
    const Rels wb_rels = read_rels(p, workbook);
    const auto part_of = [&](const std::string& type) {
        auto it = wb_rels.by_type.find(type);
        return it == wb_rels.by_type.end() ? std::string() : it->second;
    };

    // Excel: metadata, rich values, structures, relationship table.
    Doc metadata, values, structures, relations, images;
    parse(metadata, p, part_of("sheetMetadata"));
    parse(values, p, part_of("rdRichValue"));
    parse(structures, p, part_of("rdRichValueStructure"));
    const std::string relations_part = part_of("richValueRel");
    parse(relations, p, relations_part);
    const Rels relation_rels = read_rels(p, relations_part);
    const std::string images_part = part_of("cellImage");
    parse(images, p, images_part);
    const Rels image_rels = read_rels(p, images_part);

    std::vector<std::string> types;
    std::map<std::string, std::vector<pugi::xml_node>> future;
    std::vector<pugi::xml_node> value_blocks;
    if (metadata.ok) {
        for (pugi::xml_node t : kids(kid(metadata.root(), "metadataTypes"), "metadataType")) types.push_back(t.attribute("name").value());
        for (pugi::xml_node f : kids(metadata.root(), "futureMetadata")) future[f.attribute("name").value()] = kids(f, "bk");
        value_blocks = kids(kid(metadata.root(), "valueMetadata"), "bk");
    }
    const auto rvs = values.ok ? kids(values.root(), "rv") : std::vector<pugi::xml_node>{};
    const auto structs = structures.ok ? kids(structures.root(), "s") : std::vector<pugi::xml_node>{};
    const auto rels = relations.ok ? kids(relations.root(), "rel") : std::vector<pugi::xml_node>{};

    // Follows a chain of indices with two bases: vm and t count from 1, the others from 0. With vm
    // 1, t 1, v 0, i 0 and s 0, it takes the first value block, type, future block, rich value and
    // structure; a LocalImageIdentifier of 0 then picks the first rel, whose id leads to the media
    // part. Each index is checked before use, and the returned text is empty on success.
    const auto excel_picture = [&](unsigned vm, CellPicture& pic) -> std::string {
        if (vm == 0 || vm > value_blocks.size()) return "vm out of range";
        const pugi::xml_node rc = kid(value_blocks[vm - 1], "rc");
        const unsigned t = rc.attribute("t").as_uint();
        if (t == 0 || t > types.size() || types[t - 1] != "XLRICHVALUE") return "vm is no rich value";
        const auto& blocks = future["XLRICHVALUE"];
        const unsigned v = rc.attribute("v").as_uint();
        if (v >= blocks.size()) return "future block out of range";
        // The large default makes a missing attribute fail the range check; a default of 0 would
        // silently pick the first rich value. The structure index below works the same way.
        const unsigned i = descendant(blocks[v], "rvb").attribute("i").as_uint(~0u);
        if (i >= rvs.size()) return "rich value out of range";
        const unsigned s = rvs[i].attribute("s").as_uint(~0u);
        if (s >= structs.size()) return "structure out of range";
        const auto keys = kids(structs[s], "k");
        const auto vals = kids(rvs[i], "v");
        // Keys and values are paired by position alone, so unequal counts would attach values to
        // the wrong keys or read past the end.
        if (keys.size() != vals.size()) return "rich value does not match its structure";
        std::string rel_index;
        for (std::size_t k = 0; k < keys.size(); ++k) {
            const std::string key = keys[k].attribute("n").value();
            if (key == "_rvRel:LocalImageIdentifier") rel_index = vals[k].text().get();
            else if (key == "Text") pic.alt_text = vals[k].text().get();
            else if (key == "CalcOrigin") pic.calc_origin = vals[k].text().get();
        }
        // stoul throws on an empty string, so a missing identifier is replaced by a number far
        // above a normal relationship count and ends as the range error below.
        const unsigned r = static_cast<unsigned>(std::stoul(rel_index.empty() ? "999999" : rel_index));
        if (r >= rels.size()) return "relationship index out of range";
        auto target = relation_rels.by_id.find(attr(rels[r], "id"));
        if (target == relation_rels.by_id.end()) return "relationship id missing from the rels";
        if (!p.has(target->second)) return "media part missing: " + target->second;
        pic.media_part = target->second;
        pic.media = p.at(target->second);
        return {};
    };
    // Finds the picture by the name in its cNvPr element. The first entry with that name decides:
    // if its link is broken the error is returned at once, without trying later entries.
    const auto wps_picture = [&](const std::string& name, CellPicture& pic) -> std::string {
        if (!images.ok) return "no cellimages part";
        for (pugi::xml_node ci : kids(images.root(), "cellImage")) {
            const pugi::xml_node c_nv_pr = descendant(ci, "cNvPr");
            if (name != c_nv_pr.attribute("name").value()) continue;
            pic.alt_text = c_nv_pr.attribute("descr").value();
            auto target = image_rels.by_id.find(attr(descendant(ci, "blip"), "embed"));
            if (target == image_rels.by_id.end()) return "embed id missing from the rels";
            if (!p.has(target->second)) return "media part missing: " + target->second;
            pic.media_part = target->second;
            pic.media = p.at(target->second);
            return {};
        }
        return "no picture named " + name;
    };

    Doc wb;
    parse(wb, p, workbook);
    // Captures the picture name from a call whose second argument is exactly 1. The search is not
    // anchored, so a function prefix or other text around the call does no harm.
    const std::regex dispimg("DISPIMG\\(\"([^\"]+)\",1\\)");
    for (pugi::xml_node sheet : kids(kid(wb.root(), "sheets"), "sheet")) {
        const std::string title = sheet.attribute("name").value();
        auto part = wb_rels.by_id.find(attr(sheet, "id"));
        // A sheet whose id has no relationship is skipped without an entry in broken.
        if (part == wb_rels.by_id.end()) continue;
        Doc ws;
        parse(ws, p, part->second);
        for (pugi::xml_node row : kids(kid(ws.root(), "sheetData"), "row")) {
            for (pugi::xml_node c : kids(row, "c")) {
                const std::string key = title + "!" + c.attribute("r").value();
                CellPicture pic;
                std::string error;
                // The match results point into this string, so it has to be a named variable that
                // outlives m.
                const std::string formula = kid(c, "f").text().get();
                std::smatch m;
                // vm is tested first, so a cell with both a vm and a DISPIMG formula is resolved
                // through the metadata.
                if (c.attribute("vm")) {
                    error = excel_picture(c.attribute("vm").as_uint(), pic);
                } else if (std::regex_search(formula, m, dispimg)) {
                    error = wps_picture(m[1].str(), pic);
                } else {
                    continue;
                }
                std::ostringstream xml;
                c.print(xml, "", pugi::format_raw);
                // The cell's XML and its place in the order are recorded for broken pictures too,
                // so a test can still look at them.
                result.cell_xml[key] = xml.str();
                result.order.push_back(key);
                // pic may be half filled when a lookup fails, for example with only the alt text,
                // so it is stored on success alone.
                if (error.empty()) result.cells[key] = pic;
                else result.broken[key] = error;
            }
        }
    }
    return result;
}

}  // namespace norvelle::test
