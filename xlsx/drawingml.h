#pragma once
// What the drawing part and WPS's cell-images part share, as both hold
// DrawingML pictures: the namespaces and their prefixes, the <xdr:pic>
// element, the scan for the ids and names a part uses already, and one
// image relationship per media part.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <pugixml.hpp>

#include "common/expected.h"
#include "xlsx/relationships.h"

namespace norvelle::xlsx {

struct DrawingNames {
    const char* spreadsheet_drawing;
    const char* drawing_main;
    const char* relationships;
    const char* image_relationship;
};
const DrawingNames& drawing_names(bool strict);

// Appends an element named `local` with the part's `prefix` ("xdr:", or "").
pugi::xml_node add_element(pugi::xml_node parent, const std::string& prefix, const char* local);

// A pixel at 96 dpi.
constexpr std::uint64_t kEmuPerPixel = 9525;
constexpr std::uint64_t emu_of_pixels(std::uint32_t px) { return static_cast<std::uint64_t>(px) * kEmuPerPixel; }

// The element-name prefixes ("xdr:", or "" for a default namespace) a part uses.
struct DrawingPrefixes {
    std::string xdr, a, r;
};
// The part's own bindings of the three namespaces, each bound on `root` under
// its usual prefix when the part has none.
DrawingPrefixes bind_drawing_prefixes(pugi::xml_node root, const DrawingNames& names);

// What a part holds already: our pictures get ids and names it does not use.
struct PictureScan {
    std::uint32_t max_id = 0;     // of every cNvPr
    std::uint32_t pictures = 0;   // pic elements
    std::set<std::string> names;  // of every cNvPr
};
PictureScan scan_pictures(pugi::xml_node doc);

struct PicturePr {
    std::uint32_t id = 0;
    std::string name;
    std::string_view descr;
    bool write_empty_descr = false;  // descr="" rather than no attribute
    std::string relationship_id;      // r:embed, to the media part
    std::uint32_t width_px = 0;
    std::uint32_t height_px = 0;
};
// Appends <xdr:pic> (its properties, the stretched blip, a rectangle of the size) to `parent`.
pugi::xml_node append_picture(pugi::xml_node parent, const DrawingPrefixes& p, const PicturePr& pr);

// A part's relationships, with one image relationship per media part.
class PictureRelationships {
public:
    // `rels_xml` empty when the part has none yet; image relationships it holds are reused.
    Status load(std::string_view rels_xml, const std::string& part_name, bool strict);
    // The id of the relationship to the media part, added on first use.
    std::string for_media(const std::string& media_part);
    const Relationships& relationships() const { return rels_; }

private:
    std::string part_name_;
    bool strict_ = false;
    Relationships rels_;
    std::map<std::string, std::string> by_media_;  // media part -> rId
};

// A part that holds DrawingML pictures (a drawing, WPS's cell images): its
// name, its tree and relationships, the prefixes it names the drawing
// namespaces with, the next free cNvPr id, and whether it changed.
class PicturePart {
public:
    const std::string& part_name() const { return part_name_; }
    bool changed() const { return changed_; }
    const Relationships& relationships() const { return rels_.relationships(); }
    std::string serialize() const;

protected:
    // A new, empty part whose root element `root_qname` declares `namespaces` in their order.
    pugi::xml_node create_part(const std::string& part_name, const char* root_qname,
                               std::initializer_list<std::pair<const char*, const char*>> namespaces, bool strict);

    std::string part_name_;
    pugi::xml_document doc_;
    PictureRelationships rels_;
    DrawingPrefixes prefixes_;
    std::uint32_t next_id_ = 1;
    bool changed_ = false;
};

}  // namespace norvelle::xlsx
