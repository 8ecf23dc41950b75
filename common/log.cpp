/*
 * Sends each record to a capture, a rotating file, a run's own file and a sink or standard error,
 * all under one process-wide lock. write() first looks for a diverter on the calling thread, which
 * takes the record instead; write_at() later brings it back with its original time. Captures and
 * diverters each remember the one they replaced, so they must end in the reverse order of their
 * making.
 */
#include "common/log.h"

#include <cstdio>
#include <fstream>
#include <system_error>

#include "common/clock.h"
#include "common/platform.h"

namespace norvelle::log {
namespace {

// Guarded by its mutex. An empty file_path means that no rotating file is in use.
struct State {
    std::mutex mutex;
    Sink sink;
    Level min_level = Level::Info;
    Capture* capture = nullptr;
    std::ofstream file;
    std::string file_path;
    std::uintmax_t file_size = 0;
    std::uintmax_t file_max = 0;
    int file_keep = 0;
    std::ofstream run_file;
};

// Built on first use, so logging from another file's static initialiser finds it ready.
State& state() {
    static State s;
    return s;
}

// Appends, so what the file already holds counts towards its limit; a size that cannot be read
// counts as 0.
Status open_at_end(State& s) {
    s.file.open(platform::to_path(s.file_path), std::ios::binary | std::ios::app);
    if (!s.file) return Error{platform::last_error_text() + ": '" + platform::native_separators(s.file_path) + "'"};
    std::error_code ec;
    const auto size = std::filesystem::file_size(platform::to_path(s.file_path), ec);
    s.file_size = ec ? 0 : size;
    return {};
}

// "{path}" becomes "{path}.1", "{path}.1" becomes "{path}.2", and so on; the oldest is dropped.
void rotate(State& s) {
    // Closed before the moves, since Windows may refuse to rename an open file.
    s.file.close();
    std::error_code ec;
    std::filesystem::remove(platform::to_path(s.file_path + "." + std::to_string(s.file_keep)), ec);
    // Runs from the oldest to the newest so that no file is overwritten before it has moved: with
    // 3 kept, ".2" becomes ".3", ".1" becomes ".2", and the file itself ".1".
    for (int i = s.file_keep - 1; i >= 0; --i) {
        const std::string from = i == 0 ? s.file_path : s.file_path + "." + std::to_string(i);
        if (std::filesystem::exists(platform::to_path(from), ec))
            (void)platform::replace_file(from, s.file_path + "." + std::to_string(i + 1));
    }
    if (!open_at_end(s)) s.file_path.clear();
}

void write_file(State& s, const std::string& line) {
    if (s.file_path.empty()) return;
    // With a limit of 100, a file of 90 and a line of 20 rotate first. An empty file takes even a
    // line over the limit, as rotating would not help.
    if (s.file_size > 0 && s.file_size + line.size() > s.file_max) rotate(s);
    // Asked again because rotate() clears the path when the new file cannot be opened.
    if (s.file_path.empty()) return;
    s.file.write(line.data(), static_cast<std::streamsize>(line.size()));
    s.file.flush();
    s.file_size += line.size();
}

// The innermost diverter of this thread, or null.
thread_local DivertThread* t_divert = nullptr;

}  // namespace

// Holds the log's lock to the end, the sink's call included, so a sink must not write to the log
// or change its settings.
void detail::write_record(Level level, std::string_view message, clock::TimePoint time) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Ahead of the level test, so a capture also gets the records below the shown level.
    if (s.capture) s.capture->add(level, message);
    if (level < s.min_level) return;
    if (s.capture && !s.capture->forward_) return;

    std::string line = clock::format_local(time, "%Y-%m-%d %H:%M:%S");
    line += " - ";
    line += level_name(level);
    line += " - ";
    line.append(message.data(), message.size());
    line += '\n';
    write_file(s, line);
    if (s.run_file.is_open()) {
        s.run_file.write(line.data(), static_cast<std::streamsize>(line.size()));
        s.run_file.flush();
    }
    if (s.sink) {
        // The message and line are views that last only for this call; a sink that keeps them must
        // copy.
        s.sink(ShownRecord{level, message, line});
    } else {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
}

const char* level_name(Level level) {
    switch (level) {
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warning: return "WARNING";
        case Level::Error: return "ERROR";
    }
    return "INFO";
}

void write(Level level, std::string_view message) {
    if (t_divert) {
        // The time is taken now, so the record keeps the moment it was made however late it is
        // written.
        t_divert->divert_(TimedRecord{level, std::string(message), clock::now()});
        return;
    }
    detail::write_record(level, message, clock::now());
}

void write_at(const TimedRecord& record) { detail::write_record(record.level, record.message, record.time); }

DivertThread::DivertThread(std::function<void(TimedRecord&&)> divert)
    : divert_(std::move(divert)), previous_(t_divert) {
    t_divert = this;
}

// Must run on the thread that made it, as t_divert belongs to one thread.
DivertThread::~DivertThread() { t_divert = previous_; }

void set_min_level(Level level) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().min_level = level;
}

Sink set_sink(Sink sink) {
    std::lock_guard<std::mutex> lock(state().mutex);
    Sink previous = std::move(state().sink);
    state().sink = std::move(sink);
    return previous;
}

Status open_file(const std::string& utf8_path, std::uintmax_t max_bytes, int keep) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.file.is_open()) s.file.close();
    s.file.clear();
    s.file_path = utf8_path;
    s.file_max = max_bytes;
    // With none kept, rotate() would move nothing and the file would grow past its limit.
    s.file_keep = keep < 1 ? 1 : keep;
    Status opened = open_at_end(s);
    if (!opened) s.file_path.clear();
    return opened;
}

void close_file() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.file.is_open()) s.file.close();
    s.file_path.clear();
}

Status open_run_file(const std::string& utf8_path) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.run_file.is_open()) s.run_file.close();
    s.run_file.clear();
    s.run_file.open(platform::to_path(utf8_path), std::ios::binary | std::ios::app);
    if (!s.run_file) {
        // Read before close(), which could change the system's last error.
        const std::string reason = platform::last_error_text();
        s.run_file.close();
        return Error{reason + ": '" + platform::native_separators(utf8_path) + "'"};
    }
    return {};
}

void close_run_file() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.run_file.is_open()) s.run_file.close();
}

std::string file_path() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().file_path;
}

Capture::Capture(bool forward) : forward_(forward) {
    std::lock_guard<std::mutex> lock(state().mutex);
    previous_ = state().capture;
    state().capture = this;
}

Capture::~Capture() {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().capture = previous_;
}

// Called with the log's lock held, so the order is that lock, then the capture's. The readers
// below take only the capture's.
void Capture::add(Level level, std::string_view message) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back({level, std::string(message)});
}

std::vector<Record> Capture::records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

std::vector<std::string> Capture::messages(Level level) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_)
        if (r.level == level) out.push_back(r.message);
    return out;
}

std::vector<std::string> Capture::messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_)
        if (r.level >= Level::Info) out.push_back(r.message);
    return out;
}

bool Capture::contains(Level level, std::string_view message) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& r : records_)
        if (r.level == level && r.message == message) return true;
    return false;
}

void Capture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
}

}  // namespace norvelle::log
