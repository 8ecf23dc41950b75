#pragma once
// The shared string table, read once into one text buffer plus offsets (rich
// text flattened to its runs' text, phonetic runs left out). It is never
// written: cells we set carry inline strings, so the part stays untouched.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"

namespace norvelle::xlsx {

class SharedStrings {
public:
    Status load(std::string_view xml, const std::string& part_name);
    std::size_t size() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }
    // Empty for an index out of range.
    std::string_view at(std::size_t index) const;

private:
    std::string text_;
    std::vector<std::uint64_t> offsets_;  // size()+1 entries
};

// Reads the text of an <si> or <is> body: <t> children and the <t> of <r> runs.
// `xml` starts just after the opening tag; reading stops at the matching end tag.
// Returns false with `error` on malformed XML.
bool read_string_item(std::string_view xml, std::size_t& pos, std::string& out, std::string& error);

}  // namespace norvelle::xlsx
