/*
 * Keeps one status line up to date by returning to its start with "\r" and writing over it. The
 * public methods take the mutex and then call draw() and clear(), which expect it to be held. The
 * width last drawn is remembered, so a shorter text can blank out what a longer one left behind.
 */
#include "cli/progress_line.h"

#include <cmath>

#include "common/text.h"

namespace norvelle::cli {
namespace {

// Rounds to whole seconds; the hours appear from 3600 on: 65 gives "1:05", 3725 gives "1:02:05".
std::string duration_text(double seconds) {
    const long s = std::lround(seconds);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

}  // namespace

std::string progress_line_text(const ProgressCounts& counts, double elapsed_seconds) {
    std::string text = "已处理 " + std::to_string(counts.done) + "/" + std::to_string(counts.total);
    // Keeps both divisions below from a zero divisor.
    if (counts.done > 0 && elapsed_seconds > 0) {
        const double rate = counts.done / elapsed_seconds;
        char figure[32];
        std::snprintf(figure, sizeof figure, "%.1f", rate);
        text += " | " + std::string(figure) + " 张/秒";
        // With 20 of 50 done in 10 seconds the rate is 2.0, and the 30 left take 15 seconds:
        // "0:15".
        text += " | 剩余 " + duration_text((counts.total - counts.done) / rate);
    }
    text += " | 失败 " + std::to_string(counts.failed);
    text += " | 缓存 " + std::to_string(counts.cache_hits);
    return text;
}

void ProgressLine::start(int total) {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_ = ProgressCounts{};
    counts_.total = total;
    started_ = Clock::now();
    active_ = true;
    draw();
}

void ProgressLine::update(const ProgressCounts& counts) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_) return;
    counts_ = counts;
    const Clock::time_point now = Clock::now();
    // The counts are already stored, so a skipped redraw loses nothing: the next draw shows them.
    if (counts.done < counts.total && now - drawn_ < std::chrono::milliseconds(100)) return;
    draw();
}

void ProgressLine::finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_) return;
    // Shows the counts a skipped redraw may have held back.
    draw();
    std::fputc('\n', out_);
    std::fflush(out_);
    active_ = false;
    drawn_width_ = 0;
}

bool ProgressLine::active() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return active_;
}

// One lock covers clearing, writing and redrawing, so no other thread's update lands between them.
void ProgressLine::print(std::FILE* stream, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (active_) clear();
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
    if (active_) draw();
}

void ProgressLine::clear() {
    std::fprintf(out_, "\r%s\r", std::string(drawn_width_, ' ').c_str());
    std::fflush(out_);
    drawn_width_ = 0;
}

void ProgressLine::draw() {
    drawn_ = Clock::now();
    const double elapsed = std::chrono::duration<double>(drawn_ - started_).count();
    const std::string text = progress_line_text(counts_, elapsed);
    // A width on the screen, not a byte count: the Chinese words take more bytes than columns.
    const std::size_t width = text::display_width(text);
    // Blanks over what a longer line before left, so no escape sequences are needed.
    const std::string padding(drawn_width_ > width ? drawn_width_ - width : 0, ' ');
    std::fprintf(out_, "\r%s%s", text.c_str(), padding.c_str());
    std::fflush(out_);
    // Leaves the padding out: after 40 columns, a text of 35 gets 5 blanks and 35 is stored.
    drawn_width_ = width;
}

}  // namespace norvelle::cli
