/*
 * Builds the rich values that put a picture into a cell, spread over four XML parts and one
 * relationship part. Each part is first loaded from the workbook or started empty; after that
 * local_image can add pictures. A value names its structure and its relation by zero-based
 * position, and the relation names the media part through a relationship id. Elements are
 * therefore only appended, since inserting or removing one would shift the indexes already stored
 * or handed out.
 */
#include "xlsx/rich_data.h"

#include <vector>

#include "xlsx/drawingml.h"
#include "xlsx/namespaces.h"
#include "xlsx/xml_dom.h"

namespace norvelle::xlsx {

namespace {

// Both the match against loaded structures and the structures added later use this type name, so
// the two stay in step.
constexpr const char* kLocalImage = "_localImage";
constexpr const char* kPlacedInCell = "5";  // CalcOrigin of a picture placed in its cell

// The key flags Excel writes with every rich value type table.
constexpr const char* kTypesXml =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<rvTypesInfo xmlns="http://schemas.microsoft.com/office/spreadsheetml/2017/richdata2" )"
    R"(xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" mc:Ignorable="x" )"
    R"(xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><global><keyFlags>)"
    R"(<key name="_Self"><flag name="ExcludeFromFile" value="1"/><flag name="ExcludeFromCalcComparison" value="1"/></key>)"
    R"(<key name="_DisplayString"><flag name="ExcludeFromCalcComparison" value="1"/></key>)"
    R"(<key name="_Flags"><flag name="ExcludeFromCalcComparison" value="1"/></key>)"
    R"(<key name="_Format"><flag name="ExcludeFromCalcComparison" value="1"/></key>)"
    R"(<key name="_SubLabel"><flag name="ExcludeFromCalcComparison" value="1"/></key>)"
    R"(<key name="_Attribution"><flag name="ExcludeFromCalcComparison" value="1"/></key>)"
    R"(<key name="_Icon"><flag name="ExcludeFromCalcComparison" value="1"/></key>)"
    R"(<key name="_Display"><flag name="ExcludeFromCalcComparison" value="1"/></key>)"
    R"(<key name="_CanonicalPropertyNames"><flag name="ExcludeFromCalcComparison" value="1"/></key>)"
    R"(<key name="_ClassificationId"><flag name="ExcludeFromCalcComparison" value="1"/></key>)"
    R"(</keyFlags></global></rvTypesInfo>)";

// Compares local names only, so a part that writes x:rv reads like one that writes rv. Text and
// comments between elements are skipped, which keeps positions in the result usable as indexes.
std::vector<pugi::xml_node> children(pugi::xml_node parent, std::string_view local) {
    std::vector<pugi::xml_node> out;
    for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling()) {
        if (n.type() == pugi::node_element && dom::local_name(n) == local) out.push_back(n);
    }
    return out;
}

void start(RichDataPart& part, const std::string& name, const char* root_name,
           std::initializer_list<std::pair<const char*, const char*>> attributes) {
    part.name = name;
    part.created = part.changed = true;
    dom::start_document(part.doc, root_name, attributes);
}

// Leaves created and changed alone, so a part that was merely read is not marked as modified. A
// well-formed document with another root is an error, because the appends rely on this root.
Status parse(RichDataPart& part, const std::string& name, std::string_view xml, std::string_view root_local) {
    part.name = name;
    if (Status s = dom::parse(part.doc, xml, name); !s) return s;
    if (dom::local_name(dom::root_element(part.doc)) != root_local)
        return Error{"工作簿部件 " + name + " 不是预期的 " + std::string(root_local)};
    return {};
}

// New elements take the root's prefix and so land in its namespace: under x:rvData a value is
// written as x:rv, under a plain rvData as rv.
std::string element_prefix(const RichDataPart& part) {
    const std::string_view pfx = dom::prefix(dom::root_element(part.doc));
    return pfx.empty() ? std::string() : std::string(pfx) + ":";
}

