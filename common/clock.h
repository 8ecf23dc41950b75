#pragma once
// "Now", settable by tests (run-folder stamps, the {ms} suffix, log time stamps).
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace norvelle::clock {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint now();

// Test seam: an empty function restores the real clock.
void set_now_for_testing(std::function<TimePoint()> source);

// Local time written by a strftime pattern, such as "%Y%m%d_%H%M%S".
std::string format_local(TimePoint when, const char* pattern);
inline std::string format_local_now(const char* pattern) { return format_local(now(), pattern); }

// Whole milliseconds since the Unix epoch.
std::int64_t unix_millis(TimePoint when);

}  // namespace norvelle::clock
