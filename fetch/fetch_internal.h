#pragma once
// Helpers shared by the files of the fetch layer.
#include <string>
#include <vector>

namespace norvelle::fetch::detail {

std::string ascii_lower(std::string text);
bool ends_with(const std::string& text, const std::string& suffix);
// "Name: value" lines of the HEAD probe.
std::vector<std::string> probe_headers();

}  // namespace norvelle::fetch::detail
