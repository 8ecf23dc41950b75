#pragma once
// The console log: one stream (standard error), lines
// "{%Y-%m-%d %H:%M:%S} - {LEVEL} - {message}", INFO and above by default.
// Safe to call from several threads at once: each record is written whole.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/expected.h"

namespace norvelle::log {

enum class Level { Debug, Info, Warning, Error };

namespace detail {
void write_record(Level level, std::string_view message, clock::TimePoint time);
}

const char* level_name(Level level);

void write(Level level, std::string_view message);
inline void debug(std::string_view message) { write(Level::Debug, message); }
inline void info(std::string_view message) { write(Level::Info, message); }
inline void warning(std::string_view message) { write(Level::Warning, message); }
inline void error(std::string_view message) { write(Level::Error, message); }

// Records below this level are dropped. Default: Info.
void set_min_level(Level level);

// What a sink receives of each shown record: its level and message, and the
// formatted line, line break included.
struct ShownRecord {
    Level level;
    std::string_view message;
    std::string_view line;
};
// An empty sink restores standard error. Returns the sink it replaced.
using Sink = std::function<void(const ShownRecord& record)>;
Sink set_sink(Sink sink);

// Also writes every shown record to a file (the window program has no console
// to keep them). When the file would pass `max_bytes` it becomes "{path}.1",
// older ones move up to "{path}.{keep}" and a new file begins. The folder must
// exist. Fails, with the reason, when the file cannot be opened; the log then
// goes on without one.
Status open_file(const std::string& utf8_path, std::uintmax_t max_bytes = 1024 * 1024, int keep = 3);
void close_file();
// The file being written, or empty.
std::string file_path();

// Also writes every shown record to a run's own log in its run folder, from the
// start of the run to its end, whatever else receives them; an existing file is
// appended to. Fails, with the reason, when it cannot be opened.
Status open_run_file(const std::string& utf8_path);
void close_run_file();

struct Record {
    Level level;
    std::string message;
};

// A record held back with the time it was made.
struct TimedRecord {
    Level level;
    std::string message;
    clock::TimePoint time;
};

// While one lives, the records this thread writes go to `divert` instead of the
// log (other threads are not affected); write_at() writes them later, so work
// done ahead on another thread can log in the order its results are used.
// Nests: the one it replaced is restored at its end.
class DivertThread {
public:
    explicit DivertThread(std::function<void(TimedRecord&&)> divert);
    ~DivertThread();
    DivertThread(const DivertThread&) = delete;
    DivertThread& operator=(const DivertThread&) = delete;

private:
    std::function<void(TimedRecord&&)> divert_;
    DivertThread* previous_;
    friend void write(Level, std::string_view);
};

// Writes a held-back record with its own time (never diverted).
void write_at(const TimedRecord& record);

// Test seam: collects every record (from Debug up) while it lives, and
// still forwards the shown ones to the previous sink only if asked to.
class Capture {
public:
    explicit Capture(bool forward = false);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Record> records() const;
    std::vector<std::string> messages(Level level) const;  // exactly that level
    std::vector<std::string> messages() const;              // Info and above
    bool contains(Level level, std::string_view message) const;
    void clear();

private:
    friend void detail::write_record(Level, std::string_view, clock::TimePoint);
    void add(Level level, std::string_view message);
    mutable std::mutex mutex_;
    std::vector<Record> records_;
    bool forward_;
    Capture* previous_;
};

}  // namespace norvelle::log
