#pragma once
// [Content_Types].xml: one Default per extension (compared case-insensitively),
// one Override per part name; an Override wins.
#include <string>
#include <string_view>
#include <unordered_map>

#include <pugixml.hpp>

#include "common/expected.h"

namespace norvelle::xlsx {

class ContentTypes {
public:
    static constexpr const char* kPartName = "[Content_Types].xml";

    Status load(std::string_view bytes);
    std::string content_type_of(const std::string& part_name) const;  // "" when none applies

    // Makes `part_name` resolve to `content_type`: through the extension's
    // Default when one exists with that type or can be added, else an Override.
    void ensure(const std::string& part_name, const std::string& content_type);
    void add_override(const std::string& part_name, const std::string& content_type);
    void remove_override(const std::string& part_name);

    bool changed() const { return changed_; }
    std::string serialize() const;

private:
    pugi::xml_document doc_;
    std::unordered_map<std::string, std::string> defaults_;   // lower-case extension -> type
    std::unordered_map<std::string, std::string> overrides_;  // lower-case "/part" -> type
    bool changed_ = false;
};

}  // namespace norvelle::xlsx
