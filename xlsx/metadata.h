#pragma once
// The workbook's cell metadata part (xl/metadata.xml): which value-metadata
// indexes (a cell's vm) point at rich values, and new blocks for the rich
// values we add, after every block the workbook already has (dynamic arrays,
// data types, in-cell pictures of its own), so their indexes stay valid.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <pugixml.hpp>

#include "common/expected.h"

namespace norvelle::xlsx {

extern const char* const kMetadataContentType;
extern const char* const kMetadataRelationshipType;

class MetadataPart {
public:
    void create(const std::string& part_name);
    Status load(std::string_view xml, const std::string& part_name);

    // The 1-based vm of the cells whose value is rich value `index` (0-based),
    // blocks appended on first use.
    std::uint32_t value_metadata_for(std::uint32_t rich_value_index);
    // Whether a cell's vm points at a rich value.
    bool is_rich_value(std::uint32_t vm) const { return rich_vms_.count(vm) > 0; }

    const std::string& part_name() const { return part_name_; }
    bool changed() const { return changed_; }
    std::string serialize() const;

private:
    void scan();
    pugi::xml_node ensure_rich_value_type(std::uint32_t& type_index);

    std::string part_name_;
    pugi::xml_document doc_;
    std::string main_;  // prefix of the main namespace, with ':' (or empty)
    std::unordered_set<std::uint32_t> rich_vms_;
    std::unordered_map<std::uint32_t, std::uint32_t> added_;  // rich value -> vm
    bool changed_ = false;
};

}  // namespace norvelle::xlsx
