/*
 * Creates or extends the document that stores cell pictures, and returns the name by which a cell
 * formula finds one. create or load has to run first, on a fresh object, because they set the
 * prefixes and relationships that picture_for writes with. picture_for derives a name, gets a
 * relationship id for the media and appends one element; dispimg_formula turns that name into the
 * formula. changed turns true on creation or on a new picture, and serialize gives the XML to
 * store.
 */
#include "xlsx/cell_images.h"

#include <algorithm>

#include "common/sha256.h"
#include "common/text.h"
#include "xlsx/drawing.h"
#include "xlsx/xml_dom.h"

namespace norvelle::xlsx {

namespace {

constexpr const char* kEtcNs = "http://www.wps.cn/officeDocument/2017/etCustomData";
// 914400 EMU per inch over 96 pixels per inch gives 9525.
constexpr std::uint64_t kEmuPerPixel = 9525;

pugi::xml_node add(pugi::xml_node parent, const std::string& prefix, const char* local) {
    return parent.append_child((prefix + local).c_str());
}

}  // namespace

const char* const kCellImagesPart = "xl/cellimages.xml";
const char* const kCellImagesContentType = "application/vnd.wps-officedocument.cellimage+xml";
const char* const kCellImagesRelationshipType = "http://www.wps.cn/officeDocument/2020/cellImage";

// The name goes in verbatim. Names from picture_for hold "ID_" and hex digits, so there is no
// quote to double.
std::string dispimg_formula(const std::string& name) { return "_xlfn.DISPIMG(\"" + name + "\",1)"; }

// Searches the whole formula in upper case, so a match may be lower-case or nested inside another
// call.
bool is_dispimg_formula(std::string_view formula) {
    std::string upper(formula);
    // The lambda takes unsigned char because std::toupper is undefined for negative values, which
    // UTF-8 bytes can be as plain char.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper.find("DISPIMG(") != std::string::npos;
}

void CellImagesPart::create(const std::string& part_name) {
    part_name_ = part_name;
    // false selects the transitional namespaces, here and in the other methods.
    const DrawingNames& ns = drawing_names(false);
    pugi::xml_node decl = doc_.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    decl.append_attribute("standalone") = "yes";
    pugi::xml_node root = doc_.append_child("etc:cellImages");
    root.append_attribute("xmlns:xdr") = ns.spreadsheet_drawing;
    root.append_attribute("xmlns:r") = ns.relationships;
    root.append_attribute("xmlns:a") = ns.drawing_main;
    root.append_attribute("xmlns:etc") = kEtcNs;
    etc_ = "etc:";
    xdr_ = "xdr:";
    a_ = "a:";
    r_ = "r:";
    rels_.load({}, rels_part_for(part_name));
    changed_ = true;
}

// Stops at the first failure, with part_name_ and perhaps doc_ already changed, so do not go on
// using the object after an error. Success leaves changed_ as it was.
Status CellImagesPart::load(std::string_view xml, const std::string& part_name, std::string_view rels_xml) {
    part_name_ = part_name;
    if (Status s = dom::parse(doc_, xml, part_name); !s) return s;
    if (Status s = rels_.load(rels_xml, rels_part_for(part_name)); !s) return s;
    if (dom::local_name(dom::root_element(doc_)) != "cellImages")
        return Error{"工作簿部件 " + part_name + " 不是单元格图片部件"};
    const DrawingNames& ns = drawing_names(false);
    // A loaded file may bind other prefixes than create does, so they are looked up by namespace
    // URI.
    etc_ = prefix_for(kEtcNs, "etc");
    xdr_ = prefix_for(ns.spreadsheet_drawing, "xdr");
    a_ = prefix_for(ns.drawing_main, "a");
    r_ = prefix_for(ns.relationships, "r");
    std::uint32_t max_id = 0;
    // A local struct cannot use the function's variables, hence the pointers, which must be set
    // before traverse.
    struct Walker : pugi::xml_tree_walker {
        std::uint32_t* max_id;
        std::set<std::string>* names;
        bool for_each(pugi::xml_node& node) override {
            if (node.type() == pugi::node_element && dom::local_name(node) == "cNvPr") {
                *max_id = std::max(*max_id, node.attribute("id").as_uint());
                names->insert(node.attribute("name").value());
            }
            return true;
        }
    } walker;
    walker.max_id = &max_id;
    walker.names = &names_;
    doc_.traverse(walker);
    // Ids 2 and 7 in the file make the next one 8; a file without ids starts at 1.
    next_id_ = max_id + 1;
    return {};
}

std::string CellImagesPart::prefix_for(const char* uri, const char* preferred) {
    return dom::ensure_prefix(dom::root_element(doc_), uri, preferred);
}

// load does not fill media_rels_, so the first use of a media part goes through rels_.add even in
// a loaded file. changed_ is left to picture_for.
std::string CellImagesPart::relationship_for(const std::string& media_part) {
    if (auto it = media_rels_.find(media_part); it != media_rels_.end()) return it->second;
    const std::string id = rels_.add(drawing_names(false).image_relationship, relative_target(part_name_, media_part));
    media_rels_.emplace(media_part, id);
    return id;
}

std::string CellImagesPart::picture_for(const std::string& media_part, const std::string& media_sha256,
                                        const PictureSpec& spec) {
    // Line breaks keep the fields apart, as in "xl/media/image1.png", "logo", "120x80". A repeated
    // request returns the earlier name and adds no element.
    const std::string key = media_part + '\n' + spec.descr + '\n' + std::to_string(spec.width_px) + 'x' +
                            std::to_string(spec.height_px);
    if (auto it = added_.find(key); it != added_.end()) return it->second;

    // Names follow from the content, so the same run writes the same file.
    std::string name;
    // The empty name forces a first pass with salt 0; a name already in names_, loaded or added,
    // leads to another with salt 1, and so on.
    for (std::uint32_t salt = 0; name.empty() || names_.count(name); ++salt) {
        const std::string digest = sha256_hex(media_sha256 + '\n' + key + '\n' + std::to_string(salt));
        name = "ID_" + text::to_upper_ascii(digest.substr(0, 32));
    }
    names_.insert(name);
    added_.emplace(key, name);

    const std::string rid = relationship_for(media_part);
    // Widened before multiplying, since a 32-bit product would overflow above 450915 pixels. 120 x
    // 80 pixels become 1143000 x 762000.
    const std::uint64_t cx = static_cast<std::uint64_t>(spec.width_px) * kEmuPerPixel;
    const std::uint64_t cy = static_cast<std::uint64_t>(spec.height_px) * kEmuPerPixel;
    pugi::xml_node root = dom::root_element(doc_);
    pugi::xml_node pic = add(add(root, etc_, "cellImage"), xdr_, "pic");
    pugi::xml_node nv = add(pic, xdr_, "nvPicPr");
    pugi::xml_node c_nv_pr = add(nv, xdr_, "cNvPr");
    c_nv_pr.append_attribute("id") = next_id_++;
    // This attribute is what the DISPIMG formula refers to. No cell position is written into the
    // element.
    c_nv_pr.append_attribute("name") = name.c_str();
    c_nv_pr.append_attribute("descr") = spec.descr.c_str();
    add(add(nv, xdr_, "cNvPicPr"), a_, "picLocks").append_attribute("noChangeAspect") = "1";
    pugi::xml_node blip_fill = add(pic, xdr_, "blipFill");
    add(blip_fill, a_, "blip").append_attribute((r_ + "embed").c_str()) = rid.c_str();
    add(add(blip_fill, a_, "stretch"), a_, "fillRect");
    pugi::xml_node xfrm = add(add(pic, xdr_, "spPr"), a_, "xfrm");
    pugi::xml_node off = add(xfrm, a_, "off");
    off.append_attribute("x") = 0;
    off.append_attribute("y") = 0;
    pugi::xml_node ext = add(xfrm, a_, "ext");
    ext.append_attribute("cx") = static_cast<unsigned long long>(cx);
    ext.append_attribute("cy") = static_cast<unsigned long long>(cy);
    // Finds the spPr added above again, as just its xfrm child was kept; prstGeom has to follow
    // xfrm there.
    pugi::xml_node geom = add(pic.child((xdr_ + "spPr").c_str()), a_, "prstGeom");
    geom.append_attribute("prst") = "rect";
    add(geom, a_, "avLst");
    changed_ = true;
    return name;
}

std::string CellImagesPart::serialize() const { return dom::serialize(doc_); }

}  // namespace norvelle::xlsx
