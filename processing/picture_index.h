#pragma once
// "图片清单.csv": the index of a picture export or conversion, one row per
// picture in the order listed, UTF-8 with a byte-order mark and fields written
// as the failure list writes them (formulas defused).
#include <string>
#include <vector>

#include "common/expected.h"
#include "xlsx/pictures.h"

namespace norvelle::processing {

inline constexpr const char* PICTURE_INDEX_FILE_NAME = "图片清单.csv";

struct PictureIndexRow {
    std::string sheet;
    std::string cell;       // "B3"; empty for a picture of no cell
    std::string name;       // the name it was given (export) or its alternative text (convert)
    std::string file;       // the file written (export), else empty
    std::string format;     // "PNG", "JPEG", ...
    std::string size;       // "{w}×{h}" in pixels, empty when unknown
    std::string placement;  // its form (convert: the form it has now)
    std::string note;       // why it was skipped or stayed
};

// 工作表,单元格,名称,文件,格式,宽×高,放置方式,说明 and the rows.
std::string picture_index_csv(const std::vector<PictureIndexRow>& rows);
// Through a temporary beside it.
Status write_picture_index(const std::string& path, const std::vector<PictureIndexRow>& rows);

// The folder "{name}" in `parent`, or "{name}_2", ... when that exists; made here.
Expected<std::string> make_new_folder(const std::string& parent, const std::string& name);

// Why a picture has no cell, for the index and the log: "不属于任何单元格 (页眉页脚)".
std::string no_cell_note(xlsx::NoCell kind);

}  // namespace norvelle::processing
