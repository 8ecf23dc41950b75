/*
 * Turns relationship XML into a list that can be searched, edits it, and converts between part
 * names and the relative targets stored in it. Relationships keeps two views of the same data:
 * lookups read the vector rels_, while serialize writes the tree doc_, so add and remove change
 * both. A caller runs load first, then queries or edits, and can use changed to decide whether to
 * serialize. The free functions hold no state and work on slash-separated names alone.
 */
#include "xlsx/relationships.h"


#include <algorithm>

#include "common/text.h"
#include "xlsx/xml_dom.h"

namespace norvelle::xlsx {

namespace {

// Empty segments are kept: "a//b" gives "a", "", "b", and an empty path gives one empty segment
// rather than none. Callers have to allow for that.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        parts.emplace_back(path.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

std::string folder_of(const std::string& part) {
    const std::size_t slash = part.rfind('/');
    return slash == std::string::npos ? std::string() : part.substr(0, slash);
}

}  // namespace

std::string rels_part_for(const std::string& part_name) {
    if (part_name.empty()) return "_rels/.rels";
    const std::size_t slash = part_name.rfind('/');
    if (slash == std::string::npos) return "_rels/" + part_name + ".rels";
    return part_name.substr(0, slash) + "/_rels/" + part_name.substr(slash + 1) + ".rels";
}

// For source "xl/worksheets/sheet1.xml" and target "../media/image1.png", out starts as xl,
// worksheets; ".." pops worksheets, and the result is "xl/media/image1.png". The result has no
// leading slash.
std::string resolve_target(const std::string& source_part, std::string_view target) {
    // Drop a fragment or query; part names carry neither.
    const std::size_t cut = target.find_first_of("#?");
    if (cut != std::string_view::npos) target = target.substr(0, cut);
    std::vector<std::string> out;
    std::string_view rest = target;
    if (!rest.empty() && rest.front() == '/') {
        rest.remove_prefix(1);
    } else {
        const std::string folder = folder_of(source_part);
        if (!folder.empty()) out = split_path(folder);
    }
    for (std::string& segment : split_path(rest)) {
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            // A ".." at the package root is ignored, so surplus ones cannot climb above it.
            if (!out.empty()) out.pop_back();
            continue;
        }
        out.push_back(std::move(segment));
    }
    std::string joined;
    for (const std::string& s : out) {
        if (!joined.empty()) joined += '/';
        joined += s;
    }
    return joined;
}

// From "xl/worksheets/sheet1.xml" to "xl/media/image1.png" only xl is shared: one "../" leaves
// worksheets and the rest is appended, giving "../media/image1.png". The last segment of the part
// is never counted as shared, so the file name is always written.
std::string relative_target(const std::string& source_part, const std::string& part) {
    // A source at the root needs an empty list here; split_path would return one empty segment,
    // which would count as a folder and add a stray "../".
    const std::vector<std::string> from = folder_of(source_part).empty() ? std::vector<std::string>{}
                                                                         : split_path(folder_of(source_part));
    const std::vector<std::string> to = split_path(part);
    std::size_t common = 0;
    while (common < from.size() && common + 1 < to.size() && from[common] == to[common]) ++common;
    std::string out;
    for (std::size_t i = common; i < from.size(); ++i) out += "../";
    for (std::size_t i = common; i < to.size(); ++i) {
        out += to[i];
        if (i + 1 < to.size()) out += '/';
    }
    return out;
}

bool type_is(const Relationship& rel, std::string_view last_segment) {
    const std::size_t slash = rel.type.rfind('/');
    const std::string_view tail =
        slash == std::string::npos ? std::string_view(rel.type) : std::string_view(rel.type).substr(slash + 1);
    return tail == last_segment;
}

Status Relationships::load(std::string_view bytes, const std::string& part_name) {
    rels_.clear();
    changed_ = false;
    // An empty part leaves loaded_ false, which tells ensure_document to build the skeleton tree
    // on the first add.
    loaded_ = !bytes.empty();
    if (bytes.empty()) return {};
    if (Status s = dom::parse(doc_, bytes, part_name); !s) return s;
    const pugi::xml_node root = dom::root_element(doc_);
    for (pugi::xml_node n = root.first_child(); n; n = n.next_sibling()) {
        // Matching on the local name accepts elements written with a namespace prefix. Attributes
        // that are absent read as empty strings.
        if (n.type() != pugi::node_element || dom::local_name(n) != "Relationship") continue;
        Relationship rel;
        rel.id = n.attribute("Id").value();
        rel.type = n.attribute("Type").value();
        rel.target = n.attribute("Target").value();
        rel.external = std::string_view(n.attribute("TargetMode").value()) == "External";
        rels_.push_back(std::move(rel));
    }
    return {};
}

// The first match wins when ids repeat. The pointer refers into rels_, so do not hold it across
// load, add or remove.
const Relationship* Relationships::by_id(std::string_view id) const {
    for (const Relationship& r : rels_) {
        if (r.id == id) return &r;
    }
    return nullptr;
}

const Relationship* Relationships::first_of_type(std::string_view last_segment) const {
    for (const Relationship& r : rels_) {
        if (type_is(r, last_segment)) return &r;
    }
    return nullptr;
}

void Relationships::ensure_document() {
    if (loaded_) return;
    doc_.reset();
    pugi::xml_node decl = doc_.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    decl.append_attribute("standalone") = "yes";
    pugi::xml_node root = doc_.append_child("Relationships");
    root.append_attribute("xmlns") = "http://schemas.openxmlformats.org/package/2006/relationships";
    loaded_ = true;
}

std::string Relationships::add(const std::string& type, const std::string& target) {
    ensure_document();
    // The id set is filled on the first add, not during load. Counting starts after the number of
    // entries: with rId2, rId3 and rId4 loaded, next_id_ is 4, rId4 is taken, and the new id is
    // rId5. Ids removed after this point stay in the set and are not handed out again.
    if (used_ids_.empty()) {
        for (const Relationship& r : rels_) used_ids_.insert(r.id);
        next_id_ = rels_.size() + 1;
    }
    std::string id = "rId" + std::to_string(next_id_++);
    while (used_ids_.count(id)) id = "rId" + std::to_string(next_id_++);
    used_ids_.insert(id);
    pugi::xml_node root = dom::root_element(doc_);
    pugi::xml_node node = root.append_child(dom::same_prefix(root, "Relationship").c_str());
    node.append_attribute("Id") = id.c_str();
    node.append_attribute("Type") = type.c_str();
    node.append_attribute("Target") = target.c_str();
    rels_.push_back({id, type, target, false});
    changed_ = true;
    return id;
}

// An unknown id is a no-op and leaves changed_ as it was.
void Relationships::remove(const std::string& id) {
    const auto it = std::find_if(rels_.begin(), rels_.end(), [&](const Relationship& r) { return r.id == id; });
    if (it == rels_.end()) return;
    rels_.erase(it);
    pugi::xml_node root = dom::root_element(doc_);
    for (pugi::xml_node n = root.first_child(); n; n = n.next_sibling()) {
        if (dom::local_name(n) == "Relationship" && id == n.attribute("Id").value()) {
            root.remove_child(n);
            // The loop must stop here, since n has just been removed from the tree and cannot be
            // used to reach its next sibling.
            break;
        }
    }
    changed_ = true;
}

std::string Relationships::serialize() const { return dom::serialize(doc_); }

}  // namespace norvelle::xlsx
