#include "fetch/cache_policy.h"

#include <curl/curl.h>

#include <algorithm>

#include "common/text.h"
#include "fetch/http_client.h"

namespace norvelle::fetch {

using std::chrono::seconds;

const std::vector<CachedHeaderField>& cached_header_fields() {
    static const std::vector<CachedHeaderField> fields = {
        {"ETag", &CachedHeaders::etag},
        {"Last-Modified", &CachedHeaders::last_modified},
        {"Content-Type", &CachedHeaders::content_type},
        {"Cache-Control", &CachedHeaders::cache_control},
        {"Expires", &CachedHeaders::expires},
        {"Date", &CachedHeaders::date},
        {"Age", &CachedHeaders::age},
        {"Pragma", &CachedHeaders::pragma},
    };
    return fields;
}

std::optional<clock::TimePoint> http_date(const std::string& value) {
    if (value.empty()) return std::nullopt;
    const time_t when = curl_getdate(value.c_str(), nullptr);
    if (when == -1) return std::nullopt;
    return std::chrono::system_clock::from_time_t(when);
}

CachedHeaders CachedHeaders::of(const Response& response) {
    CachedHeaders h;
    for (const CachedHeaderField& f : cached_header_fields()) h.*f.member = response.header(f.name).value_or("");
    return h;
}

void CachedHeaders::update_from(const CachedHeaders& revalidation) {
    for (const CachedHeaderField& f : cached_header_fields()) {
        if (f.member == &CachedHeaders::content_type) continue;
        // Date and Age describe this receipt: an old Date must not shift an Expires.
        const bool of_the_receipt = f.member == &CachedHeaders::date || f.member == &CachedHeaders::age;
        if (of_the_receipt || !(revalidation.*f.member).empty()) this->*f.member = revalidation.*f.member;
    }
}

CacheDirectives cache_directives(const CachedHeaders& headers) {
    CacheDirectives d;
    std::size_t at = 0;
    const std::string_view control = headers.cache_control;
    while (at <= control.size()) {
        std::size_t comma = control.find(',', at);
        if (comma == std::string_view::npos) comma = control.size();
        const std::string_view item = text::trim_blanks(control.substr(at, comma - at));
        at = comma + 1;
        const std::size_t eq = item.find('=');
        const std::string name = text::to_lower_ascii(text::trim_blanks(item.substr(0, eq)));
        std::string value(eq == std::string_view::npos ? std::string_view() : text::trim_blanks(item.substr(eq + 1)));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (name == "no-store") {
            d.no_store = true;
        } else if (name == "no-cache") {
            d.no_cache = true;  // also its field-list form: the whole answer is revalidated
        } else if (name == "max-age" && !d.max_age) {
            const std::optional<long long> s = text::parse_whole_number(value);
            d.max_age = seconds(s.value_or(0));  // an invalid value means stale
        }
    }
    if (text::trim_blanks(headers.cache_control).empty() &&
        text::contains(text::to_lower_ascii(headers.pragma), "no-cache"))
        d.no_cache = true;
    return d;
}

std::chrono::seconds freshness_lifetime(const CachedHeaders& headers, clock::TimePoint received) {
    const CacheDirectives d = cache_directives(headers);
    if (d.no_store || d.no_cache) return seconds(0);
    seconds lifetime(0);
    if (d.max_age) {
        lifetime = *d.max_age;
    } else if (!headers.expires.empty()) {
        const std::optional<clock::TimePoint> expires = http_date(headers.expires);
        if (!expires) return seconds(0);
        const clock::TimePoint base = http_date(headers.date).value_or(received);
        lifetime = std::chrono::duration_cast<seconds>(*expires - base);
    }
    lifetime -= seconds(text::parse_whole_number(headers.age).value_or(0));
    return std::max(lifetime, seconds(0));
}

bool worth_storing(const CachedHeaders& headers, clock::TimePoint received) {
    if (cache_directives(headers).no_store) return false;
    return headers.has_validators() || freshness_lifetime(headers, received) > seconds(0);
}

}  // namespace norvelle::fetch
