#pragma once
// The rich value parts of Excel's pictures in cells (xl/richData/): the rich
// values (rdrichvalue.xml), their structures (rdrichvaluestructure.xml), the
// key flags (rdRichValueTypes.xml) and the relationship table
// (richValueRel.xml with its .rels to the media). Rich values the workbook has
// already stay first and keep their indexes; ours are appended.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <pugixml.hpp>

#include "common/expected.h"
#include "xlsx/relationships.h"

namespace norvelle::xlsx {

// One part per kind: where it is, the relationship that finds it from the workbook, its content type.
struct RichDataKind {
    const char* default_part;
    const char* relationship_type;
    const char* content_type;
};
extern const RichDataKind kRichValueRelKind;
extern const RichDataKind kRichValueKind;
extern const RichDataKind kRichValueStructureKind;
extern const RichDataKind kRichValueTypesKind;

// A small XML part held as a tree; created when the workbook has none.
struct RichDataPart {
    std::string name;
    pugi::xml_document doc;
    bool created = false;
    bool changed = false;
};

class RichData {
public:
    // Each part is either loaded from `xml` or, for an empty name, made new under `name`.
    Status load_values(const std::string& name, std::string_view xml);
    Status load_structures(const std::string& name, std::string_view xml);
    Status load_types(const std::string& name, std::string_view xml);
    Status load_relations(const std::string& name, std::string_view xml, std::string_view rels_xml);

    // The 0-based index of the rich value that shows the media part with this
    // alternative text (none when empty); one rich value per distinct pair.
    std::uint32_t local_image(const std::string& media_part, const std::string& alt_text);

    RichDataPart& values() { return values_; }
    RichDataPart& structures() { return structures_; }
    RichDataPart& types() { return types_; }
    RichDataPart& relations() { return relations_; }
    const Relationships& relation_rels() const { return relation_rels_; }

private:
    std::uint32_t structure_for(bool with_text);
    std::uint32_t relation_for(const std::string& media_part);

    RichDataPart values_, structures_, types_, relations_;
    Relationships relation_rels_;
    std::string relations_r_;  // prefix of the relationships namespace in richValueRel.xml, with ':'
    std::map<std::string, std::uint32_t> relation_of_media_;
    std::map<std::pair<std::string, std::string>, std::uint32_t> value_of_image_;
    std::map<bool, std::uint32_t> structure_of_;  // with Text -> index
};

}  // namespace norvelle::xlsx
