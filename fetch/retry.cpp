#include "fetch/retry.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "common/log.h"
#include "fetch/fetch.h"

namespace norvelle::fetch {
namespace {

std::string trimmed(const std::string& text) {
    const auto blank = [](unsigned char c) { return c == ' ' || c == '\t'; };
    std::size_t begin = 0, end = text.size();
    while (begin < end && blank(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && blank(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

// Exact decimal seconds without trailing zeros: 3000 gives "3", 1500 gives "1.5".
std::string seconds_text(std::chrono::milliseconds delay) {
    const long long ms = delay.count();
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000) {
        // Adding 1000 and dropping the first digit keeps leading zeros: 50 ms becomes "1050", then
        // "050", then "05", so 1050 ms reads "1.05".
        std::string frac = std::to_string(1000 + ms % 1000).substr(1);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        text += "." + frac;
    }
    return text;
}

}  // namespace

bool is_transient_status(long status) { return status == 429 || status == 502 || status == 503 || status == 504; }

bool is_forbidden_status(long status) { return status == 401 || status == 403; }

std::optional<std::chrono::milliseconds> parse_retry_after(const std::string& raw, clock::TimePoint now) {
    const std::string value = trimmed(raw);
    if (value.empty()) return std::nullopt;
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Anything beyond a day is "much later" as far as a retry goes.
        if (value.size() > 6) return std::chrono::milliseconds(std::chrono::hours(24));
        // At most six digits get here, so neither stoll nor the multiplication can overflow; "120"
        // gives 120000 ms.
        return std::chrono::milliseconds(std::stoll(value) * 1000);
    }
    // A date needs letters (a day or month name); curl_getdate would also take
    // forms like "1 2" that are no HTTP date.
    if (std::none_of(value.begin(), value.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
        return std::nullopt;
    const time_t when = curl_getdate(value.c_str(), nullptr);
    if (when == -1) return std::nullopt;
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::from_time_t(when) - now);
    // A date already past would give a negative delay; 0 means retry at once.
    return std::max(delay, std::chrono::milliseconds(0));
}

std::string origin_referer(const std::string& url) {
    const Expected<UrlParts> split = split_url(url);
    if (!split) return {};
    const UrlParts& parts = *split;
    std::string host = parts.authority;
    if (const std::size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    if (host.empty() || parts.scheme.empty()) return {};
    return parts.scheme + "://" + host + "/";
}

// The two kinds of retry are counted apart: one for the Referer plus one per entry in
// policy.delays, so the default policy allows four attempts at most. Once set, the Referer stays
// in the request for later transient retries too. A second Forbidden ends the loop.
void run_with_retries(const std::string& what, const std::string& url, const RetryPolicy& policy,
                      const Waiter& wait, const std::function<AttemptResult(const AttemptRequest&)>& attempt) {
    AttemptRequest request;
    std::size_t transient_retries = 0;
    bool referer_tried = false;
    for (;;) {
        const AttemptResult result = attempt(request);
        if (result.verdict == AttemptVerdict::Forbidden && !referer_tried) {
            const std::string referer = origin_referer(url);
            if (referer.empty()) return;
            referer_tried = true;
            log::warning(what + "被拒绝，带 Referer " + referer + " 重试: " + url + "，原因: " + result.reason);
            request.referer = referer;
            ++request.number;
            continue;
        }
        if (result.verdict != AttemptVerdict::Transient || transient_retries >= policy.delays.size()) return;
        std::chrono::milliseconds delay = policy.delays[transient_retries];
        // A Retry-After above the limit is ignored, not shortened: with the defaults, 5 s replaces
        // the first delay of 1 s, while 60 s leaves it at 1 s.
        if (result.retry_after && *result.retry_after <= policy.max_retry_after) delay = *result.retry_after;
        ++transient_retries;
        log::warning(what + "失败，" + seconds_text(delay) + " 秒后第 " + std::to_string(transient_retries) +
                     " 次重试: " + url + "，原因: " + result.reason);
        const bool go_on = wait ? wait(delay) : stoppable_waiter(nullptr)(delay);
        if (!go_on) return;
        ++request.number;
    }
}

// The returned function keeps the pointer, so the flag must outlive it. The flag is read before
// the clock, so a stop wins even when the delay is zero. Sleeping at most 50 ms at a time bounds
// how long a stop goes unnoticed.
Waiter stoppable_waiter(const std::atomic<bool>* stop) {
    return [stop](std::chrono::milliseconds delay) {
        constexpr std::chrono::milliseconds slice{50};
        const auto until = std::chrono::steady_clock::now() + delay;
        for (;;) {
            if (stop && stop->load()) return false;
            const auto left = until - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return true;
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, slice));
        }
    };
}

}  // namespace norvelle::fetch
