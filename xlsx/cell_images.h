#pragma once
// WPS Spreadsheets' cell pictures (xl/cellimages.xml and its relationships):
// one etc:cellImage holding an xdr:pic per picture, found from a cell by the
// picture's name in the formula _xlfn.DISPIMG("ID_...",1). Pictures the part
// holds already stay; ours are appended with names and ids it does not use.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "common/expected.h"
#include "xlsx/cell_types.h"
#include "xlsx/drawingml.h"
#include "xlsx/relationships.h"

namespace norvelle::xlsx {

extern const char* const kCellImagesPart;
extern const char* const kCellImagesContentType;
extern const char* const kCellImagesRelationshipType;

// The cell formula that shows the named picture.
std::string dispimg_formula(const std::string& name);
// Whether a formula shows a cell picture (DISPIMG, with or without its _xlfn. prefix).
bool is_dispimg_formula(std::string_view formula);

class CellImagesPart : public PicturePart {
public:
    void create(const std::string& part_name);
    Status load(std::string_view xml, const std::string& part_name, std::string_view rels_xml);

    // The name ("ID_" and 32 upper-case hex digits) of the picture showing the
    // media part with this alternative text and size; one per distinct triple.
    std::string picture_for(const std::string& media_part, const std::string& media_sha256, const PictureSpec& spec);


private:
    std::string etc_;  // prefix with ':'
    std::set<std::string> names_;
    std::map<std::string, std::string> added_;  // media, descr and size -> name
};

}  // namespace norvelle::xlsx
