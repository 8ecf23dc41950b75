#include "processing/image_cell.h"

namespace norvelle::processing {

// This build places no pictures yet: the cell is left as it is and no count changes.
void process_image_cell(xlsx::Sheet&, const CellContext&, const std::string&, RunState&, SheetState&, fetch::Fetcher&,
                        JobEvents&) {}

}  // namespace norvelle::processing
