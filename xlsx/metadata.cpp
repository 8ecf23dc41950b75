/*
 * Holds the metadata part as a DOM and links cells to rich values through it. A cell's vm is the
 * 1-based position of a bk in valueMetadata; that block's rc names a type by 1-based t and a
 * future block by 0-based v, and the future block's rvb holds the rich value's index. create or
 * load must run first, since they set up the root and the element prefix used for new nodes. load
 * collects the vms that already lead to rich values, and value_metadata_for appends further chains
 * and adds their vms to the same set.
 */
#include "xlsx/metadata.h"

#include <vector>

#include "xlsx/namespaces.h"
#include "xlsx/xml_dom.h"

namespace norvelle::xlsx {

namespace {

// Names both the metadataType entry and the futureMetadata section that belongs to it, so the two
// must match.
constexpr const char* kRichValueType = "XLRICHVALUE";
constexpr const char* kRichValueBlockUri = "{3e2802c4-a4d2-4d8b-9148-e3be6c30e623}";

// The order of the root's children, by which insert_in_order places a section that is not there
// yet.
const std::initializer_list<std::string_view> kMetadataOrder = {
    "metadataTypes", "metadataStrings", "mdxMetadata", "futureMetadata", "cellMetadata", "valueMetadata", "extLst"};

// Compares local names, so it works whatever prefix the workbook uses. A null parent gives an
// empty list, so callers need not test for a missing section.
std::vector<pugi::xml_node> children(pugi::xml_node parent, std::string_view local) {
    std::vector<pugi::xml_node> out;
    for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling()) {
        if (n.type() == pugi::node_element && dom::local_name(n) == local) out.push_back(n);
    }
    return out;
}

// Recounts the children, so it has to run after the append.
void set_count(pugi::xml_node node, std::string_view child_local) {
    dom::set_attribute(node, "count", std::to_string(children(node, child_local).size()));
}

// There can be several futureMetadata sections, told apart by name; a null node means that none is
// for rich values.
pugi::xml_node future_block(pugi::xml_node root) {
    for (pugi::xml_node f : children(root, "futureMetadata")) {
        if (std::string_view(f.attribute("name").value()) == kRichValueType) return f;
    }
    return {};
}

}  // namespace

const char* const kMetadataContentType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheetMetadata+xml";
const char* const kMetadataRelationshipType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/sheetMetadata";

void MetadataPart::create(const std::string& part_name) {
    part_name_ = part_name;
    dom::start_document(doc_, "metadata", {{"xmlns", ns::kSpreadsheetMain}, {"xmlns:xlrd", ns::kRichData}});
    // The main namespace is the default one here, so new elements take no prefix.
    main_.clear();
    changed_ = true;
}

Status MetadataPart::load(std::string_view xml, const std::string& part_name) {
    part_name_ = part_name;
    if (Status s = dom::parse(doc_, xml, part_name); !s) return s;
    const pugi::xml_node root = dom::root_element(doc_);
    if (dom::local_name(root) != "metadata") return Error{"工作簿部件 " + part_name + " 不是单元格元数据"};
    const std::string_view pfx = dom::prefix(root);
    // With a root "x:metadata" this is "x:", and nodes added later match those already there.
    main_ = pfx.empty() ? std::string() : std::string(pfx) + ":";
    scan();
    return {};
}

void MetadataPart::scan() {
    const pugi::xml_node root = dom::root_element(doc_);
    std::vector<std::string> types;
    for (pugi::xml_node t : children(dom::child(root, "metadataTypes"), "metadataType"))
        types.emplace_back(t.attribute("name").value());
    // Blocks of other types are counted too, because the position is the number: if only the
    // second bk has the rich value type, the set gets 2, not 1.
    std::uint32_t vm = 0;
    for (pugi::xml_node bk : children(dom::child(root, "valueMetadata"), "bk")) {
        ++vm;
        const pugi::xml_node rc = dom::child(bk, "rc");
        const std::uint32_t t = rc.attribute("t").as_uint();
        // A missing t reads as 0, which the lower bound rejects before t - 1 is used as an index.
        if (t >= 1 && t <= types.size() && types[t - 1] == kRichValueType) rich_vms_.insert(vm);
    }
}

