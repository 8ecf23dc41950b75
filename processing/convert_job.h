#pragma once
// The picture conversion: a copy of the workbook, "{workbook}_转换_{stamp}.xlsx"
// in a run folder of that name, with every picture of a cell moved to one form
// (floating, Excel 365's in-cell or WPS's in-cell), its bytes the same part
// (made floating, it is as large as it showed in its cell: fitted in, undistorted);
// everything else stays as loaded. A picture that cannot move stays as it was,
// and the index "图片清单.csv" says why.
#include <string>

#include "processing/export_job.h"
#include "processing/settings.h"
#include "xlsx/pictures.h"

namespace norvelle::processing {

struct ConvertSettings {
    xlsx::PictureForm placement = xlsx::PictureForm::Floating;
    // With Floating: anchored by both corners in the cell, moving and sizing with it
    // (floating-sized); floating pictures on other anchors are re-anchored so.
    bool sized_with_cell = false;
    std::string sheet;  // one sheet's title; empty: every sheet
};

// The conversion to a placement as the main job names them (--placement, 图片放置方式).
ConvertSettings convert_settings_for(Placement placement, std::string sheet);

// "{workbook}_转换_{stamp}": the run folder and, with the extension, the workbook in it.
std::string convert_folder_name(const std::string& input_file, const std::string& stamp);

// Stopped, the conversion ends between pictures and saves the pictures moved so far.
class ConvertJob : public PictureJob {
public:
    using PictureJob::PictureJob;
    // Never throws.
    PictureJobOutcome run(const ConvertSettings& settings);

private:
    PictureJobOutcome convert(const ConvertSettings& settings);
};

}  // namespace norvelle::processing
