#pragma once
// Helpers shared by the files of the fetch layer.
#include <optional>
#include <string>
#include <vector>

#include "fetch/retry.h"

namespace norvelle::fetch {
class Response;
struct FailureInfo;
}

namespace norvelle::fetch::detail {

// "Name: value" lines of the HEAD probe.
std::vector<std::string> probe_headers();

// How an answer's status, or a failed request, counts for retrying.
AttemptResult judge_status(long status, const std::optional<std::string>& retry_after);
AttemptResult judge_failure(const FailureInfo& failure, const std::string& error);

}  // namespace norvelle::fetch::detail