// Sets type_index to the type's 1-based position. A new type goes after the present ones, so the t
// values already in the part keep their meaning.
pugi::xml_node MetadataPart::ensure_rich_value_type(std::uint32_t& type_index) {
    pugi::xml_node root = dom::root_element(doc_);
    pugi::xml_node types = dom::child(root, "metadataTypes");
    if (!types) types = dom::insert_in_order(root, main_ + "metadataTypes", "metadataTypes", kMetadataOrder);
    std::uint32_t i = 0;
    for (pugi::xml_node t : children(types, "metadataType")) {
        ++i;
        if (std::string_view(t.attribute("name").value()) == kRichValueType) {
            type_index = i;
            return t;
        }
    }
    // The flags Excel writes for this type.
    pugi::xml_node t = types.append_child((main_ + "metadataType").c_str());
    t.append_attribute("name") = kRichValueType;
    t.append_attribute("minSupportedVersion") = "120000";
    for (const char* flag : {"copy", "pasteAll", "pasteValues", "merge", "splitFirst", "rowColShift", "clearFormats",
                             "clearComments", "assign", "coerce"})
        t.append_attribute(flag) = "1";
    set_count(types, "metadataType");
    type_index = i + 1;
    return t;
}

std::uint32_t MetadataPart::value_metadata_for(std::uint32_t rich_value_index) {
    // A rich value asked for again gets its earlier vm, with no new blocks.
    if (auto it = added_.find(rich_value_index); it != added_.end()) return it->second;
    changed_ = true;
    pugi::xml_node root = dom::root_element(doc_);
    std::uint32_t type_index = 0;
    ensure_rich_value_type(type_index);

    std::string xlrd;
    // An empty prefix will not do, since the name is built below as prefix, colon and "rvb". If
    // "xlrd" is bound to another namespace, "xlrd1", "xlrd2" and so on are tried.
    if (!dom::prefix_for_namespace(root, ns::kRichData, xlrd) || xlrd.empty()) {
        xlrd = "xlrd";
        for (int n = 1; !dom::namespace_of_prefix(root, xlrd).empty(); ++n) xlrd = "xlrd" + std::to_string(n);
        root.append_attribute(("xmlns:" + xlrd).c_str()) = ns::kRichData;
    }

    pugi::xml_node future = future_block(root);
    if (!future) {
        // A new section goes after the last of its kind, which keeps them together.
        const std::vector<pugi::xml_node> others = children(root, "futureMetadata");
        future = others.empty() ? dom::insert_in_order(root, main_ + "futureMetadata", "futureMetadata", kMetadataOrder)
                                : root.insert_child_after((main_ + "futureMetadata").c_str(), others.back());
        future.append_attribute("name") = kRichValueType;
    }
    // Counted before the append, so it is the new block's 0-based index, while vm below is counted
    // after its append and is 1-based. With one other type, one value block and no rich value
    // section, the new rc gets t = 2 and v = 0, and vm is 2.
    const std::size_t future_index = children(future, "bk").size();
    pugi::xml_node ext = future.append_child((main_ + "bk").c_str())
                             .append_child((main_ + "extLst").c_str())
                             .append_child((main_ + "ext").c_str());
    ext.append_attribute("uri") = kRichValueBlockUri;
    ext.append_child((xlrd + ":rvb").c_str()).append_attribute("i") = rich_value_index;
    set_count(future, "bk");

    pugi::xml_node values = dom::child(root, "valueMetadata");
    if (!values) values = dom::insert_in_order(root, main_ + "valueMetadata", "valueMetadata", kMetadataOrder);
    pugi::xml_node rc = values.append_child((main_ + "bk").c_str()).append_child((main_ + "rc").c_str());
    rc.append_attribute("t") = type_index;
    rc.append_attribute("v") = static_cast<unsigned long long>(future_index);
    set_count(values, "bk");

    const auto vm = static_cast<std::uint32_t>(children(values, "bk").size());
    // Keeps is_rich_value right for the new block without another scan.
    rich_vms_.insert(vm);
    added_.emplace(rich_value_index, vm);
    return vm;
}

std::string MetadataPart::serialize() const { return dom::serialize(doc_); }

}  // namespace norvelle::xlsx
