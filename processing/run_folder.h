#pragma once
// A run's folder: its name and stamp, the names of the records it keeps, and
// whether a second pass over it has anything to do.
#include <string>

#include "common/expected.h"

namespace norvelle::processing {

inline constexpr const char* ORIGINALS_FOLDER = "原图";
inline constexpr const char* COMPRESSED_FOLDER = "压缩后图片";
inline constexpr const char* JOURNAL_FILE_NAME = "下载记录.txt";
inline constexpr const char* SETTINGS_FILE_NAME = "运行设置.txt";
inline constexpr const char* RUN_LOG_FILE_NAME = "运行日志.txt";

// The file name without its folder: base and last extension (with its dot, as
// written; empty when none). "report.final.xlsx" -> {"report.final", ".xlsx"}.
struct NameParts {
    std::string base;
    std::string extension;
};
NameParts split_file_name(const std::string& path);

// The local time as a run's stamp: "YYYYmmdd_HHMMSS".
std::string stamp_now();

// "{workbook}_{stamp}": the run folder in the output folder.
std::string run_folder_name(const std::string& input_file, const std::string& stamp);
// "{workbook}_处理完成_{stamp}{ext}": the saved workbook in the run folder.
std::string saved_workbook_name(const std::string& input_file, const std::string& stamp);
// "失败清单_{stamp}.csv"
std::string failure_list_file_name(const std::string& stamp);

// The stamp of a pass's workbook and failure list: now, or a little later when
// an earlier pass of the same second already used it.
std::string free_stamp(const std::string& run_dir, const std::string& input_file);

// Creates `path` as a folder unless one is there; a file in its place is a failure.
Status ensure_folder(const std::string& path);

// A new run folder "{workbook}_{stamp}" in `output_folder` (made when missing),
// or "{workbook}_{stamp}_2", "_3", ... when that name is taken: each run keeps
// records of its own, also when two start in the same second.
struct MadeRunFolder {
    std::string path;
    std::string taken;             // the name that was taken already, else empty
    bool made_output_folder = false;  // the output folder was made for it
};
Expected<MadeRunFolder> make_run_folder(const std::string& output_folder, const std::string& input_file,
                                        const std::string& stamp);

// Removes a run folder that a start made and that holds nothing but its
// beginnings (the settings, the journal, the run's log, its empty image folders): a start
// that failed before any cell leaves the output folder as it was.
// An output folder made for it goes too when nothing else is in it. True when
// the run folder is gone.
bool remove_run_folder_beginnings(const MadeRunFolder& made);

// Whether a second pass over the run folder has anything to do: the folder
// keeps its settings, and the run left a failure list, or ended before its end
// (failed or stopped) after some downloads.
bool can_pass_again(const std::string& run_dir, bool left_failure_list, bool ended_early);

}  // namespace norvelle::processing
