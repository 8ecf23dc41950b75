#pragma once
// When a failed request is worth another try, and how long to wait first.
// The download and the HEAD probe share it: a transient failure (a time-out,
// a dropped connection, 429/502/503/504) is tried up to twice more after 1 s
// and 3 s, or after the server's Retry-After when that is at most 10 s; a
// 401/403 is tried once more with the Referer of the address's own origin,
// which is what hotlink-protected CDNs check.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"

namespace norvelle::fetch {

// How one attempt ended, as far as retrying cares.
enum class AttemptVerdict {
    Final,      // success, or a failure another try would not mend
    Transient,  // a time-out, a dropped connection, 429/502/503/504
    Forbidden,  // 401/403
};

struct AttemptResult {
    AttemptVerdict verdict = AttemptVerdict::Final;
    std::string reason;                               // for the retry's log line
    std::optional<std::chrono::milliseconds> retry_after;  // the answer's Retry-After, when valid
};

// 429, 502, 503 and 504.
bool is_transient_status(long status);
// 401 and 403.
bool is_forbidden_status(long status);

// A Retry-After value: delay-seconds or an HTTP date (IMF-fixdate, also the
// RFC 850 and asctime forms), relative to `now`; a date in the past gives 0.
// Nothing for a value that is neither.
std::optional<std::chrono::milliseconds> parse_retry_after(const std::string& value, clock::TimePoint now);

// "{scheme}://{host}/" of the address, port included when it has one; empty
// when the address has no host.
std::string origin_referer(const std::string& url);

// Waits, unless the run is being stopped; false when it was (or is) stopped.
using Waiter = std::function<bool(std::chrono::milliseconds)>;

struct RetryPolicy {
    std::vector<std::chrono::milliseconds> delays{std::chrono::seconds(1), std::chrono::seconds(3)};
    std::chrono::milliseconds max_retry_after{std::chrono::seconds(10)};
};

// What an attempt is asked to send besides its usual headers.
struct AttemptRequest {
    int number = 1;       // 1 for the first attempt
    std::string referer;  // empty: no Referer header
};

// Runs `attempt` until it ends Final, the retries are used up or `wait`
// reports a stop. Each retry is logged at WARNING, naming `what` (the request
// kind), the address and the reason. The caller keeps what the last attempt
// produced; that is the result.
void run_with_retries(const std::string& what, const std::string& url, const RetryPolicy& policy,
                      const Waiter& wait, const std::function<AttemptResult(const AttemptRequest&)>& attempt);

// The waiter of a run: sleeps in short slices and gives up as soon as *stop
// is set (stop may be null).
Waiter stoppable_waiter(const std::atomic<bool>* stop);

}  // namespace norvelle::fetch
