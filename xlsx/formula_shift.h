#pragma once
// Moving a formula's relative references, as a shared formula does for the
// cells that share it: when the cell that holds a shared formula's text gets a
// text of its own, every other cell of the group gets the formula written out.
#include <string>
#include <string_view>

namespace norvelle::xlsx {

// The formula as it reads `rows` down and `cols` right of where it was written.
// References with "$" stay; text in quotes, quoted sheet names and bracketed
// (structured, external) parts are left alone; a reference moved off the sheet
// becomes #REF!.
std::string shift_formula(std::string_view formula, int rows, int cols);

}  // namespace norvelle::xlsx
