#pragma once
// Helpers shared by the files of the fetch layer.
#include <string>
#include <vector>

#include "fetch/retry.h"

namespace norvelle::fetch {
class HttpClient;
}

namespace norvelle::fetch::detail {

std::string ascii_lower(std::string text);
bool ends_with(const std::string& text, const std::string& suffix);
// "Name: value" lines of the HEAD probe.
std::vector<std::string> probe_headers();

// How an answer or a failed request counts for retrying. An answer's
// Retry-After is read from the client's last response.
AttemptResult judge_answer(const HttpClient& client, long status);
AttemptResult judge_failure(const HttpClient& client, const std::string& error);

}  // namespace norvelle::fetch::detail
