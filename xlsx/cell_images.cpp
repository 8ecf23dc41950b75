/*
 * Maintains the part that holds the pictures which DISPIMG formulas show in cells. Either create
 * starts an empty part or load takes over an existing one, and one of them must run before
 * picture_for, which appends under the root they set up. The name picture_for returns is what
 * dispimg_formula needs to make a cell show that picture.
 */
#include "xlsx/cell_images.h"

#include <algorithm>
#include <cctype>

#include "common/sha256.h"
#include "common/text.h"
#include "xlsx/namespaces.h"
#include "xlsx/xml_dom.h"

namespace norvelle::xlsx {

const char* const kCellImagesPart = "xl/cellimages.xml";
const char* const kCellImagesContentType = "application/vnd.wps-officedocument.cellimage+xml";
const char* const kCellImagesRelationshipType = "http://www.wps.cn/officeDocument/2020/cellImage";

std::string dispimg_formula(const std::string& name) { return "_xlfn.DISPIMG(\"" + name + "\",1)"; }

// Compares an upper-case copy and looks anywhere in the text, so the formula matches in any case,
// with or without the _xlfn. prefix, and also inside a longer formula.
bool is_dispimg_formula(std::string_view formula) {
    std::string upper(formula);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper.find("DISPIMG(") != std::string::npos;
}

void CellImagesPart::create(const std::string& part_name) {
    const DrawingNames& names = drawing_names(false);
    const pugi::xml_node root = create_part(part_name, "etc:cellImages",
                                            {{"xmlns:xdr", names.spreadsheet_drawing},
                                             {"xmlns:r", names.relationships},
                                             {"xmlns:a", names.drawing_main},
                                             {"xmlns:etc", ns::kWpsCellImages}},
                                            false);
    etc_ = dom::ensure_prefix(root, ns::kWpsCellImages, "etc");
}

Status CellImagesPart::load(std::string_view xml, const std::string& part_name, std::string_view rels_xml) {
    part_name_ = part_name;
    if (Status s = dom::parse(doc_, xml, part_name); !s) return s;
    if (Status s = rels_.load(rels_xml, part_name, false); !s) return s;
    pugi::xml_node root = dom::root_element(doc_);
    if (dom::local_name(root) != "cellImages")
        return Error{"工作簿部件 " + part_name + " 不是单元格图片部件"};
    etc_ = dom::ensure_prefix(root, ns::kWpsCellImages, "etc");
    prefixes_ = bind_drawing_prefixes(root, drawing_names(false));
    PictureScan scan = scan_pictures(doc_);
    // New ids continue after the largest one in use: if that is 7, the next picture gets 8. The
    // names already present are kept so that new ones can avoid them.
    next_id_ = scan.max_id + 1;
    names_ = std::move(scan.names);
    return {};
}

std::string CellImagesPart::picture_for(const std::string& media_part, const std::string& media_sha256,
                                        const PictureSpec& spec) {
    // The same media with the same description and size gives the same key, and the picture added
    // earlier is reused.
    const std::string key = media_part + '\n' + spec.descr + '\n' + std::to_string(spec.width_px) + 'x' +
                            std::to_string(spec.height_px);
    if (auto it = added_.find(key); it != added_.end()) return it->second;

    // Names follow from the content, so the same run writes the same file.
    std::string name;
    // The empty name forces the first round. If the name is taken, the next salt gives a different
    // digest.
    for (std::uint32_t salt = 0; name.empty() || names_.count(name); ++salt) {
        const std::string digest = sha256_hex(media_sha256 + '\n' + key + '\n' + std::to_string(salt));
        name = "ID_" + text::to_upper_ascii(digest.substr(0, 32));
    }
    names_.insert(name);
    added_.emplace(key, name);

    PicturePr pr;
    pr.id = next_id_++;
    pr.name = name;
    pr.descr = spec.descr;
    pr.write_empty_descr = true;
    pr.relationship_id = rels_.for_media(media_part);
    pr.width_px = spec.width_px;
    pr.height_px = spec.height_px;
    append_picture(add_element(dom::root_element(doc_), etc_, "cellImage"), prefixes_, pr);
    changed_ = true;
    return name;
}

}  // namespace norvelle::xlsx
