#pragma once
// HTTP freshness as a private cache reads it: which headers of an answer
// matter, what its Cache-Control says, how long it stays fresh and whether it
// is worth keeping at all. No storage here: the download cache keeps entries.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"

namespace norvelle::fetch {

class Response;

// The headers of an answer that caching needs; empty: not sent.
struct CachedHeaders {
    std::string etag;
    std::string last_modified;
    std::string content_type;
    std::string cache_control;
    std::string expires;
    std::string date;
    std::string age;
    std::string pragma;

    static CachedHeaders of(const Response& response);
    // The headers of a 304 replace those stored, one by one (the type stays).
    void update_from(const CachedHeaders& revalidation);
    bool has_validators() const { return !etag.empty() || !last_modified.empty(); }
};

// The Cache-Control (and Pragma) rules of an answer, as a private cache reads
// them: "private" and "public" change nothing here.
struct CacheDirectives {
    bool no_store = false;
    bool no_cache = false;  // also "Pragma: no-cache" without Cache-Control
    std::optional<std::chrono::seconds> max_age;
};
CacheDirectives cache_directives(const CachedHeaders& headers);

// How long an answer received at `received` stays fresh: max-age, else
// Expires less Date (or less `received`), less the Age it came with; zero for
// "no-cache", an invalid Expires or none of these (no guessing from
// Last-Modified).
std::chrono::seconds freshness_lifetime(const CachedHeaders& headers, clock::TimePoint received);

// Whether the answer may be kept at all: not "no-store", and it can be used
// later (fresh for a while, or with a validator to revalidate).
bool worth_storing(const CachedHeaders& headers, clock::TimePoint received);

// One row per stored header: its name on the wire and its member.
struct CachedHeaderField {
    const char* name;
    std::string CachedHeaders::*member;
};
const std::vector<CachedHeaderField>& cached_header_fields();

// An HTTP date (Date, Expires, Last-Modified), or none when it does not read as one.
std::optional<clock::TimePoint> http_date(const std::string& value);

}  // namespace norvelle::fetch
