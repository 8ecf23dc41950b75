#include "common/log.h"

#include <cstdio>

#include "common/clock.h"

namespace norvelle::log {
namespace {

struct State {
    std::mutex mutex;
    Sink sink;
    Level min_level = Level::Info;
    Capture* capture = nullptr;
};

State& state() {
    static State s;
    return s;
}

thread_local DivertThread* t_divert = nullptr;

}  // namespace

void detail::write_record(Level level, std::string_view message, clock::TimePoint time) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.capture) s.capture->add(level, message);
    if (level < s.min_level) return;
    if (s.capture && !s.capture->forward_) return;

    std::string line = clock::format_local(time, "%Y-%m-%d %H:%M:%S");
    line += " - ";
    line += level_name(level);
    line += " - ";
    line.append(message.data(), message.size());
    line += '\n';
    if (s.sink) {
        s.sink(line);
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

Capture::Capture(bool forward) : forward_(forward) {
    std::lock_guard<std::mutex> lock(state().mutex);
    previous_ = state().capture;
    state().capture = this;
}

Capture::~Capture() {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().capture = previous_;
}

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
