#pragma once
// The picture export: every picture of a workbook's cells written into a run
// folder "{workbook}_导出图片_{stamp}/" as the bytes the workbook stores, named
// by a column of the picture's row, with the index "图片清单.csv". The input is
// only read; pictures are read and written one at a time.
#include <string>

#include "processing/job.h"
#include "processing/picture_job.h"

namespace norvelle::processing {

struct ExportSettings {
    std::string name_column;  // a column letter or a header text of row 1; empty: "{sheet}_{cell}"
    std::string sheet;        // one sheet's title; empty: every sheet
};

struct PictureJobOutcome : JobOutcome {
    bool usage_error = false;  // a name column or sheet that the workbook does not have ...
    std::string usage_message_en;  // ... said in English too (`message` says it in Chinese)
    int moved_or_written = 0;  // pictures exported, or moved by a conversion
    int skipped = 0;           // pictures of no cell or unreadable (export), or that stayed (convert)
};

// Stopped, the export ends between pictures, keeping what it wrote, with its index.
class ExportJob : public PictureJob {
public:
    using PictureJob::PictureJob;
    // Never throws.
    PictureJobOutcome run(const ExportSettings& settings);

private:
    PictureJobOutcome export_pictures(const ExportSettings& settings);
};

// The run folder's name: "{workbook}_导出图片_{stamp}".
std::string export_folder_name(const std::string& input_file, const std::string& stamp);

}  // namespace norvelle::processing
