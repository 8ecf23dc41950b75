#pragma once
// What a cell holds: the typed value of one <c> element, read from its bytes.
#include <cstddef>
#include <string_view>

#include "xlsx/cell_types.h"

namespace norvelle::xlsx {

class SharedStrings;

// The typed value of one <c> element.
CellValue parse_cell_value(std::string_view cell_xml, const SharedStrings* strings);

// The two bodies nearly every cell has, <v>text</v> and <is><t>text</t></is>
// (children named with the cell's prefix, nothing else inside), read without
// the scanner: a million cells are a million of these. Any other shape is left
// to the scanner. `pos` is just after the cell's start tag; on success it is
// just after the cell's end tag and `raw` is the text, undecoded.
enum class SimpleBody { None, Value, InlineText };
SimpleBody simple_body(std::string_view xml, std::size_t& pos, std::string_view cell_name, std::string_view& raw);

}  // namespace norvelle::xlsx
