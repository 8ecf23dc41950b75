#pragma once
// A drawing part (xl/drawings/drawingN.xml) and its relationships: the pictures
// we add are appended as one-cell anchors after whatever the drawing holds
// (charts, pictures, shapes), with cNvPr ids unique over the whole drawing.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include <pugixml.hpp>

#include "common/expected.h"
#include "xlsx/relationships.h"
#include "xlsx/cell_types.h"

namespace norvelle::xlsx {

struct DrawingNames {
    const char* spreadsheet_drawing;
    const char* drawing_main;
    const char* relationships;
    const char* image_relationship;
};
const DrawingNames& drawing_names(bool strict);
extern const char* const kDrawingContentType;
const char* drawing_relationship_type(bool strict);

class DrawingPart {
public:
    void create(const std::string& part_name, bool strict);
    Status load(std::string_view xml, const std::string& part_name, std::string_view rels_xml, bool strict);

    // The drawing's relationship to a media part, added on first use.
    std::string relationship_for_media(const std::string& media_part);
    void add_picture(CellPos at, const PictureSpec& spec, const std::string& relationship_id);

    const std::string& part_name() const { return part_name_; }
    bool changed() const { return changed_; }
    const Relationships& relationships() const { return rels_; }
    std::string serialize() const;

private:
    std::string prefix_for(const char* uri, const char* preferred);

    std::string part_name_;
    bool strict_ = false;
    pugi::xml_document doc_;
    Relationships rels_;
    std::unordered_map<std::string, std::string> media_rels_;  // media part -> rId
    std::string xdr_, a_, r_;                                  // prefixes with ':' (or empty)
    std::uint32_t next_id_ = 1;
    std::uint32_t pictures_ = 0;
    bool changed_ = false;
};

}  // namespace norvelle::xlsx
