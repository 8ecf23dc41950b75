/*
 * Turns picture rows into the text of a CSV index, saves that text by way of write_replacing, and
 * finds an unused folder name for a job's output. The functions share no state, and a folder that
 * cannot be made comes back as an Error naming it.
 */
#include "processing/picture_index.h"

#include <filesystem>
#include <system_error>

#include "common/platform.h"
#include "processing/failure_list.h"

namespace norvelle::processing {

std::string picture_index_csv(const std::vector<PictureIndexRow>& rows) {
    // The byte-order mark lets spreadsheet programs read the file as UTF-8; the fields below must
    // keep the order of these headings.
    std::string out = "\xEF\xBB\xBF工作表,单元格,名称,文件,格式,宽×高,放置方式,说明\r\n";
    for (const PictureIndexRow& r : rows) {
        out += csv_field(r.sheet) + "," + csv_field(r.cell) + "," + csv_field(r.name) + "," + csv_field(r.file) + "," +
               csv_field(r.format) + "," + csv_field(r.size) + "," + csv_field(r.placement) + "," + csv_field(r.note) +
               "\r\n";
    }
    return out;
}

Status write_picture_index(const std::string& path, const std::vector<PictureIndexRow>& rows) {
    return write_replacing(path, picture_index_csv(rows), "图片清单");
}

Expected<std::string> make_new_folder(const std::string& parent, const std::string& name) {
    std::error_code ec;
    if (!std::filesystem::is_directory(platform::to_path(parent), ec)) {
        std::filesystem::create_directories(platform::to_path(parent), ec);
        if (ec) return Error{"无法创建输出目录 " + parent + ": " + platform::error_text(ec)};
    }
    for (int n = 1; n < 1000; ++n) {
        const std::string folder = platform::join_path(parent, n == 1 ? name : name + "_" + std::to_string(n));
        // create_directory returns false without an error when the folder is already there, and
        // only then is the next number tried: "out", "out_2", up to "out_999".
        if (std::filesystem::create_directory(platform::to_path(folder), ec)) return folder;
        if (ec) return Error{"无法创建运行文件夹 " + folder + ": " + platform::error_text(ec)};
    }
    return Error{"无法创建运行文件夹 " + platform::join_path(parent, name)};
}

std::string no_cell_note(xlsx::NoCell kind) { return std::string("不属于任何单元格 (") + xlsx::no_cell_text(kind) + ")"; }

}  // namespace norvelle::processing
