#pragma once
// The command's one rewritten line on a terminal: cells done of the total,
// images per second, time left, failures and cache hits so far.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace norvelle::cli {

struct ProgressCounts {
    int done = 0;
    int total = 0;
    int failed = 0;
    int cache_hits = 0;
};

// The line's text for `elapsed` seconds of the walk; the rate and the time left
// appear once a cell has ended.
std::string progress_line_text(const ProgressCounts& counts, double elapsed_seconds);

// Safe to use from several threads: text printed while the line shows goes
// above it, and nothing ever breaks into it.
class ProgressLine {
public:
    using Clock = std::chrono::steady_clock;

    explicit ProgressLine(std::FILE* out) : out_(out) {}

    void start(int total);
    // Redraws at most ten times a second, and always for the last cell.
    void update(const ProgressCounts& counts);
    // Ends the line, so what follows starts on a line of its own.
    void finish();
    bool active() const;

    // Writes `text` (whole lines) to `stream`: while the line shows, it is
    // cleared first and drawn again below the text.
    void print(std::FILE* stream, const std::string& text);

private:
    void draw();
    void clear();

    mutable std::mutex mutex_;
    std::FILE* out_;
    ProgressCounts counts_;
    Clock::time_point started_{};
    Clock::time_point drawn_{};
    bool active_ = false;
    std::size_t drawn_width_ = 0;
};

}  // namespace norvelle::cli
