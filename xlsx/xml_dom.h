#pragma once
// pugixml helpers for the small parts (workbook, relationships, content types,
// the worksheet outside its cell data, drawings). Element names are matched by
// local name so that any prefix, and Strict as well as transitional
// namespaces, read the same.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <pugixml.hpp>

#include "common/expected.h"

namespace norvelle::xlsx::dom {

// Parses a part; refuses a DTD and reports malformed XML with the part's name.
Status parse(pugi::xml_document& doc, std::string_view bytes, const std::string& part_name);
std::string serialize(const pugi::xml_document& doc);
// A new part's tree: the XML declaration (UTF-8, standalone) and the root
// element `root_qname` with `attributes` (namespace declarations first) in their order.
pugi::xml_node start_document(pugi::xml_document& doc, const char* root_qname,
                              std::initializer_list<std::pair<const char*, const char*>> attributes);

std::string_view local_name(const pugi::xml_node& node);
std::string_view prefix(const pugi::xml_node& node);
pugi::xml_node child(const pugi::xml_node& parent, std::string_view local);
pugi::xml_node root_element(const pugi::xml_document& doc);

// The namespace URI bound to `prefix` ("" = default) at `node`, or "" when unbound.
std::string namespace_of_prefix(pugi::xml_node node, std::string_view prefix);
// The prefix that `node`'s scope binds to `uri`, if any that is a valid name.
bool prefix_for_namespace(pugi::xml_node node, std::string_view uri, std::string& prefix);
// The element-name prefix ("xdr:", or "" for the default namespace) for `uri`
// in `root`'s scope; binds it on `root` under `preferred` (numbered if taken) when unbound.
std::string ensure_prefix(pugi::xml_node root, const char* uri, const char* preferred);

// The value of a relationship-id attribute (r:id, r:embed, ...): local name
// `local`, in a relationships namespace (transitional or Strict).
pugi::xml_attribute relationship_attribute(const pugi::xml_node& node, std::string_view local);

// Sets an attribute, appending it when absent; true when the value changed.
bool set_attribute(pugi::xml_node node, const char* name, const std::string& value);
bool remove_attribute(pugi::xml_node node, const char* name);

// Inserts a new child element named `qname` so that the children whose local
// names appear in `order` stay in that order; unknown children are ignored.
pugi::xml_node insert_in_order(pugi::xml_node parent, const std::string& qname, std::string_view local,
                               const std::initializer_list<std::string_view>& order);

// The qualified name for `local` with the same prefix as `like` has.
std::string same_prefix(const pugi::xml_node& like, std::string_view local);

// Of a sheet's <sheetViews>, the first <sheetView> gets tabSelected="1" when
// `selected`, and every other one (all when not selected) loses it; true when
// anything changed.
bool set_tab_selected(pugi::xml_node views, bool selected);

}  // namespace norvelle::xlsx::dom
