/*
 * Builds or extends a spreadsheet drawing as an XML tree. Creating or loading the part comes
 * first, since it settles the namespace prefixes, the next free id and the relationships that
 * adding a picture relies on. Each added picture becomes a new anchor at the end of the root,
 * holding its position, the picture element and client data. Removal works on the anchors recorded
 * at load, so pictures added later cannot be removed by index.
 */
#include "xlsx/drawing.h"

#include <tuple>

#include "xlsx/xml_dom.h"

namespace norvelle::xlsx {

namespace {

void add_text(pugi::xml_node parent, const std::string& prefix, const char* local, std::uint64_t value) {
    add_element(parent, prefix, local).text().set(static_cast<unsigned long long>(value));
}

}  // namespace

const char* const kDrawingContentType = "application/vnd.openxmlformats-officedocument.drawing+xml";

const char* drawing_relationship_type(bool strict) {
    return strict ? "http://purl.oclc.org/ooxml/officeDocument/relationships/drawing"
                  : "http://schemas.openxmlformats.org/officeDocument/2006/relationships/drawing";
}

void DrawingPart::create(const std::string& part_name, bool strict) {
    const DrawingNames& names = drawing_names(strict);
    create_part(part_name, "xdr:wsDr",
                {{"xmlns:xdr", names.spreadsheet_drawing},
                 {"xmlns:a", names.drawing_main},
                 {"xmlns:r", names.relationships}},
                strict);
}

Status DrawingPart::load(std::string_view xml, const std::string& part_name, std::string_view rels_xml, bool strict) {
    part_name_ = part_name;
    if (Status s = dom::parse(doc_, xml, part_name); !s) return s;
    // The root's own namespace overrides the strict argument, which counts only when that
    // namespace is neither of the two known ones. This must be settled before the relationships
    // and prefixes are set up, as both depend on it.
    const pugi::xml_node root = dom::root_element(doc_);
    // Namespaces as the drawing itself declares them (Strict or transitional).
    const std::string root_ns = dom::namespace_of_prefix(root, dom::prefix(root));
    if (root_ns == drawing_names(true).spreadsheet_drawing) strict = true;
    else if (root_ns == drawing_names(false).spreadsheet_drawing) strict = false;
    if (Status s = rels_.load(rels_xml, part_name, strict); !s) return s;
    prefixes_ = bind_drawing_prefixes(root, drawing_names(strict));
    const PictureScan scan = scan_pictures(doc_);
    // With cNvPr ids 2, 7 and 3 the next id is 8; a drawing with none starts at 1.
    next_id_ = scan.max_id + 1;
    pictures_ = scan.pictures;
    // Only direct children of the root are recorded, in document order, which fixes the index that
    // remove_anchor takes.
    for (pugi::xml_node n = root.first_child(); n; n = n.next_sibling()) {
        if (n.type() != pugi::node_element) continue;
        const std::string_view local = dom::local_name(n);
        if (local == "twoCellAnchor" || local == "oneCellAnchor" || local == "absoluteAnchor") anchors_.push_back(n);
    }
    return {};
}

bool DrawingPart::remove_anchor(std::size_t index) {
    if (index >= anchors_.size() || !anchors_[index]) return false;
    anchors_[index].parent().remove_child(anchors_[index]);
    // The slot is emptied rather than erased, so the other indexes keep their meaning and a second
    // removal of the same one returns false. The image relationship stays.
    anchors_[index] = pugi::xml_node();
    changed_ = true;
    return true;
}

// The position must be 1-based and not zero: the file counts rows and columns from 0, and the
// unsigned subtractions below would wrap.
void DrawingPart::add_picture(CellPos at, const PictureSpec& spec, const std::string& media_part) {
    const DrawingPrefixes& p = prefixes_;
    const auto offset = static_cast<unsigned long long>(emu_of_pixels(spec.offset_x_px));
    const auto cx = static_cast<unsigned long long>(emu_of_pixels(spec.width_px));
    const auto cy = static_cast<unsigned long long>(emu_of_pixels(spec.height_px));
    pugi::xml_node anchor;
    if (spec.sized_with_cell) {
        // Both corners within the cell, as offsets from its top-left: a column made
        // wider later leaves the picture as it is, sorting and hiding rows take it along.
        anchor = add_element(dom::root_element(doc_), p.xdr, "twoCellAnchor");
        anchor.append_attribute("editAs") = "twoCell";
        std::uint32_t from_cols = 0, to_cols = 0;
        // With an offset of 10 px and a width of 100 px, from_off is 95250 and to_off is 95250 +
        // 952500 = 1047750.
        unsigned long long from_off = offset, to_off = offset + cx;
        // Corners replace offset_x_px and the width for the anchor. For a cell in column 3 with
        // to_cols 2, the right corner is written as column 4, counted from 0.
        if (spec.corners) {
            from_cols = spec.corners->from_cols;
            to_cols = spec.corners->to_cols;
            from_off = static_cast<unsigned long long>(emu_of_pixels(spec.corners->from_off_px));
            to_off = static_cast<unsigned long long>(emu_of_pixels(spec.corners->to_off_px));
        }
        // Both corners lie in the same row, the lower one at the picture's height. The tuples must
        // have one common type to form the list, hence 0ULL beside cy.
        for (const auto& [corner, cols, col_off, row_off] :
             {std::tuple{"from", from_cols, from_off, 0ULL}, std::tuple{"to", to_cols, to_off, cy}}) {
            pugi::xml_node node = add_element(anchor, p.xdr, corner);
            add_text(node, p.xdr, "col", at.col - 1 + cols);
            add_text(node, p.xdr, "colOff", col_off);
            add_text(node, p.xdr, "row", at.row - 1);
            add_text(node, p.xdr, "rowOff", row_off);
        }
    } else {
        anchor = add_element(dom::root_element(doc_), p.xdr, "oneCellAnchor");
        pugi::xml_node from = add_element(anchor, p.xdr, "from");
        add_text(from, p.xdr, "col", at.col - 1);
        add_text(from, p.xdr, "colOff", offset);
        add_text(from, p.xdr, "row", at.row - 1);
        add_text(from, p.xdr, "rowOff", 0);
        pugi::xml_node ext = add_element(anchor, p.xdr, "ext");
        ext.append_attribute("cx") = cx;
        ext.append_attribute("cy") = cy;
    }

    PicturePr pr;
    // Neither counter goes down when an anchor is removed, so an id is not handed out twice.
    pr.id = next_id_++;
    pr.name = "Picture " + std::to_string(++pictures_);
    pr.descr = spec.descr;
    pr.relationship_id = rels_.for_media(media_part);
    pr.width_px = spec.width_px;
    pr.height_px = spec.height_px;
    append_picture(anchor, p, pr);

    // The schema requires this element in an anchor, after the picture.
    add_element(anchor, p.xdr, "clientData");
    changed_ = true;
}

}  // namespace norvelle::xlsx