// Counts the elements afresh instead of adding one, so a stored count that was missing or wrong is
// right after the next append.
void update_count(pugi::xml_node root, std::string_view child_local) {
    dom::set_attribute(root, "count", std::to_string(children(root, child_local).size()));
}

}  // namespace

// Each kind gives a part name, a relationship type and a content type, in that order. The loaders
// take the part name as an argument and do not look here.
const RichDataKind kRichValueRelKind = {"xl/richData/richValueRel.xml",
                                        "http://schemas.microsoft.com/office/2022/10/relationships/richValueRel",
                                        "application/vnd.ms-excel.richvaluerel+xml"};
const RichDataKind kRichValueKind = {"xl/richData/rdrichvalue.xml",
                                     "http://schemas.microsoft.com/office/2017/06/relationships/rdRichValue",
                                     "application/vnd.ms-excel.rdrichvalue+xml"};
const RichDataKind kRichValueStructureKind = {
    "xl/richData/rdrichvaluestructure.xml",
    "http://schemas.microsoft.com/office/2017/06/relationships/rdRichValueStructure",
    "application/vnd.ms-excel.rdrichvaluestructure+xml"};
const RichDataKind kRichValueTypesKind = {"xl/richData/rdRichValueTypes.xml",
                                          "http://schemas.microsoft.com/office/2017/06/relationships/rdRichValueTypes",
                                          "application/vnd.ms-excel.rdrichvaluetypes+xml"};

// Empty xml means the workbook has no such part yet: a new one is started and marked as created
// and changed.
Status RichData::load_values(const std::string& name, std::string_view xml) {
    if (xml.empty()) {
        start(values_, name, "rvData", {{"xmlns", ns::kRichData}, {"count", "0"}});
        return {};
    }
    return parse(values_, name, xml, "rvData");
}

Status RichData::load_structures(const std::string& name, std::string_view xml) {
    if (xml.empty()) {
        start(structures_, name, "rvStructures", {{"xmlns", ns::kRichData}, {"count", "0"}});
        return {};
    }
    if (Status s = parse(structures_, name, xml, "rvStructures"); !s) return s;
    // A structure of ours the workbook has already: the same type and keys, in order.
    std::uint32_t index = 0;
    for (pugi::xml_node s : children(dom::root_element(structures_.doc), "s")) {
        std::vector<std::string> keys;
        for (pugi::xml_node k : children(s, "k")) keys.push_back(std::string(k.attribute("n").value()) + "/" + k.attribute("t").value());
        // Key order matters because a value's v elements are matched to the keys by position, and
        // local_image writes relation, origin, then text. A structure with the same keys in
        // another order is not reused.
        const std::vector<std::string> plain{"_rvRel:LocalImageIdentifier/i", "CalcOrigin/i"};
        std::vector<std::string> with_text = plain;
        with_text.push_back("Text/s");
        if (std::string_view(s.attribute("t").value()) == kLocalImage) {
            // emplace keeps the first of several equal structures.
            if (keys == plain) structure_of_.emplace(false, index);
            else if (keys == with_text) structure_of_.emplace(true, index);
        }
        // Structures of other types count too: if the only matching one comes third, its index is
        // 2.
        ++index;
    }
    return {};
}

Status RichData::load_types(const std::string& name, std::string_view xml) {
    types_.name = name;
    if (!xml.empty()) return parse(types_, name, xml, "rvTypesInfo");
    types_.created = types_.changed = true;
    return dom::parse(types_.doc, kTypesXml, name);
}

