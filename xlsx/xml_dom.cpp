/*
 * Loads, searches, edits and writes XML parts held as pugixml trees. Bytes enter through parse,
 * which turns away unusable documents before other code walks them, and leave through serialize as
 * UTF-8. Lookups compare names without their prefix, while the namespace helpers climb from a node
 * through its parents to learn what a prefix means there. New names depend on those helpers:
 * ensure_prefix first asks for a binding already in scope and adds one only when there is none.
 * The attribute and tab setters report whether they changed the tree.
 */
#include "xlsx/xml_dom.h"

#include <cstring>
#include <sstream>

#include "common/text.h"

namespace norvelle::xlsx::dom {

Status parse(pugi::xml_document& doc, std::string_view bytes, const std::string& part_name) {
    // Declaration and doctype nodes are dropped by pugixml unless asked for. Without parse_doctype
    // the DTD check below would find nothing, and without parse_declaration serialize could not
    // keep the part's own declaration. The whitespace option keeps blank text that is an element's
    // sole content, such as a single space.
    const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata_single | pugi::parse_declaration |
                             pugi::parse_doctype;
    const pugi::xml_parse_result result = doc.load_buffer(bytes.data(), bytes.size(), options, pugi::encoding_auto);
    if (!result)
        return Error{"工作簿部件 " + part_name + " 不是有效的 XML: " + result.description() + " (offset " +
                     std::to_string(result.offset) + ")"};
    // A doctype stands beside the root element, not inside it, so looking at the top-level nodes
    // is enough.
    for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
        if (n.type() == pugi::node_doctype)
            return Error{"工作簿部件 " + part_name + " 含有文档类型声明(DTD)，出于安全原因拒绝读取"};
    }
    if (!root_element(doc)) return Error{"工作簿部件 " + part_name + " 不是有效的 XML: 没有根元素"};
    return {};
}

// The document should be empty, since both nodes are appended and the declaration must come first
// in the output. The returned root is where the caller adds content.
pugi::xml_node start_document(pugi::xml_document& doc, const char* root_qname,
                              std::initializer_list<std::pair<const char*, const char*>> attributes) {
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    decl.append_attribute("standalone") = "yes";
    pugi::xml_node root = doc.append_child(root_qname);
    for (const auto& [name, value] : attributes) root.append_attribute(name) = value;
    return root;
}

std::string serialize(const pugi::xml_document& doc) {
    // Parts are written in UTF-8 whatever they were read in, so the declaration says so.
    bool has_declaration = false;
    for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
        if (n.type() != pugi::node_declaration) continue;
        has_declaration = true;
        // The comparison ignores case, so "utf-8" stays as written while "UTF-16" is replaced. The
        // document is const, but pugixml nodes are handles, so this does change the caller's tree.
        // A declaration without an encoding can stay, as XML then assumes UTF-8.
        if (pugi::xml_attribute encoding = n.attribute("encoding"); encoding && text::to_lower_ascii(encoding.value()) != "utf-8")
            encoding.set_value("UTF-8");
    }
    std::ostringstream out;
    if (has_declaration) {
        // Raw format adds no indentation or line breaks, which could otherwise end up as text in
        // the part.
        doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
        return out.str();
    }
    // Every part we write carries the declaration Office writes.
    doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n" + out.str();
}

// The view points into the node's own name, so it must not outlive the node or a renaming of it.
std::string_view local_name(const pugi::xml_node& node) {
    const std::string_view name = node.name();
    const std::size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view prefix(const pugi::xml_node& node) {
    const std::string_view name = node.name();
    const std::size_t colon = name.find(':');
    return colon == std::string_view::npos ? std::string_view{} : name.substr(0, colon);
}

// Looks at direct children only. When nothing matches, the result is a null node, on which pugixml
// lookups yield defaults, so callers can read attributes from it without a test.
pugi::xml_node child(const pugi::xml_node& parent, std::string_view local) {
    for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling()) {
        if (n.type() == pugi::node_element && local_name(n) == local) return n;
    }
    return {};
}

pugi::xml_node root_element(const pugi::xml_document& doc) {
    for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
        if (n.type() == pugi::node_element) return n;
    }
    return {};
}

// The nearest declaration wins, as XML scoping requires. An empty result can mean no declaration
// or one with an empty value.
std::string namespace_of_prefix(pugi::xml_node node, std::string_view pfx) {
    const std::string attr = pfx.empty() ? std::string("xmlns") : "xmlns:" + std::string(pfx);
    for (; node; node = node.parent()) {
        if (node.type() != pugi::node_element) continue;
        if (pugi::xml_attribute a = node.attribute(attr.c_str())) return a.value();
    }
    return {};
}

