/*
 * Keeps the package's content-type table as a parsed document plus two lookup maps, and edits them
 * together so that lookups agree with the saved XML. load fills the maps and must succeed before
 * the other calls. ensure first asks content_type_of, then tries a new Default, and otherwise
 * hands over to add_override. Calls that alter nothing leave changed_ alone, so an untouched table
 * need not be rewritten.
 */
#include "xlsx/content_types.h"

#include "xlsx/package.h"
#include "xlsx/xml_dom.h"

namespace norvelle::xlsx {

namespace {

// Gives one key to all spellings of a part name: "xl/Workbook.xml" and "/xl/workbook.xml" both
// become "/xl/workbook.xml".
std::string override_key(const std::string& part_name) {
    std::string key = lower_ascii(part_name);
    if (key.empty() || key.front() != '/') key.insert(key.begin(), '/');
    return key;
}

// A dot before the last slash belongs to a folder: "xl/a.b/data" has no extension,
// "xl/media/image1.PNG" gives "png" and "_rels/.rels" gives "rels".
std::string extension_of(const std::string& part_name) {
    const std::size_t slash = part_name.rfind('/');
    const std::size_t dot = part_name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return lower_ascii(part_name.substr(dot + 1));
}

}  // namespace

Status ContentTypes::load(std::string_view bytes) {
    if (Status s = dom::parse(doc_, bytes, kPartName); !s) return s;
    const pugi::xml_node root = dom::root_element(doc_);
    for (pugi::xml_node n = root.first_child(); n; n = n.next_sibling()) {
        if (n.type() != pugi::node_element) continue;
        // emplace keeps the first entry when the file repeats a key, for Defaults and Overrides
        // alike.
        if (dom::local_name(n) == "Default")
            defaults_.emplace(lower_ascii(n.attribute("Extension").value()), n.attribute("ContentType").value());
        else if (dom::local_name(n) == "Override")
            overrides_.emplace(override_key(n.attribute("PartName").value()), n.attribute("ContentType").value());
    }
    return {};
}

std::string ContentTypes::content_type_of(const std::string& part_name) const {
    if (auto it = overrides_.find(override_key(part_name)); it != overrides_.end()) return it->second;
    if (auto it = defaults_.find(extension_of(part_name)); it != defaults_.end()) return it->second;
    return {};
}

void ContentTypes::add_override(const std::string& part_name, const std::string& content_type) {
    const std::string key = override_key(part_name);
    if (auto it = overrides_.find(key); it != overrides_.end() && it->second == content_type) return;
    pugi::xml_node root = dom::root_element(doc_);
    // The XML keeps the caller's letter case; just the map key is lower-cased.
    std::string name = part_name;
    if (name.empty() || name.front() != '/') name.insert(name.begin(), '/');
    // Replace an Override for the same part rather than adding a second one.
    for (pugi::xml_node n = root.first_child(); n; n = n.next_sibling()) {
        if (dom::local_name(n) == "Override" && override_key(n.attribute("PartName").value()) == key) {
            n.attribute("ContentType").set_value(content_type.c_str());
            overrides_[key] = content_type;
            changed_ = true;
            return;
        }
    }
    pugi::xml_node node = root.append_child(dom::same_prefix(root, "Override").c_str());
    node.append_attribute("PartName") = name.c_str();
    node.append_attribute("ContentType") = content_type.c_str();
    overrides_[key] = content_type;
    changed_ = true;
}

// Afterwards the part falls back to its extension's Default, if there is one.
void ContentTypes::remove_override(const std::string& part_name) {
    const std::string key = override_key(part_name);
    if (!overrides_.erase(key)) return;
    pugi::xml_node root = dom::root_element(doc_);
    // Runs to the end instead of stopping at the first match, so repeated Overrides for the part
    // go too.
    for (pugi::xml_node n = root.first_child(); n;) {
        // Fetched before the removal, which destroys n and its sibling link.
        pugi::xml_node next = n.next_sibling();
        if (dom::local_name(n) == "Override" && override_key(n.attribute("PartName").value()) == key) root.remove_child(n);
        n = next;
    }
    changed_ = true;
}

void ContentTypes::ensure(const std::string& part_name, const std::string& content_type) {
    if (content_type_of(part_name) == content_type) return;
    const std::string ext = extension_of(part_name);
    // A new Default works just when the extension has none and no Override would beat it. The
    // first png adds a Default for "png", which then covers other png parts; a sheet whose "xml"
    // extension already has a different Default gets an Override.
    if (!ext.empty() && !defaults_.count(ext) && !overrides_.count(override_key(part_name))) {
        pugi::xml_node root = dom::root_element(doc_);
        // Defaults go before the Overrides, as Office writes them.
        pugi::xml_node first_override;
        for (pugi::xml_node n = root.first_child(); n; n = n.next_sibling()) {
            if (dom::local_name(n) == "Override") {
                first_override = n;
                break;
            }
        }
        const std::string qname = dom::same_prefix(root, "Default");
        pugi::xml_node node = first_override ? root.insert_child_before(qname.c_str(), first_override)
                                             : root.append_child(qname.c_str());
        node.append_attribute("Extension") = ext.c_str();
        node.append_attribute("ContentType") = content_type.c_str();
        defaults_.emplace(ext, content_type);
        changed_ = true;
        return;
    }
    add_override(part_name, content_type);
}

std::string ContentTypes::serialize() const { return dom::serialize(doc_); }

}  // namespace norvelle::xlsx