Status RichData::load_relations(const std::string& name, std::string_view xml, std::string_view rels_xml) {
    if (xml.empty()) {
        start(relations_, name, "richValueRels", {{"xmlns", ns::kRichValueRel}, {"xmlns:r", ns::kRelationships}});
        relations_r_ = "r:";
    } else {
        if (Status s = parse(relations_, name, xml, "richValueRels"); !s) return s;
        pugi::xml_node root = dom::root_element(relations_.doc);
        std::string pfx;
        // An attribute without a prefix is in no namespace, so a default namespace cannot serve
        // for the id attribute and a real prefix is needed. If r is already bound to something
        // else, r1, r2 and so on are tried until one is free.
        if (!dom::prefix_for_namespace(root, ns::kRelationships, pfx) || pfx.empty()) {
            pfx = "r";
            for (int i = 1; !dom::namespace_of_prefix(root, pfx).empty(); ++i) pfx = "r" + std::to_string(i);
            root.append_attribute(("xmlns:" + pfx).c_str()) = ns::kRelationships;
        }
        relations_r_ = pfx + ":";
    }
    return relation_rels_.load(rels_xml, rels_part_for(name));
}

// Returns the index of the structure with or without a text key, appending it on first use. The
// count taken before the append is the new element's index: with two structures present, the new
// one is 2.
std::uint32_t RichData::structure_for(bool with_text) {
    if (auto it = structure_of_.find(with_text); it != structure_of_.end()) return it->second;
    pugi::xml_node root = dom::root_element(structures_.doc);
    const std::string p = element_prefix(structures_);
    const auto index = static_cast<std::uint32_t>(children(root, "s").size());
    pugi::xml_node s = root.append_child((p + "s").c_str());
    s.append_attribute("t") = kLocalImage;
    const auto key = [&](const char* n, const char* t) {
        pugi::xml_node k = s.append_child((p + "k").c_str());
        k.append_attribute("n") = n;
        k.append_attribute("t") = t;
    };
    key("_rvRel:LocalImageIdentifier", "i");
    key("CalcOrigin", "i");
    if (with_text) key("Text", "s");
    update_count(root, "s");
    structures_.changed = true;
    structure_of_.emplace(with_text, index);
    return index;
}

// Each media part gets one relation however many values show it. The map is filled as relations
// are added here, not from those loaded. The result is the position of the rel element, not the
// relationship id, which is stored only inside that element.
std::uint32_t RichData::relation_for(const std::string& media_part) {
    if (auto it = relation_of_media_.find(media_part); it != relation_of_media_.end()) return it->second;
    const std::string id = relation_rels_.add(drawing_names(false).image_relationship, relative_target(relations_.name, media_part));
    pugi::xml_node root = dom::root_element(relations_.doc);
    const auto index = static_cast<std::uint32_t>(children(root, "rel").size());
    root.append_child((element_prefix(relations_) + "rel").c_str()).append_attribute((relations_r_ + "id").c_str()) =
        id.c_str();
    relations_.changed = true;
    relation_of_media_.emplace(media_part, index);
    return index;
}

// Equal media and alternative text share one value; a different text makes a new value over the
// same relation. Starting from empty parts, a picture without text gives relation 0, structure 0
// and value 0, holding 0 and 5. The same picture with a text then gives value 1 with structure 1,
// holding 0, 5 and the text.
std::uint32_t RichData::local_image(const std::string& media_part, const std::string& alt_text) {
    const auto key = std::make_pair(media_part, alt_text);
    if (auto it = value_of_image_.find(key); it != value_of_image_.end()) return it->second;
    const std::uint32_t relation = relation_for(media_part);
    const std::uint32_t structure = structure_for(!alt_text.empty());
    pugi::xml_node root = dom::root_element(values_.doc);
    const std::string p = element_prefix(values_);
    const auto index = static_cast<std::uint32_t>(children(root, "rv").size());
    pugi::xml_node rv = root.append_child((p + "rv").c_str());
    rv.append_attribute("s") = structure;
    rv.append_child((p + "v").c_str()).text().set(relation);
    rv.append_child((p + "v").c_str()).text().set(kPlacedInCell);
    // The third v must be present exactly when the structure has the Text key, so this test has to
    // agree with the argument given to structure_for.
    if (!alt_text.empty()) rv.append_child((p + "v").c_str()).text().set(alt_text.c_str());
    update_count(root, "rv");
    values_.changed = true;
    value_of_image_.emplace(key, index);
    return index;
}

}  // namespace norvelle::xlsx