namespace {
// A prefix we may write in a new name: an XML name without a colon. A damaged part
// can declare others ("xmlns:-r"), which would make the names we write unreadable.
bool is_usable_prefix(std::string_view pfx) {
    // The empty prefix stands for the default namespace and is usable as it is.
    if (pfx.empty()) return true;
    // Bytes from 0x80 up belong to UTF-8 sequences of non-ASCII characters; they are accepted
    // without checking which character they form.
    const auto start = [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80; };
    if (!start(static_cast<unsigned char>(pfx[0]))) return false;
    for (const char ch : pfx) {
        const auto c = static_cast<unsigned char>(ch);
        if (!start(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
    }
    return true;
}
}  // namespace

std::string ensure_prefix(pugi::xml_node root, const char* uri, const char* preferred) {
    std::string pfx;
    // An empty result means the default namespace is bound to uri. That works for element names
    // only, because an attribute without a prefix is in no namespace.
    if (prefix_for_namespace(root, uri, pfx)) return pfx.empty() ? std::string() : pfx + ":";
    pfx = preferred;
    // If "xdr" is already bound to something else, "xdr1" is tried, then "xdr2", so no existing
    // binding is overwritten.
    for (int i = 1; !namespace_of_prefix(root, pfx).empty(); ++i) pfx = preferred + std::to_string(i);
    root.append_attribute(("xmlns:" + pfx).c_str()) = uri;
    return pfx + ":";
}

// Searches from the node outward and writes pfx only on success.
bool prefix_for_namespace(pugi::xml_node node, std::string_view uri, std::string& pfx) {
    for (pugi::xml_node n = node; n; n = n.parent()) {
        if (n.type() != pugi::node_element) continue;
        for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
            const std::string_view name = a.name();
            if (a.value() != uri) continue;
            std::string candidate;
            if (name == "xmlns") candidate = "";
            else if (name.substr(0, 6) == "xmlns:") candidate = std::string(name.substr(6));
            else continue;
            if (!is_usable_prefix(candidate)) continue;
            // The binding must not be shadowed closer to `node`.
            if (namespace_of_prefix(node, candidate) == uri) {
                pfx = candidate;
                return true;
            }
        }
    }
    return false;
}

// The prefix is resolved rather than compared with "r", since a part may bind any prefix to the
// namespace. Attributes without a prefix are skipped, and a null attribute is returned when none
// fits.
pugi::xml_attribute relationship_attribute(const pugi::xml_node& node, std::string_view local) {
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
        const std::string_view name = a.name();
        const std::size_t colon = name.find(':');
        if (colon == std::string_view::npos || name.substr(colon + 1) != local) continue;
        const std::string uri = namespace_of_prefix(node, name.substr(0, colon));
        if (text::ends_with(uri, "/relationships")) return a;
    }
    return {};
}

bool set_attribute(pugi::xml_node node, const char* name, const std::string& value) {
    pugi::xml_attribute a = node.attribute(name);
    if (!a) {
        node.append_attribute(name).set_value(value.c_str());
        return true;
    }
    // An equal value is not written again, so the result tells callers whether the tree really
    // differs.
    if (value == a.value()) return false;
    a.set_value(value.c_str());
    return true;
}

bool remove_attribute(pugi::xml_node node, const char* name) { return node.remove_attribute(name); }

// With the order a, b, c, a new b goes after the last a; without an a, it goes before the first c;
// with neither, it goes at the end.
pugi::xml_node insert_in_order(pugi::xml_node parent, const std::string& qname, std::string_view local,
                               const std::initializer_list<std::string_view>& order) {
    auto rank = [&](std::string_view name) -> int {
        int i = 0;
        for (const std::string_view o : order) {
            if (o == name) return i;
            ++i;
        }
        // A name missing from the list ranks -1. Such a child is passed over in both loops, and if
        // the new element itself is unlisted, it lands before the first listed child.
        return -1;
    };
    const int mine = rank(local);
    pugi::xml_node after;
    for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling()) {
        if (n.type() != pugi::node_element) continue;
        const int r = rank(local_name(n));
        // There is no break here: the last lower-ranked child is wanted, so that the new element
        // follows all of them.
        if (r >= 0 && r < mine) after = n;
    }
    if (after) return parent.insert_child_after(qname.c_str(), after);
    // Before the first known child that must follow us (or at the start).
    for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling()) {
        if (n.type() != pugi::node_element) continue;
        const int r = rank(local_name(n));
        if (r > mine) return parent.insert_child_before(qname.c_str(), n);
    }
    return parent.append_child(qname.c_str());
}

std::string same_prefix(const pugi::xml_node& like, std::string_view local) {
    const std::string_view p = prefix(like);
    if (p.empty()) return std::string(local);
    return std::string(p) + ":" + std::string(local);
}

// first drops after the first sheetView, whatever its attributes were, so at most one view ends up
// selected.
bool set_tab_selected(pugi::xml_node views, bool selected) {
    bool changed = false;
    bool first = true;
    for (pugi::xml_node v = views.first_child(); v; v = v.next_sibling()) {
        if (v.type() != pugi::node_element || local_name(v) != "sheetView") continue;
        if (first && selected) {
            if (set_attribute(v, "tabSelected", "1")) changed = true;
        } else if (remove_attribute(v, "tabSelected")) {
            changed = true;
        }
        first = false;
    }
    return changed;
}

}  // namespace norvelle::xlsx::dom
