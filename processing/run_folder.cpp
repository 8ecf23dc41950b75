#include "processing/run_folder.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/clock.h"
#include "common/platform.h"

namespace norvelle::processing {
namespace {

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
        if (!taken || tries >= 30) return stamp;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

Status ensure_folder(const std::string& path) {
    const auto native = platform::to_path(path);
    std::error_code ec;
    if (std::filesystem::is_directory(native, ec)) return {};
    std::filesystem::create_directories(native, ec);
    if (ec) return Error{"无法创建文件夹 " + path + ": " + platform::error_text(ec)};
    if (!std::filesystem::is_directory(native, ec)) return Error{"无法创建文件夹 " + path + ": 该位置已有同名文件"};
    return {};
}

bool can_pass_again(const std::string& run_dir, bool left_failure_list, bool ended_early) {
    if (run_dir.empty() || !exists(platform::join_path(run_dir, SETTINGS_FILE_NAME))) return false;
    return left_failure_list || (ended_early && exists(platform::join_path(run_dir, JOURNAL_FILE_NAME)));
}

}  // namespace norvelle::processing
