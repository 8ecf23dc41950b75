/*
 * Provides what parts holding DrawingML pictures have in common: the two sets of namespace names,
 * prefix binding, the scan of existing content, the picture element and the image relationships. A
 * part binds its prefixes on the root first, and every element is then named with them, so
 * additions match the names the part already uses. The strict flag selects the namespace set and
 * the type of new image relationships, so both must be given the same value.
 */
#include "xlsx/drawingml.h"

#include <algorithm>

#include "xlsx/namespaces.h"
#include "xlsx/xml_dom.h"

namespace norvelle::xlsx {

namespace {

// The values follow the member order of DrawingNames, as does the strict set below; a new member
// has to be added to both.
const DrawingNames kTransitional = {
    "http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing",
    "http://schemas.openxmlformats.org/drawingml/2006/main",
    ns::kRelationships,
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image",
};
const DrawingNames kStrict = {
    "http://purl.oclc.org/ooxml/drawingml/spreadsheetDrawing",
    "http://purl.oclc.org/ooxml/drawingml/main",
    ns::kStrictRelationships,
    "http://purl.oclc.org/ooxml/officeDocument/relationships/image",
};

}  // namespace

pugi::xml_node add_element(pugi::xml_node parent, const std::string& prefix, const char* local) {
    return parent.append_child((prefix + local).c_str());
}

const DrawingNames& drawing_names(bool strict) { return strict ? kStrict : kTransitional; }

DrawingPrefixes bind_drawing_prefixes(pugi::xml_node root, const DrawingNames& names) {
    DrawingPrefixes p;
    p.xdr = dom::ensure_prefix(root, names.spreadsheet_drawing, "xdr");
    p.a = dom::ensure_prefix(root, names.drawing_main, "a");
    p.r = dom::ensure_prefix(root, names.relationships, "r");
    return p;
}

// Walks the whole tree, so pictures and ids inside groups count too. A cNvPr without an id reads
// as 0 and does not raise the maximum.
PictureScan scan_pictures(pugi::xml_node doc) {
    struct Walker : pugi::xml_tree_walker {
        PictureScan scan;
        bool for_each(pugi::xml_node& node) override {
            if (node.type() != pugi::node_element) return true;
            const std::string_view local = dom::local_name(node);
            if (local == "cNvPr") {
                scan.max_id = std::max(scan.max_id, node.attribute("id").as_uint());
                scan.names.insert(node.attribute("name").value());
            } else if (local == "pic") {
                ++scan.pictures;
            }
            // Returning true keeps the traversal going; false would end it and miss later ids.
            return true;
        }
    } walker;
    doc.traverse(walker);
    // The scan is a member of a local, which a plain return would copy, hence the explicit move.
    return std::move(walker.scan);
}

// The caller supplies an unused id and an existing relationship id, as neither is checked here.
// The children are appended in the order the schema fixes: nvPicPr, blipFill, spPr.
pugi::xml_node append_picture(pugi::xml_node parent, const DrawingPrefixes& p, const PicturePr& pr) {
    const std::uint64_t cx = emu_of_pixels(pr.width_px);
    const std::uint64_t cy = emu_of_pixels(pr.height_px);
    pugi::xml_node pic = add_element(parent, p.xdr, "pic");
    pugi::xml_node nv = add_element(pic, p.xdr, "nvPicPr");
    pugi::xml_node c_nv_pr = add_element(nv, p.xdr, "cNvPr");
    c_nv_pr.append_attribute("id") = pr.id;
    c_nv_pr.append_attribute("name") = pr.name.c_str();
    // The view need not end in a null character, so it goes through a string; pugixml copies the
    // value before that temporary is gone.
    if (!pr.descr.empty() || pr.write_empty_descr) c_nv_pr.append_attribute("descr") = std::string(pr.descr).c_str();
    add_element(add_element(nv, p.xdr, "cNvPicPr"), p.a, "picLocks").append_attribute("noChangeAspect") = "1";

    pugi::xml_node blip_fill = add_element(pic, p.xdr, "blipFill");
    // An attribute without a prefix is in no namespace, so p.r must not be empty here, unlike the
    // element prefixes.
    add_element(blip_fill, p.a, "blip").append_attribute((p.r + "embed").c_str()) = pr.relationship_id.c_str();
    add_element(add_element(blip_fill, p.a, "stretch"), p.a, "fillRect");

    pugi::xml_node sp_pr = add_element(pic, p.xdr, "spPr");
    pugi::xml_node xfrm = add_element(sp_pr, p.a, "xfrm");
    pugi::xml_node off = add_element(xfrm, p.a, "off");
    off.append_attribute("x") = 0;
    off.append_attribute("y") = 0;
    // The size in EMU: 100 px gives 952500.
    pugi::xml_node ext = add_element(xfrm, p.a, "ext");
    ext.append_attribute("cx") = static_cast<unsigned long long>(cx);
    ext.append_attribute("cy") = static_cast<unsigned long long>(cy);
    pugi::xml_node geom = add_element(sp_pr, p.a, "prstGeom");
    geom.append_attribute("prst") = "rect";
    add_element(geom, p.a, "avLst");
    return pic;
}

Status PictureRelationships::load(std::string_view rels_xml, const std::string& part_name, bool strict) {
    part_name_ = part_name;
    strict_ = strict;
    if (Status s = rels_.load(rels_xml, rels_part_for(part_name)); !s) return s;
    for (const Relationship& rel : rels_.all()) {
        // External images are left out, as their target is not a part of the package. When two
        // relationships lead to the same media part, emplace keeps the first.
        if (!rel.external && type_is(rel, "image")) by_media_.emplace(resolve_target(part_name_, rel.target), rel.id);
    }
    return {};
}

// The media part must be named in the form resolve_target returns, since the keys from load have
// that form; another spelling would get a second relationship. The file itself stores the target
// relative to this part.
std::string PictureRelationships::for_media(const std::string& media_part) {
    if (auto it = by_media_.find(media_part); it != by_media_.end()) return it->second;
    const std::string id = rels_.add(drawing_names(strict_).image_relationship, relative_target(part_name_, media_part));
    by_media_.emplace(media_part, id);
    return id;
}

pugi::xml_node PicturePart::create_part(const std::string& part_name, const char* root_qname,
                                        std::initializer_list<std::pair<const char*, const char*>> namespaces,
                                        bool strict) {
    part_name_ = part_name;
    pugi::xml_node root = dom::start_document(doc_, root_qname, namespaces);
    // Needs the root that start_document has just made. The id counter is not touched, so a new
    // part numbers its pictures from 1.
    prefixes_ = bind_drawing_prefixes(root, drawing_names(strict));
    rels_.load({}, part_name, strict);
    // A new part counts as changed even before it holds a picture.
    changed_ = true;
    return root;
}

std::string PicturePart::serialize() const { return dom::serialize(doc_); }

}  // namespace norvelle::xlsx
