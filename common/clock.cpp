/*
 * Gives the current time, from a replaceable source if one is set and otherwise from the system
 * clock, and turns time points into text or milliseconds.
 */
#include "common/clock.h"

#include <mutex>

#include "common/platform.h"

namespace norvelle::clock {
namespace {

std::mutex& source_mutex() {
    static std::mutex m;
    return m;
}

std::function<TimePoint()>& source() {
    static std::function<TimePoint()> s;
    return s;
}

}  // namespace

TimePoint now() {
    std::lock_guard<std::mutex> lock(source_mutex());
    // The source runs with the mutex held, so it must not call now() itself.
    if (source()) return source()();
    return std::chrono::system_clock::now();
}

void set_now_for_testing(std::function<TimePoint()> s) {
    std::lock_guard<std::mutex> lock(source_mutex());
    source() = std::move(s);
}

std::string format_local(TimePoint when, const char* pattern) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    const std::tm tm = platform::local_time(t);
    char buffer[128];
    const std::size_t n = std::strftime(buffer, sizeof buffer, pattern, &tm);
    // strftime returns 0 when the text does not fit the buffer, which gives an empty string.
    return std::string(buffer, n);
}

std::int64_t unix_millis(TimePoint when) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

}  // namespace norvelle::clock
