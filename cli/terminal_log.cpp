/*
 * Shows a warning or error above the progress line the first time it comes and counts it from then
 * on; the totals follow in first-shown order.
 */
#include "cli/terminal_log.h"

namespace norvelle::cli {

void TerminalLog::record(const log::ShownRecord& record) {
    if (record.level < log::Level::Warning) return;
    // Leaves out the formatted line, whose time stamp would keep repeats from matching.
    std::string key(log::level_name(record.level));
    key += ' ';
    key += record.message;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto [it, first] = seen_.try_emplace(key);
        ++it->second.count;
        if (!first) return;
        it->second.line = std::string(record.line);
        order_.push_back(key);
    }
    // Printed with mutex_ released, so it is not held while the progress line takes its own.
    line_.print(stream_, std::string(record.line));
}

void TerminalLog::print_repeats() {
    std::string text;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& key : order_) {
            Seen& seen = seen_[key];
            if (seen.count < 2 || seen.reported) continue;
            std::string line = seen.line;
            if (!line.empty() && line.back() == '\n') line.pop_back();
            text += line + "（本次运行共 " + std::to_string(seen.count) + " 次）\n";
            seen.reported = true;
        }
    }
    if (!text.empty()) line_.print(stream_, text);
}

}  // namespace norvelle::cli
