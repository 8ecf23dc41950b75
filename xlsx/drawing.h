#pragma once
// A drawing part (xl/drawings/drawingN.xml) and its relationships: the pictures
// we add are appended as one-cell anchors after whatever the drawing holds
// (charts, pictures, shapes), with cNvPr ids unique over the whole drawing.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "common/expected.h"
#include "xlsx/cell_types.h"
#include "xlsx/drawingml.h"
#include "xlsx/relationships.h"

namespace norvelle::xlsx {

extern const char* const kDrawingContentType;
const char* drawing_relationship_type(bool strict);

class DrawingPart : public PicturePart {
public:
    void create(const std::string& part_name, bool strict);
    Status load(std::string_view xml, const std::string& part_name, std::string_view rels_xml, bool strict);

    // A picture of the media part at the cell; the drawing's relationship to
    // the media part is added on first use.
    void add_picture(CellPos at, const PictureSpec& spec, const std::string& media_part);
    // Removes the anchor (two-cell, one-cell or absolute) that was the index-th
    // of the drawing as loaded; false when there is none.
    bool remove_anchor(std::size_t index);

private:
    std::vector<pugi::xml_node> anchors_;  // as loaded
    std::uint32_t pictures_ = 0;
};

}  // namespace norvelle::xlsx
