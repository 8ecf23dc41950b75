#pragma once
// Relationship parts (*.rels) and part-name arithmetic.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <pugixml.hpp>

#include "common/expected.h"

namespace norvelle::xlsx {

struct Relationship {
    std::string id;
    std::string type;
    std::string target;  // as written
    bool external = false;
};

// "xl/worksheets/sheet1.xml" -> "xl/worksheets/_rels/sheet1.xml.rels"; "" -> "_rels/.rels".
std::string rels_part_for(const std::string& part_name);
// Resolves a relationship target against the folder of `source_part` (absolute
// targets start at the package root); ".." and "." are folded.
std::string resolve_target(const std::string& source_part, std::string_view target);
// The relative target from `source_part` to `part` (both in the same package).
std::string relative_target(const std::string& source_part, const std::string& part);

// Type URIs are compared by their last segment, so transitional and Strict
// relationship types read alike ("worksheet", "officeDocument", ...).
bool type_is(const Relationship& rel, std::string_view last_segment);

class Relationships {
public:
    Relationships() = default;
    // Parses `bytes`; an empty view means the part does not exist yet.
    Status load(std::string_view bytes, const std::string& part_name);

    const std::vector<Relationship>& all() const { return rels_; }
    const Relationship* by_id(std::string_view id) const;
    const Relationship* first_of_type(std::string_view last_segment) const;

    // Adds an internal relationship; returns its new, unused id.
    std::string add(const std::string& type, const std::string& target);
    void remove(const std::string& id);
    bool changed() const { return changed_; }
    std::string serialize() const;

private:
    void ensure_document();
    pugi::xml_document doc_;
    std::vector<Relationship> rels_;
    bool changed_ = false;
    bool loaded_ = false;
    std::unordered_set<std::string> used_ids_;
    std::size_t next_id_ = 1;
};

}  // namespace norvelle::xlsx
