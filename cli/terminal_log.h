#pragma once
// The log on a terminal that shows the progress line: only warnings and
// errors, printed above the line, and a record that comes again only once,
// its count given when the walk ends. The run's own log keeps every record.
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cli/progress_line.h"
#include "common/log.h"

namespace norvelle::cli {

class TerminalLog {
public:
    TerminalLog(ProgressLine& line, std::FILE* stream) : line_(line), stream_(stream) {}

    // The log's sink.
    void record(const log::ShownRecord& record);

    // Each record that came more than once since the last call, with its
    // count: "{line}（本次运行共 {n} 次）".
    void print_repeats();

private:
    struct Seen {
        std::string line;  // as first shown
        int count = 0;
        bool reported = false;
    };

    ProgressLine& line_;
    std::FILE* stream_;
    std::mutex mutex_;
    std::map<std::string, Seen> seen_;  // by level and message
    std::vector<std::string> order_;    // the keys in the order first shown
};

}  // namespace norvelle::cli
