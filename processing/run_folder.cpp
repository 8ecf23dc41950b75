/*
 * Names a run's folder and records after the workbook and a time stamp, makes that folder under a
 * name not yet taken, and removes it again when a start came to nothing. The MadeRunFolder from
 * make_run_folder has to be kept for remove_run_folder_beginnings, as it tells whether the output
 * folder was made too. free_stamp and can_pass_again go by which records exist on disk, not by
 * what they hold.
 */
#include "processing/run_folder.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/clock.h"
#include "common/platform.h"

namespace norvelle::processing {
namespace {

// A path that cannot be examined counts as not there.
bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(platform::to_path(path), ec);
}

}  // namespace

NameParts split_file_name(const std::string& path) {
    const std::string name = platform::to_utf8(platform::to_path(path).filename());
    // Leading dots belong to the name: ".xlsx" has no extension.
    const std::size_t first_other = name.find_first_not_of('.');
    const std::size_t dot = name.rfind('.');
    // For ".xlsx" first_other is 1 and dot is 0, so the whole name is the base; for "a.b.xlsx" dot
    // is 3 and the extension is ".xlsx".
    if (first_other == std::string::npos || dot == std::string::npos || dot < first_other) return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

std::string stamp_now() { return clock::format_local_now("%Y%m%d_%H%M%S"); }

std::string run_folder_name(const std::string& input_file, const std::string& stamp) {
    return split_file_name(input_file).base + "_" + stamp;
}

std::string saved_workbook_name(const std::string& input_file, const std::string& stamp) {
    const NameParts name = split_file_name(input_file);
    return name.base + "_处理完成_" + stamp + name.extension;
}

std::string failure_list_file_name(const std::string& stamp) { return "失败清单_" + stamp + ".csv"; }

std::string free_stamp(const std::string& run_dir, const std::string& input_file) {
    for (int tries = 0;; ++tries) {
        const std::string stamp = stamp_now();
        const bool taken = exists(platform::join_path(run_dir, saved_workbook_name(input_file, stamp))) ||
                           exists(platform::join_path(run_dir, failure_list_file_name(stamp)));
        // Stamps count whole seconds, so a taken one is normally left behind after ten waits or
        // so. The limit of 30 waits, about three seconds, keeps the loop from running on if the
        // clock does not advance.
        if (!taken || tries >= 30) return stamp;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

namespace {

Error folder_error(const std::string& path, const std::error_code& ec) {
    const std::string problem = platform::write_problem_text(ec);
    if (!problem.empty()) return Error{"无法创建文件夹 " + path + "：" + problem + " (" + platform::error_text(ec) + ")"};
    return Error{"无法创建文件夹 " + path + ": " + platform::error_text(ec)};
}

}  // namespace

Status ensure_folder(const std::string& path) {
    const auto native = platform::to_path(path);
    std::error_code ec;
    if (std::filesystem::is_directory(native, ec)) return {};
    std::filesystem::create_directories(native, ec);
    if (ec) return folder_error(path, ec);
    // Looks at the result as well as the error code, since callers go on to write under this path
    // and need a real folder there.
    if (!std::filesystem::is_directory(native, ec)) return Error{"无法创建文件夹 " + path + ": 该位置已有同名文件"};
    return {};
}

Expected<MadeRunFolder> make_run_folder(const std::string& output_folder, const std::string& input_file,
                                        const std::string& stamp) {
    MadeRunFolder made;
    std::error_code exists_ec;
    // Asked before ensure_folder runs; afterwards the folder would be there in either case, and
    // the cleanup could not tell whether this run made it.
    made.made_output_folder = !std::filesystem::exists(platform::to_path(output_folder), exists_ec);
    if (Status ready = ensure_folder(output_folder); !ready) return ready.error();
    const std::string name = run_folder_name(input_file, stamp);
    for (int n = 1;; ++n) {
        const std::string candidate = n == 1 ? name : name + "_" + std::to_string(n);
        const std::string path = platform::join_path(output_folder, candidate);
        std::error_code ec;
        // Made here or not at all: two runs never get the same folder.
        if (std::filesystem::create_directory(platform::to_path(path), ec)) {
            made.path = path;
            return made;
        }
        // A file of that name takes the name as well as a folder does.
        if (ec && ec != std::errc::file_exists) return folder_error(path, ec);
        // Set at the first clash to the plain name, not the numbered one: a run that ends up in
        // "goods_3" reports "goods" as taken.
        if (made.taken.empty()) made.taken = name;
        if (n >= 10000) return Error{"无法创建文件夹 " + path + ": 同名的运行文件夹太多"};
    }
}

bool remove_run_folder_beginnings(const MadeRunFolder& made) {
    const std::string& run_dir = made.path;
    // Errors are passed over on purpose: a record that was never written is no obstacle, and one
    // that cannot be deleted keeps the run folder from being empty, so its removal fails and the
    // result is false.
    std::error_code ec;
    for (const char* record : {SETTINGS_FILE_NAME, JOURNAL_FILE_NAME, RUN_LOG_FILE_NAME})
        std::filesystem::remove(platform::to_path(platform::join_path(run_dir, record)), ec);
    // Only what is empty goes: a file anyone put there keeps its folder.
    for (const char* folder : {ORIGINALS_FOLDER, COMPRESSED_FOLDER})
        std::filesystem::remove(platform::to_path(platform::join_path(run_dir, folder)), ec);
    // Comes after its contents, because remove refuses a folder that still holds something. The
    // same refusal keeps an output folder that has gained other files.
    const bool removed = std::filesystem::remove(platform::to_path(run_dir), ec);
    if (removed && made.made_output_folder) std::filesystem::remove(platform::to_path(run_dir).parent_path(), ec);
    return removed;
}

bool can_pass_again(const std::string& run_dir, bool left_failure_list, bool ended_early) {
    if (run_dir.empty() || !exists(platform::join_path(run_dir, SETTINGS_FILE_NAME))) return false;
    // A failure list is enough by itself; a journal counts only when the run was cut short.
    return left_failure_list || (ended_early && exists(platform::join_path(run_dir, JOURNAL_FILE_NAME)));
}

}  // namespace norvelle::processing
