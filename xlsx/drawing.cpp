/*
 * Creates or extends a drawing and places pictures in it, each tied to one cell. create or load
 * runs first and settles the Strict or transitional namespaces, the prefixes and the counters. For
 * a picture, relationship_for_media turns the media part into a relationship id, and add_picture
 * writes that id into a new anchor at the end of the drawing. Both record the change in changed_,
 * and serialize gives the XML.
 */
#include "xlsx/drawing.h"

#include <algorithm>

#include "xlsx/xml_dom.h"

namespace norvelle::xlsx {

namespace {

// 96 pixels, one inch at 96 dpi, become 914400 EMU.
constexpr std::uint64_t kEmuPerPixel = 9525;

// The values are matched to the fields of DrawingNames by position, so both tables must change
// along with the order of the fields.
const DrawingNames kTransitional = {
    "http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing",
    "http://schemas.openxmlformats.org/drawingml/2006/main",
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships",
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image",
};
const DrawingNames kStrict = {
    "http://purl.oclc.org/ooxml/drawingml/spreadsheetDrawing",
    "http://purl.oclc.org/ooxml/drawingml/main",
    "http://purl.oclc.org/ooxml/officeDocument/relationships",
    "http://purl.oclc.org/ooxml/officeDocument/relationships/image",
};

pugi::xml_node add(pugi::xml_node parent, const std::string& prefix, const char* local) {
    return parent.append_child((prefix + local).c_str());
}

void add_text(pugi::xml_node parent, const std::string& prefix, const char* local, std::uint64_t value) {
    // The cast picks one pugixml overload whatever type std::uint64_t is on the platform.
    add(parent, prefix, local).text().set(static_cast<unsigned long long>(value));
}

}  // namespace

const char* const kDrawingContentType = "application/vnd.openxmlformats-officedocument.drawing+xml";

const DrawingNames& drawing_names(bool strict) { return strict ? kStrict : kTransitional; }

const char* drawing_relationship_type(bool strict) {
    return strict ? "http://purl.oclc.org/ooxml/officeDocument/relationships/drawing"
                  : "http://schemas.openxmlformats.org/officeDocument/2006/relationships/drawing";
}

// Expects an empty document, since it appends the declaration and the root. The prefixes stored
// below must match the xmlns attributes written here.
void DrawingPart::create(const std::string& part_name, bool strict) {
    part_name_ = part_name;
    strict_ = strict;
    const DrawingNames& ns = drawing_names(strict);
    pugi::xml_node decl = doc_.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    decl.append_attribute("standalone") = "yes";
    pugi::xml_node root = doc_.append_child("xdr:wsDr");
    root.append_attribute("xmlns:xdr") = ns.spreadsheet_drawing;
    root.append_attribute("xmlns:a") = ns.drawing_main;
    root.append_attribute("xmlns:r") = ns.relationships;
    xdr_ = "xdr:";
    a_ = "a:";
    r_ = "r:";
    rels_.load({}, rels_part_for(part_name));
    changed_ = true;
}

// strict is a starting value: a root in either known namespace overrides it, and with another
// namespace it stands. As in any early return here, an error leaves the object partly filled.
Status DrawingPart::load(std::string_view xml, const std::string& part_name, std::string_view rels_xml, bool strict) {
    part_name_ = part_name;
    strict_ = strict;
    if (Status s = dom::parse(doc_, xml, part_name); !s) return s;
    if (Status s = rels_.load(rels_xml, rels_part_for(part_name)); !s) return s;
    const pugi::xml_node root = dom::root_element(doc_);
    // Namespaces as the drawing itself declares them (Strict or transitional).
    const std::string root_ns = dom::namespace_of_prefix(root, dom::prefix(root));
    if (root_ns == kStrict.spreadsheet_drawing) strict_ = true;
    else if (root_ns == kTransitional.spreadsheet_drawing) strict_ = false;
    // Has to follow the check above, because strict_ decides which URIs the prefixes are looked up
    // for.
    const DrawingNames& ns = drawing_names(strict_);
    xdr_ = prefix_for(ns.spreadsheet_drawing, "xdr");
    a_ = prefix_for(ns.drawing_main, "a");
    r_ = prefix_for(ns.relationships, "r");
    std::uint32_t max_id = 0;
    // Visits the whole tree, so ids nested in groups count as well. A missing id reads as 0 and
    // does not affect the maximum.
    struct Walker : pugi::xml_tree_walker {
        std::uint32_t* max_id;
        std::uint32_t* pictures;
        bool for_each(pugi::xml_node& node) override {
            if (node.type() != pugi::node_element) return true;
            const std::string_view local = dom::local_name(node);
            if (local == "cNvPr") *max_id = std::max(*max_id, node.attribute("id").as_uint());
            else if (local == "pic") ++*pictures;
            return true;
        }
    } walker;
    walker.max_id = &max_id;
    walker.pictures = &pictures_;
    doc_.traverse(walker);
    next_id_ = max_id + 1;
    // Seeds the map so that an image the drawing already links is reused under its existing id.
    // External targets are skipped because they are not parts of the package. If two relationships
    // lead to the same part, the first one stays.
    for (const Relationship& rel : rels_.all()) {
        if (!rel.external && type_is(rel, "image"))
            media_rels_.emplace(resolve_target(part_name_, rel.target), rel.id);
    }
    return {};
}

std::string DrawingPart::prefix_for(const char* uri, const char* preferred) {
    return dom::ensure_prefix(dom::root_element(doc_), uri, preferred);
}

std::string DrawingPart::relationship_for_media(const std::string& media_part) {
    if (auto it = media_rels_.find(media_part); it != media_rels_.end()) return it->second;
    const std::string id = rels_.add(drawing_names(strict_).image_relationship, relative_target(part_name_, media_part));
    media_rels_.emplace(media_part, id);
    // Set here as well as in add_picture, since a new relationship alone already alters the
    // relationships.
    changed_ = true;
    return id;
}

// Expects an id from relationship_for_media of this same drawing; it is written without a check.
// The elements are appended in the order the schema fixes, so keep the sequence.
void DrawingPart::add_picture(CellPos at, const PictureSpec& spec, const std::string& relationship_id) {
    pugi::xml_node root = dom::root_element(doc_);
    const std::uint64_t cx = static_cast<std::uint64_t>(spec.width_px) * kEmuPerPixel;
    const std::uint64_t cy = static_cast<std::uint64_t>(spec.height_px) * kEmuPerPixel;
    const std::uint32_t id = next_id_++;
    // Counted before the name is built: a drawing that held two pictures names the next "Picture
    // 3".
    ++pictures_;

    // This anchor has a start cell and a fixed size, so resizing rows or columns does not stretch
    // the picture.
    pugi::xml_node anchor = add(root, xdr_, "oneCellAnchor");
    pugi::xml_node from = add(anchor, xdr_, "from");
    // Cell positions count from 1 and the drawing from 0, so B3 is written as col 1, row 2. Both
    // coordinates must be at least 1.
    add_text(from, xdr_, "col", at.col - 1);
    add_text(from, xdr_, "colOff", 0);
    add_text(from, xdr_, "row", at.row - 1);
    add_text(from, xdr_, "rowOff", 0);
    pugi::xml_node ext = add(anchor, xdr_, "ext");
    ext.append_attribute("cx") = static_cast<unsigned long long>(cx);
    ext.append_attribute("cy") = static_cast<unsigned long long>(cy);

    pugi::xml_node pic = add(anchor, xdr_, "pic");
    pugi::xml_node nv = add(pic, xdr_, "nvPicPr");
    pugi::xml_node c_nv_pr = add(nv, xdr_, "cNvPr");
    c_nv_pr.append_attribute("id") = id;
    c_nv_pr.append_attribute("name") = ("Picture " + std::to_string(pictures_)).c_str();
    // The attribute is left out for an empty text, whereas CellImagesPart writes it regardless.
    if (!spec.descr.empty()) c_nv_pr.append_attribute("descr") = spec.descr.c_str();
    pugi::xml_node c_nv_pic_pr = add(nv, xdr_, "cNvPicPr");
    // Locks the proportions when a user resizes the picture.
    add(c_nv_pic_pr, a_, "picLocks").append_attribute("noChangeAspect") = "1";

    pugi::xml_node blip_fill = add(pic, xdr_, "blipFill");
    add(blip_fill, a_, "blip").append_attribute((r_ + "embed").c_str()) = relationship_id.c_str();
    // An empty fillRect has no insets, so the image fills the whole frame.
    add(add(blip_fill, a_, "stretch"), a_, "fillRect");

    pugi::xml_node sp_pr = add(pic, xdr_, "spPr");
    pugi::xml_node xfrm = add(sp_pr, a_, "xfrm");
    pugi::xml_node off = add(xfrm, a_, "off");
    off.append_attribute("x") = 0;
    off.append_attribute("y") = 0;
    // Repeats the anchor's size for the shape itself; both come from the same cx and cy and must
    // stay equal.
    pugi::xml_node xext = add(xfrm, a_, "ext");
    xext.append_attribute("cx") = static_cast<unsigned long long>(cx);
    xext.append_attribute("cy") = static_cast<unsigned long long>(cy);
    pugi::xml_node geom = add(sp_pr, a_, "prstGeom");
    geom.append_attribute("prst") = "rect";
    add(geom, a_, "avLst");

    // Empty, but the schema requires it as the anchor's last child.
    add(anchor, xdr_, "clientData");
    changed_ = true;
}

std::string DrawingPart::serialize() const { return dom::serialize(doc_); }

}  // namespace norvelle::xlsx
