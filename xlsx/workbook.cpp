/*
 * Opens an xlsx package, keeps its workbook, sheets and related parts as editable models, and
 * writes the edited result to another file. Loading resolves the chain from package relationships
 * to workbook to sheets, with shared strings read before the worksheets that use them. Sheet and
 * Workbook are thin handles that check arguments and forward to SheetImpl and WorkbookImpl, where
 * the state lives. Drawings, rich values and WPS cell images are prepared when the first picture
 * needs them, and each new part is registered in the relationships and content types. Saving
 * collects the parts whose models changed and combines them with the opened package.
 */
#include "xlsx/workbook.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <system_error>

#include "common/log.h"
#include "common/platform.h"
#include "common/sha256.h"
#include "common/text.h"
#include "xlsx/cell_images.h"
#include "xlsx/content_types.h"
#include "xlsx/drawing.h"
#include "xlsx/media_store.h"
#include "xlsx/metadata.h"
#include "xlsx/number_formats.h"
#include "xlsx/package.h"
#include "xlsx/package_assembly.h"
#include "xlsx/picture_reader.h"
#include "xlsx/relationships.h"
#include "xlsx/rich_data.h"
#include "xlsx/shared_strings.h"
#include "xlsx/worksheet.h"
#include "xlsx/xml_dom.h"

namespace norvelle::xlsx {

namespace {

// The child order the workbook schema prescribes. activate_first_sheet() inserts a missing
// bookViews by it, because Excel may refuse a workbook whose children are out of sequence.
const std::initializer_list<std::string_view> kWorkbookOrder = {
    "fileVersion", "fileSharing", "workbookPr", "workbookProtection", "bookViews", "sheets", "functionGroups",
    "externalReferences", "definedNames", "calcPr", "oleSize", "customWorkbookViews", "pivotCaches", "smartTagPr",
    "smartTagTypes", "webPublishing", "fileRecoveryPr", "webPublishObjects", "extLst"};

// Turns %XX into the byte it encodes, so "a%20b" gives "a b". A percent sign without two hex
// digits after it is copied as it stands, for example in "50%" or "%zz".
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The bound makes both digits exist, and the hex test keeps std::stoi from throwing. The
        // casts matter because isxdigit is undefined for negative char values, which UTF-8 bytes
        // can be.
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            // Skips the two digits; the loop's own increment then steps past the percent sign.
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Chart sheets and other sheet kinds: a whole DOM, touched only for tabSelected.
struct ViewOnlyPart {
    pugi::xml_document doc;
    // Set once the DOM has parsed; activate_first_sheet() passes over a sheet that has neither
    // this nor a worksheet.
    bool loaded = false;
    // Decides whether the part is serialized again on save, so a sheet that was not touched is not
    // rewritten from its DOM.
    bool changed = false;

    // A sheet without sheetViews is left alone; none is created for it. The changed flag is raised
    // but never lowered here, so a second call that alters nothing does not lose the first one's
    // edit.
    void set_tab_selected(bool selected) {
        pugi::xml_node views = dom::child(dom::root_element(doc), "sheetViews");
        if (views && dom::set_tab_selected(views, selected)) changed = true;
    }
};

}  // namespace

// The state behind one Sheet handle. Either `worksheet` is set, or `view_only` is loaded, or
// neither when the workbook names no part for the sheet; code that needs cells must test
// `worksheet` first.
class SheetImpl {
public:
    // Back pointer to the owner, which holds this object in `impls` and so outlives it.
    WorkbookImpl* workbook = nullptr;
    std::string title;
    SheetKind kind = SheetKind::Other;
    // True for both "hidden" and "veryHidden".
    bool hidden = false;
    std::string part_name;  // empty when the workbook names no part for the sheet
    // Null for chart sheets, other kinds and sheets without a part.
    std::unique_ptr<WorksheetPart> worksheet;
    ViewOnlyPart view_only;
    Relationships rels;
    // Not owned: points into WorkbookImpl::drawings, and may be shared with another sheet that
    // names the same part. Null until drawing_for() has run for this sheet.
    DrawingPart* drawing = nullptr;
};

// Owns everything loaded from one workbook. Its address must not change after construction, since
// the media store's callback and each SheetImpl keep a pointer to it; Workbook therefore holds it
// through a unique_ptr and moves only that.
class WorkbookImpl {
public:
    std::string path;
    bool from_memory = false;  // `path` only names the bytes
    // The package as it was opened. Edits live in the models below and reach the output through
    // PackageChanges, so reading a part here does not show them.
    PackageReader package;
    ContentTypes content_types;
    bool strict = false;
    std::string workbook_part;
    pugi::xml_document workbook_doc;
    // Raised when workbook_doc is edited; otherwise the workbook part is not serialized on save.
    bool workbook_changed = false;
    Relationships workbook_rels;
    SharedStrings strings;
    std::string shared_strings_part;  // empty when none
    // Filled in the order of the workbook's sheet elements, with an entry even for a sheet that
    // has no part, so an index here is also the index in `sheets` and WorkbookPicture::sheet.
    std::vector<std::unique_ptr<SheetImpl>> impls;
    std::vector<Sheet> sheets;
    MediaStore media;
    // One model per part, however many sheets refer to it; two models of the same part would
    // overwrite each other on save.
    std::map<std::string, std::unique_ptr<DrawingPart>> drawings;  // by part name
    std::vector<std::string> new_parts;                            // in creation order
    std::unique_ptr<MetadataPart> metadata;                        // loaded with the workbook when it has one
    // Tells the two reasons for a null `metadata` apart: empty means the workbook has none and one
    // may be created, non-empty means it has one that could not be read.
    std::string metadata_error;                                    // ... or why it could not be read
    // Stays null until ensure_rich_data() has succeeded as a whole, so non-null also means that
    // `metadata` exists.
    std::unique_ptr<RichData> rich_data;                           // on the first Excel cell picture
    std::unique_ptr<CellImagesPart> cell_images;                   // on the first WPS cell picture
    // Names handed out to new parts. The package does not contain them yet, so without this list
    // two new parts could get the same name.
    std::vector<std::string> reserved_names;                       // lower case
    // Mutable because the const is_date_style() fills it.
    mutable std::optional<NumberFormats> number_formats;           // read on first use

    explicit WorkbookImpl(PackageReader reader) : package(std::move(reader)) {
        // Lets the media store ask whether a name is free, counting both package entries and the
        // names reserved for new parts.
        media.set_taken([this](const std::string& name) { return is_taken(name); });
    }

    static Sheet make_sheet(SheetImpl* impl) { return Sheet(impl); }

    bool is_taken(const std::string& name) const {
        if (package.contains(name)) return true;
        // Part names that differ only in ASCII case are equivalent in a package, hence the
        // lower-case comparison.
        const std::string lower = lower_ascii(name);
        return std::find(reserved_names.begin(), reserved_names.end(), lower) != reserved_names.end();
    }

    // Tries the name as written first, so an entry whose stored name really contains "%20" wins.
    // Only then is it decoded: a target "xl/my%20sheet.xml" also finds the entry "xl/my
    // sheet.xml".
    std::optional<std::size_t> find_part(const std::string& name) const {
        if (auto i = package.find(name)) return i;
        return package.find(percent_decode(name));
    }

    // Gives the bytes stored in the opened package, not the pending state of a model that was
    // built from them.
    Expected<std::string> read_part(const std::string& name) const {
        const auto index = find_part(name);
        if (!index) return Error{"工作簿缺少部件 " + name + ": " + path};
        return package.read(*index);
    }

    // The relationships of a part; empty when it has none.
    Status load_rels(const std::string& part, Relationships& rels) const {
        // A part without relationships is normal, so a missing .rels yields an empty set and not
        // an error. Callers that require the file, as load() does for the package's own, must test
        // for it themselves.
        const std::string rels_part = rels_part_for(part);
        if (!find_part(rels_part)) return rels.load({}, rels_part);
        auto bytes = read_part(rels_part);
        if (!bytes) return bytes.error();
        return rels.load(*bytes, rels_part);
    }

    // The lower-case name of the entry a part name finds, or of the name itself.
    std::string canonical_part_name(const std::string& name) const {
        // Going through the entry makes an encoded and a plain spelling of one part compare equal;
        // a name that finds no entry is merely lowered.
        const auto index = find_part(name);
        return index ? lower_ascii(package.entries()[*index].name) : lower_ascii(name);
    }

    // The workbook, its sheets and shared strings, the content types and relationship parts.
    bool is_structural_part(const std::string& name) const {
        // Guards parts that another model or the package itself depends on: drawing_for() and
        // related_part() refuse such a part, because saving their model would replace its content.
        const std::string lower = canonical_part_name(name);
        if (lower == canonical_part_name(workbook_part) || lower == lower_ascii(ContentTypes::kPartName) ||
            text::ends_with(lower, ".rels") || (!shared_strings_part.empty() && lower == canonical_part_name(shared_strings_part)))
            return true;
        // Sheet part names were taken from the package entries in load_sheet(), so lowering them
        // is enough for the comparison.
        return std::any_of(impls.begin(), impls.end(),
                           [&](const auto& s) { return !s->part_name.empty() && lower_ascii(s->part_name) == lower; });
    }

    // Whether a damaged workbook uses the part for more than this relationship
    // (as a sheet, the workbook, a relationship part, or through another relationship).
    bool part_in_other_use(const std::string& part, const Relationship& by) const {
        // Both sides of each comparison below go through the same lookup, so two relationships
        // that spell one target differently still count as the same part.
        const auto canonical = [&](const std::string& name) { return canonical_part_name(name); };
        const std::string name = canonical(part);
        if (is_structural_part(part)) return true;
        for (const Relationship& r : workbook_rels.all()) {
            // `by` is recognised by its address, so it has to be the element inside workbook_rels
            // and not a copy; a copy would make the relationship count as another use of its own
            // part.
            if (&r != &by && !r.external && canonical(resolve_target(workbook_part, r.target)) == name) return true;
        }
        for (const auto& s : impls) {
            if (!s->part_name.empty() && lower_ascii(s->part_name) == name) return true;
            // Targets are resolved against the sheet's part, since a relative target is relative
            // to the part that owns the relationship.
            for (const Relationship& r : s->rels.all()) {
                if (!r.external && canonical(resolve_target(s->part_name, r.target)) == name) return true;
            }
        }
        return false;
    }

    Status load();
    Status load_sheet(SheetImpl& sheet, const Relationship& rel);
    Expected<DrawingPart*> drawing_for(SheetImpl& sheet);
    Status add_picture(SheetImpl& sheet, CellPos at, Expected<std::size_t> media_index, const PictureSpec& spec);
    Status add_cell_picture(SheetImpl& sheet, CellPos at, Expected<std::size_t> media_index, const PictureSpec& spec,
                            CellPictureForm form);
    Status load_metadata();
    Status ensure_rich_data();
    Status ensure_cell_images();
    // The part a workbook relationship of this type names, if the package has it.
    Expected<std::optional<std::string>> related_part(std::string_view type_last_segment, const std::string& what);
    // `wanted`, or a numbered variant of it that no part uses; reserved.
    std::string new_part_name(const std::string& wanted);
    void add_workbook_part(const std::string& part, const char* relationship_type, const char* content_type);
    void activate_first_sheet();
    Status save(const std::string& utf8_path);
    Expected<std::vector<WorkbookPicture>> pictures() const;
    Status move_picture(const WorkbookPicture& picture, PictureForm to, const PictureSpec& spec);
    bool is_date_style(std::uint32_t style) const;
    // Removes the calculation chain when a formula went and nothing else uses the
    // part; its lower-case name then, else empty.
    std::string drop_stale_calc_chain();
    // Every part that changed, serialized; the content types come last.
    void collect_changed_parts(PackageChanges& changes);
    // The part's relationships when they changed, with their content type.
    void put_relationships(PackageChanges& changes, const std::string& part, const Relationships& rels);
};

// Works from the outside in: content types, package relationships, workbook part, its
// relationships, then shared strings, metadata and sheets. Each step uses names found by the one
// before, and the early failures have their own messages because a user may well pick a file that
// is no workbook.
Status WorkbookImpl::load() {
    auto types = read_part(ContentTypes::kPartName);
    if (!types) return Error{"文件不是 xlsx 工作簿(压缩包中没有 [Content_Types].xml): " + path};
    if (Status s = content_types.load(*types); !s) return s;

    Relationships package_rels;
    // Tested separately because load_rels() takes a missing file for an empty set, which would end
    // in the less exact message about the workbook part below.
    if (!find_part("_rels/.rels")) return Error{"文件不是 xlsx 工作簿(压缩包中没有 _rels/.rels): " + path};
    if (Status s = load_rels("", package_rels); !s) return s;
    const Relationship* office = package_rels.first_of_type("officeDocument");
    if (!office) return Error{"文件不是 xlsx 工作簿(找不到工作簿部件): " + path};
    workbook_part = resolve_target("", office->target);
    if (!find_part(workbook_part)) return Error{"文件不是 xlsx 工作簿(缺少工作簿部件 " + workbook_part + "): " + path};
    // An .xlsb package has the same outer structure but a binary workbook part, so it is told
    // apart here, before the XML parser would fail on it with an unhelpful error.
    if (text::ends_with(lower_ascii(workbook_part), ".bin"))
        return Error{"文件是 Excel 二进制工作簿(.xlsb)，不支持；请在 Excel 中另存为 .xlsx 后再试: " + path};
    auto workbook_bytes = read_part(workbook_part);
    if (!workbook_bytes) return workbook_bytes.error();
    if (Status s = dom::parse(workbook_doc, *workbook_bytes, workbook_part); !s) return s;
    const pugi::xml_node root = dom::root_element(workbook_doc);
    if (dom::local_name(root) != "workbook") return Error{"文件不是 Excel 工作簿(" + workbook_part + " 不是工作簿): " + path};
    // Strict files use other namespace names; they are read like transitional ones.
    strict = text::starts_with(dom::namespace_of_prefix(root, dom::prefix(root)), "http://purl.oclc.org/");
    if (Status s = load_rels(workbook_part, workbook_rels); !s) return s;

    // A relationship to a table that is absent is tolerated and leaves shared_strings_part empty.
    // A table that exists but cannot be read stops the load, since cells refer to it by index.
    if (const Relationship* sst = workbook_rels.first_of_type("sharedStrings")) {
        const std::string part = resolve_target(workbook_part, sst->target);
        if (find_part(part)) {
            shared_strings_part = part;
            auto bytes = read_part(part);
            if (!bytes) return bytes.error();
            if (Status s = strings.load(*bytes, part); !s) return s;
        }
    }

    if (Status s = load_metadata(); !s) {
        // Only cell pictures of the Excel kind need it: the rest of the workbook is still usable.
        metadata_error = s.error().message;
        log::warning("单元格元数据无法读取: " + metadata_error);
    }

    const pugi::xml_node sheets_node = dom::child(root, "sheets");
    // Walks the siblings by hand and compares local names, so a namespace prefix on the elements
    // makes no difference, and text or comments between them are skipped.
    for (pugi::xml_node n = sheets_node.first_child(); n; n = n.next_sibling()) {
        if (n.type() != pugi::node_element || dom::local_name(n) != "sheet") continue;
        auto sheet = std::make_unique<SheetImpl>();
        sheet->workbook = this;
        sheet->title = n.attribute("name").value();
        const std::string_view state = n.attribute("state").value();
        sheet->hidden = state == "hidden" || state == "veryHidden";
        const pugi::xml_attribute id = dom::relationship_attribute(n, "id");
        // No id and an id that no relationship has are treated alike: the sheet stays in the list
        // with its title but without a worksheet. A relationship whose part is absent is different
        // and fails in load_sheet().
        const Relationship* rel = id ? workbook_rels.by_id(id.value()) : nullptr;
        if (!rel) {
            log::warning("工作表 " + sheet->title + " 没有对应的部件，按空表处理");
        } else if (Status s = load_sheet(*sheet, *rel); !s) {
            return s;
        }
        impls.push_back(std::move(sheet));
    }
    // Handles are made once every sheet has loaded. They point at heap objects, which stay put
    // while the vector of owners grows.
    for (const auto& impl : impls) sheets.push_back(make_sheet(impl.get()));
    return {};
}

// Settles the sheet's kind from the relationship type, not from the part's name or content, then
// loads the matching model.
Status WorkbookImpl::load_sheet(SheetImpl& sheet, const Relationship& rel) {
    if (type_is(rel, "worksheet")) sheet.kind = SheetKind::Worksheet;
    else if (type_is(rel, "chartsheet")) sheet.kind = SheetKind::Chartsheet;
    else sheet.kind = SheetKind::Other;
    const std::string part = resolve_target(workbook_part, rel.target);
    const auto index = find_part(part);
    if (!index) return Error{"工作簿已损坏: 缺少工作表 " + sheet.title + " 的部件 " + part + ": " + path};
    // Keeps the entry's own spelling, not the one in the relationship; save() puts the changed
    // sheet under this name.
    sheet.part_name = package.entries()[*index].name;
    auto bytes = package.read(*index);
    if (!bytes) return bytes.error();
    // Has to come before the worksheet is loaded, which is given a pointer to these relationships.
    if (Status s = load_rels(sheet.part_name, sheet.rels); !s) return s;
    if (sheet.kind == SheetKind::Worksheet) {
        sheet.worksheet = std::make_unique<WorksheetPart>();
        return sheet.worksheet->load(std::move(*bytes), sheet.part_name, &strings, &sheet.rels);
    }
    if (Status s = dom::parse(sheet.view_only.doc, *bytes, sheet.part_name); !s) return s;
    sheet.view_only.loaded = true;
    return {};
}

// Returns the drawing that holds the sheet's floating pictures: the cached one, else the one the
// worksheet refers to, else a new empty one. The caller does not own the result. Only worksheets
// may be passed, as `worksheet` is used without a test.
Expected<DrawingPart*> WorkbookImpl::drawing_for(SheetImpl& sheet) {
    if (sheet.drawing) return sheet.drawing;
    const std::string rid = sheet.worksheet->drawing_relationship_id();
    if (!rid.empty()) {
        const Relationship* rel = sheet.rels.by_id(rid);
        // An id without a relationship and a relationship without a part both end as a missing
        // index. This is an error and not a reason to create a drawing, because the worksheet
        // already refers to one.
        const auto index = rel ? find_part(resolve_target(sheet.part_name, rel->target)) : std::nullopt;
        if (!index) return Error{"工作表 " + sheet.title + " 的绘图部件缺失，无法添加图片"};
        const std::string part = package.entries()[*index].name;
        // A damaged workbook may name a sheet or the workbook as the drawing: both would be overwritten.
        if (is_structural_part(part)) return Error{"工作表 " + sheet.title + " 的绘图部件无效，无法添加图片"};
        // Another sheet may have loaded this part already; its model is reused, so the edits of
        // both sheets end up in one document.
        auto found = drawings.find(part);
        if (found == drawings.end()) {
            auto bytes = package.read(*index);
            if (!bytes) return bytes.error();
            std::string rels_bytes;
            if (const auto rels_index = find_part(rels_part_for(part))) {
                auto r = package.read(*rels_index);
                if (!r) return r.error();
                rels_bytes = std::move(*r);
            }
            // Only a drawing that loaded is kept: save() writes every one it holds.
            auto drawing = std::make_unique<DrawingPart>();
            if (Status s = drawing->load(*bytes, part, rels_bytes, strict); !s) return s.error();
            found = drawings.emplace(part, std::move(drawing)).first;
        }
        sheet.drawing = found->second.get();
        return sheet.drawing;
    }
    std::string part;
    // Takes the lowest free number: with drawing1.xml and drawing2.xml in the package, the new
    // part is drawing3.xml.
    for (int n = 1;; ++n) {
        part = "xl/drawings/drawing" + std::to_string(n) + ".xml";
        if (!is_taken(part)) break;
    }
    reserved_names.push_back(lower_ascii(part));
    auto drawing = std::make_unique<DrawingPart>();
    drawing->create(part, strict);
    // The relationship comes first because the worksheet's drawing element needs the id it
    // returns. Relationship, element, content type and new_parts entry belong together; without
    // one of them the drawing would not be found or not be accepted.
    const std::string id = sheet.rels.add(drawing_relationship_type(strict), relative_target(sheet.part_name, part));
    sheet.worksheet->add_drawing_reference(id);
    content_types.add_override("/" + part, kDrawingContentType);
    new_parts.push_back(part);
    // The raw pointer stays valid after the move in the next line, since moving a unique_ptr does
    // not move the object.
    sheet.drawing = drawing.get();
    drawings[part] = std::move(drawing);
    return sheet.drawing;
}

// Takes the media store's result unopened, so that a picture that could not be added is reported
// here and the public methods need no check of their own. The drawing is obtained before anything
// is anchored.
Status WorkbookImpl::add_picture(SheetImpl& sheet, CellPos at, Expected<std::size_t> media_index,
                                 const PictureSpec& spec) {
    if (!media_index) return media_index.error();
    auto drawing = drawing_for(sheet);
    if (!drawing) return drawing.error();
    const MediaItem& item = media.item(*media_index);
    (*drawing)->add_picture(at, spec, item.part_name);
    // Done after the anchor is in place, so a failed drawing leaves no content type behind.
    content_types.ensure(item.part_name, item.content_type);
    return {};
}

// Has three outcomes: an error when the part is one that must not be overwritten, an empty
// optional when there is none, else the entry's name. Callers test `part` for the error, then
// `*part` for presence, and read the name as `**part`.
Expected<std::optional<std::string>> WorkbookImpl::related_part(std::string_view type_last_segment,
                                                                const std::string& what) {
    const Relationship* rel = workbook_rels.first_of_type(type_last_segment);
    // An external target is not a part of this package and counts as none, as does a relationship
    // whose target is missing; the caller may then create the part.
    if (!rel || rel->external) return std::optional<std::string>{};
    const auto index = find_part(resolve_target(workbook_part, rel->target));
    if (!index) return std::optional<std::string>{};
    const std::string part = package.entries()[*index].name;
    // A damaged workbook may name a sheet or the workbook here: both would be overwritten.
    if (is_structural_part(part)) return Error{"工作簿的" + what + "部件无效: " + part};
    return std::optional<std::string>{part};
}

// Numbering starts at 2, because the plain name counts as the first: if xl/metadata.xml is taken,
// xl/metadata2.xml is tried, then xl/metadata3.xml. `wanted` must contain a dot, as the number
// goes in front of the extension.
std::string WorkbookImpl::new_part_name(const std::string& wanted) {
    std::string part = wanted;
    const std::size_t dot = wanted.rfind('.');
    for (int n = 2; is_taken(part); ++n) part = wanted.substr(0, dot) + std::to_string(n) + wanted.substr(dot);
    reserved_names.push_back(lower_ascii(part));
    return part;
}

// Makes a new part reachable: a relationship from the workbook, a content type override and a
// place in new_parts. The part's content is not written here; its model supplies that on save.
void WorkbookImpl::add_workbook_part(const std::string& part, const char* relationship_type,
                                     const char* content_type) {
    workbook_rels.add(relationship_type, relative_target(workbook_part, part));
    content_types.add_override("/" + part, content_type);
    new_parts.push_back(part);
}

// A workbook without metadata succeeds and leaves `metadata` null. The model is kept only once it
// has loaded, so a failure leaves no half-read part that a later save could write.
Status WorkbookImpl::load_metadata() {
    auto part = related_part("sheetMetadata", "单元格元数据");
    if (!part) return part.error();
    if (!*part) return {};
    auto bytes = read_part(**part);
    if (!bytes) return bytes.error();
    auto loaded = std::make_unique<MetadataPart>();
    if (Status s = loaded->load(*bytes, **part); !s) return s;
    metadata = std::move(loaded);
    return {};
}

// Runs once, on the first Excel cell picture. The four parts are located and loaded into a local
// object, and `rich_data` is set as the last step, so after a failure the next call starts again
// and does not find a partial result.
Status WorkbookImpl::ensure_rich_data() {
    if (rich_data) return {};
    // With unreadable metadata `metadata` is null too, and the code below would take that for a
    // workbook without any and create a second part.
    if (!metadata_error.empty()) return Error{"单元格元数据无法读取，不能嵌入单元格图片: " + metadata_error};
    auto rich = std::make_unique<RichData>();
    // Found through the workbook's relationships, or made under Excel's names, in Excel's order.
    std::vector<std::pair<std::string, const RichDataKind*>> created;
    const auto locate = [&](const RichDataKind& kind, std::string& name, std::string& bytes) -> Status {
        const std::string type(kind.relationship_type);
        // Passes what follows the last slash of the relationship type, the form related_part()
        // expects. The local string keeps the characters alive that the view points to.
        auto part = related_part(std::string_view(type).substr(type.rfind('/') + 1), "富值");
        if (!part) return part.error();
        if (*part) {
            name = **part;
            auto read = read_part(name);
            if (!read) return read.error();
            bytes = std::move(*read);
        } else {
            name = new_part_name(kind.default_part);
            // Only noted for now; the parts are registered after all four have loaded, so a
            // damaged one does not leave relationships to parts that were never built.
            created.emplace_back(name, &kind);
        }
        return {};
    };
    std::string rel_name, rel_bytes, value_name, value_bytes, structure_name, structure_bytes, types_name, types_bytes;
    if (Status s = locate(kRichValueRelKind, rel_name, rel_bytes); !s) return s;
    if (Status s = locate(kRichValueKind, value_name, value_bytes); !s) return s;
    if (Status s = locate(kRichValueStructureKind, structure_name, structure_bytes); !s) return s;
    if (Status s = locate(kRichValueTypesKind, types_name, types_bytes); !s) return s;
    std::string rel_rels;
    // A part that was just named has no bytes and therefore no relationship part to look for.
    if (!rel_bytes.empty()) {
        if (find_part(rels_part_for(rel_name))) {
            auto r = read_part(rels_part_for(rel_name));
            if (!r) return r.error();
            rel_rels = std::move(*r);
        }
    }
    if (Status s = rich->load_relations(rel_name, rel_bytes, rel_rels); !s) return s;
    if (Status s = rich->load_values(value_name, value_bytes); !s) return s;
    if (Status s = rich->load_structures(structure_name, structure_bytes); !s) return s;
    if (Status s = rich->load_types(types_name, types_bytes); !s) return s;

    // Excel reaches a rich value from a cell through the value metadata, so the two have to exist
    // together.
    if (!metadata) {
        metadata = std::make_unique<MetadataPart>();
        const std::string part = new_part_name("xl/metadata.xml");
        metadata->create(part);
        add_workbook_part(part, kMetadataRelationshipType, kMetadataContentType);
    }
    // Follows the order of the locate() calls: relations, values, structures, types, as far as
    // each was missing.
    for (const auto& [name, kind] : created) add_workbook_part(name, kind->relationship_type, kind->content_type);
    rich_data = std::move(rich);
    return {};
}

// The WPS counterpart of ensure_rich_data(): a single part with its own relationships, needing no
// metadata. Here too the member is set last, so an existing part that fails to load is reported
// again on the next call.
Status WorkbookImpl::ensure_cell_images() {
    if (cell_images) return {};
    auto part = related_part("cellImage", "单元格图片");
    if (!part) return part.error();
    auto images = std::make_unique<CellImagesPart>();
    if (*part) {
        auto bytes = read_part(**part);
        if (!bytes) return bytes.error();
        std::string rels_bytes;
        if (find_part(rels_part_for(**part))) {
            auto r = read_part(rels_part_for(**part));
            if (!r) return r.error();
            rels_bytes = std::move(*r);
        }
        if (Status s = images->load(*bytes, **part, rels_bytes); !s) return s;
    } else {
        const std::string name = new_part_name(kCellImagesPart);
        images->create(name);
        add_workbook_part(name, kCellImagesRelationshipType, kCellImagesContentType);
    }
    cell_images = std::move(images);
    return {};
}

// The Excel form links cell to value metadata to rich value to media, the WPS form puts a formula
// naming the picture into the cell. In both, the supporting parts are made ready before the cell
// is touched, so a failure leaves its content alone.
Status WorkbookImpl::add_cell_picture(SheetImpl& sheet, CellPos at, Expected<std::size_t> media_index,
                                      const PictureSpec& spec, CellPictureForm form) {
    if (!media_index) return media_index.error();
    const MediaItem& item = media.item(*media_index);
    if (form == CellPictureForm::Excel) {
        if (Status s = ensure_rich_data(); !s) return s;
        // The result is an index into the rich values, which a cell cannot carry directly;
        // value_metadata_for() turns it into the metadata number that goes on the cell.
        const std::uint32_t value = rich_data->local_image(item.part_name, spec.descr);
        sheet.worksheet->set_cell_rich_value(at.row, at.col, metadata->value_metadata_for(value));
    } else {
        if (Status s = ensure_cell_images(); !s) return s;
        const std::string name = cell_images->picture_for(item.part_name, item.sha256, spec);
        sheet.worksheet->set_cell_formula(at.row, at.col, dispimg_formula(name));
    }
    content_types.ensure(item.part_name, item.content_type);
    return {};
}

// Hands the reader callbacks and pointers in place of copies; they refer to this object and are
// used only during the call.
Expected<std::vector<WorkbookPicture>> WorkbookImpl::pictures() const {
    PictureSources sources;
    // Answers with the name as the package stores it, so differently written targets of one part
    // come out the same.
    sources.find = [this](const std::string& name) -> std::optional<std::string> {
        const auto index = find_part(name);
        if (!index) return std::nullopt;
        return package.entries()[*index].name;
    };
    sources.read = [this](const std::string& name) { return read_part(name); };
    sources.workbook_part = workbook_part;
    sources.workbook_rels = &workbook_rels;
    sources.strings = &strings;
    // Sheets without a worksheet are passed as well, with a null pointer, to keep the positions
    // equal to those in `impls`; move_picture() uses the reported sheet number as an index there.
    for (const auto& s : impls) sources.sheets.push_back({s->part_name, &s->rels, s->worksheet.get()});
    return read_pictures(sources);
}

// Changes how an existing picture is attached, reusing the media part it already has. It works in
// three phases: refuse what cannot be moved, prepare the target, then remove the old form and
// write the new one. `p` should come from pictures() of this same workbook.
Status WorkbookImpl::move_picture(const WorkbookPicture& p, PictureForm to, const PictureSpec& spec) {
    if (p.sheet >= impls.size()) return Error{"图片所在的工作表不存在"};
    SheetImpl& sheet = *impls[p.sheet];
    if (!sheet.worksheet || p.no_cell != NoCell::None || !within_sheet(p.cell.row, p.cell.col))
        return Error{"图片不属于任何单元格"};
    if (p.media_part.empty()) return Error{p.problem.empty() ? "图片部件缺失" : p.problem};
    if (p.in_group) return Error{"图片在组合中"};
    // A floating picture is moved onto an anchor of the other kind (sized with its cell or not) too.
    const bool reanchored = to == PictureForm::Floating && p.form == PictureForm::Floating &&
                            spec.sized_with_cell != p.sized_with_cell;
    // Already in the requested form, which counts as success and changes nothing.
    if (p.form == to && !reanchored) return {};
    // The target is made ready first: a failure there leaves the picture where it was.
    DrawingPart* drawing = nullptr;
    // Needed for either direction: as the place to put the picture, or as the place to take it
    // from. When a cell picture becomes floating, this may create the sheet's first drawing.
    if (to == PictureForm::Floating || p.form == PictureForm::Floating) {
        auto found = drawing_for(sheet);
        if (!found) return found.error();
        drawing = *found;
    }
    if (to == PictureForm::ExcelCell) {
        if (Status s = ensure_rich_data(); !s) return s;
    } else if (to == PictureForm::WpsCell) {
        if (Status s = ensure_cell_images(); !s) return s;
    }
    if (p.form == PictureForm::Floating) {
        // The names are compared first, so no anchor is removed from a drawing other than the one
        // the index was counted in. If the anchor is not found, the move stops before the cell is
        // changed.
        if (lower_ascii(drawing->part_name()) != lower_ascii(p.drawing_part) || !drawing->remove_anchor(p.anchor_index))
            return Error{"图片的锚点找不到: " + p.drawing_part};
    }
    const CellPos at = p.cell;
    switch (to) {
    case PictureForm::Floating:
        // Only a picture that sat in the cell is cleared from it. When a floating picture is
        // merely anchored anew, the cell below may hold ordinary data, which must stay.
        if (p.form != PictureForm::Floating) sheet.worksheet->clear_cell_value(at.row, at.col);
        drawing->add_picture(at, spec, p.media_part);
        break;
    case PictureForm::ExcelCell:
        // The innermost call runs first: media part and text give the rich value, that gives the
        // metadata number, and the cell receives it in place of what it held.
        sheet.worksheet->set_cell_rich_value(at.row, at.col,
                                             metadata->value_metadata_for(rich_data->local_image(p.media_part, spec.descr)));
        break;
    case PictureForm::WpsCell:
        // The part's name stands in for its hash: WPS names only need to be unique and repeatable.
        sheet.worksheet->set_cell_formula(
            at.row, at.col, dispimg_formula(cell_images->picture_for(p.media_part, sha256_hex(p.media_part), spec)));
        break;
    }
    // The media part comes from the workbook and normally has its content type already. Only when
    // none is found is the format worked out from the bytes; if they cannot be read or recognised,
    // nothing is added.
    if (content_types.content_type_of("/" + p.media_part).empty()) {
        if (auto bytes = read_part(p.media_part)) {
            if (const auto format = sniff_image_format(*bytes)) content_types.ensure(p.media_part, format->content_type);
        }
    }
    return {};
}

// Loads the styles on the first question and keeps them for later ones.
bool WorkbookImpl::is_date_style(std::uint32_t style) const {
    if (!number_formats) {
        // Filled before the part is read, so a missing or damaged styles part is tried and logged
        // once, not for each cell; the answers then come from the object as it stands.
        number_formats.emplace();
        const Relationship* rel = workbook_rels.first_of_type("styles");
        if (rel && !rel->external) {
            const std::string part = resolve_target(workbook_part, rel->target);
            if (auto bytes = read_part(part)) {
                if (Status s = number_formats->load(*bytes, part); !s) log::warning(s.error().message);
            }
        }
    }
    return number_formats->is_date_style(style);
}

// Makes the first visible sheet the active one in three places that have to agree: the workbook
// views' activeTab and firstSheet, and each sheet's own tabSelected.
void WorkbookImpl::activate_first_sheet() {
    if (impls.empty()) return;
    // A hidden sheet cannot be the active one: take the first visible sheet.
    std::size_t active = 0;
    for (std::size_t i = 0; i < impls.size(); ++i) {
        if (!impls[i]->hidden) {
            active = i;
            break;
        }
    }
    pugi::xml_node root = dom::root_element(workbook_doc);
    pugi::xml_node views = dom::child(root, "bookViews");
    if (!views) {
        // A workbookView is needed inside as well, since the loop below sets its attributes on
        // existing views. The prefix of the root is reused so that both elements land in its
        // namespace.
        views = dom::insert_in_order(root, dom::same_prefix(root, "bookViews"), "bookViews", kWorkbookOrder);
        views.append_child(dom::same_prefix(root, "workbookView").c_str());
        workbook_changed = true;
    }
    for (pugi::xml_node v = views.first_child(); v; v = v.next_sibling()) {
        if (v.type() != pugi::node_element || dom::local_name(v) != "workbookView") continue;
        // A missing activeTab reads as 0, its default, so nothing is written when the first sheet
        // is already active.
        if (v.attribute("activeTab").as_uint(0) != active) {
            dom::set_attribute(v, "activeTab", std::to_string(active));
            workbook_changed = true;
        }
        // firstSheet is the leftmost tab shown in the tab bar. With active = 1 and firstSheet = 3
        // the active tab would be scrolled out of sight, so firstSheet becomes 1; a value of 0 or
        // 1 is kept.
        if (v.attribute("firstSheet").as_uint(0) > active) {
            dom::set_attribute(v, "firstSheet", std::to_string(active));
            workbook_changed = true;
        }
    }
    for (std::size_t i = 0; i < impls.size(); ++i) {
        SheetImpl& s = *impls[i];
        // The other sheets must lose the mark, not just the active one gain it: Excel treats
        // several selected tabs as a group, and typing into one then changes them all.
        if (s.worksheet) s.worksheet->set_tab_selected(i == active);
        else if (s.view_only.loaded) s.view_only.set_tab_selected(i == active);
    }
}

// Writes the opened package plus the changes to a new file.
Status WorkbookImpl::save(const std::string& utf8_path) {
    std::error_code ec;
    const auto target = platform::to_path(utf8_path);
    // The package is still read from its source while the output is written, so the two must not
    // be the same file. std::filesystem::equivalent also recognises another spelling or a link.
    // For a workbook from memory `path` is just a display name and is not compared.
    if (!from_memory && std::filesystem::exists(target, ec) &&
        std::filesystem::equivalent(target, platform::to_path(path), ec))
        return Error{"不能覆盖输入的工作簿: " + utf8_path};
    PackageChanges changes;
    // Must run before the changes are collected, because it edits the workbook relationships and
    // content types that collect_changed_parts() serializes.
    changes.dropped = drop_stale_calc_chain();
    collect_changed_parts(changes);
    std::vector<OutputEntry> entries = assemble_package(package, std::move(changes), new_parts, media.items());
    return save_package(utf8_path, package, entries);
}

// Returns an empty string when nothing is to be dropped: no formula was removed, there is no
// chain, or its part is also used in another way.
std::string WorkbookImpl::drop_stale_calc_chain() {
    // A cell whose formula we replaced would leave the calculation chain naming a
    // formula that is gone, which Excel repairs; without the chain it rebuilds one.
    const bool formula_removed = std::any_of(impls.begin(), impls.end(), [](const auto& s) {
        return s->worksheet && s->worksheet->removed_formula();
    });
    if (!formula_removed) return {};
    const Relationship* chain = workbook_rels.first_of_type("calcChain");
    const std::string part = chain ? resolve_target(workbook_part, chain->target) : std::string();
    // Removal goes by id: a chain whose id an earlier relationship repeats stays too.
    if (!chain || workbook_rels.by_id(chain->id) != chain || part_in_other_use(part, *chain)) return {};
    content_types.remove_override("/" + part);
    // Passes a copy of the id, since `chain` points into the very set the element is removed from;
    // `chain` must not be used afterwards. The part's name was worked out before for the same
    // reason.
    workbook_rels.remove(std::string(chain->id));
    return lower_ascii(part);
}

// Does nothing for an unchanged set, so callers may pass each part's relationships without
// testing. It can add a content type, which is why the content types have to be serialized after
// the last call.
void WorkbookImpl::put_relationships(PackageChanges& changes, const std::string& part, const Relationships& rels) {
    if (!rels.changed()) return;
    content_types.ensure(rels_part_for(part), "application/vnd.openxmlformats-package.relationships+xml");
    changes.put(rels_part_for(part), rels.serialize());
}

// Asks each model whether it changed and serializes only those that did.
void WorkbookImpl::collect_changed_parts(PackageChanges& changes) {
    for (const auto& s : impls) {
        if (s->worksheet && s->worksheet->changed()) changes.put(s->part_name, s->worksheet->serialize());
        if (s->view_only.changed) changes.put(s->part_name, dom::serialize(s->view_only.doc));
        put_relationships(changes, s->part_name, s->rels);
    }
    for (const auto& [name, drawing] : drawings) {
        // A drawing that was loaded just to be looked up for a sheet is not rewritten.
        if (!drawing->changed()) continue;
        changes.put(name, drawing->serialize());
        put_relationships(changes, name, drawing->relationships());
    }
    if (metadata && metadata->changed()) changes.put(metadata->part_name(), metadata->serialize());
    if (rich_data) {
        RichData& rich = *rich_data;
        // The relation list and its .rels name the same ids and are handled together: a change in
        // either one writes the list, and put_relationships() adds the .rels if that changed.
        if (rich.relations().changed || rich.relation_rels().changed()) {
            changes.put(rich.relations().name, dom::serialize(rich.relations().doc));
            put_relationships(changes, rich.relations().name, rich.relation_rels());
        }
        for (RichDataPart* part : {&rich.values(), &rich.structures(), &rich.types()}) {
            if (part->changed) changes.put(part->name, dom::serialize(part->doc));
        }
    }
    if (cell_images && cell_images->changed()) {
        changes.put(cell_images->part_name(), cell_images->serialize());
        put_relationships(changes, cell_images->part_name(), cell_images->relationships());
    }
    if (workbook_changed) changes.put(workbook_part, dom::serialize(workbook_doc));
    if (workbook_rels.changed()) changes.put(rels_part_for(workbook_part), workbook_rels.serialize());
    // Last: the steps above add the content types of the parts they write.
    if (content_types.changed()) changes.put(ContentTypes::kPartName, content_types.serialize());
}

// ---- Sheet ----

const std::string& Sheet::title() const { return impl_->title; }
SheetKind Sheet::kind() const { return impl_->kind; }
bool Sheet::hidden() const { return impl_->hidden; }
// Sheets without a worksheet answer the reading methods with zero or an empty result, so callers
// can go through all sheets without asking for the kind.
std::uint32_t Sheet::max_row() const { return impl_->worksheet ? impl_->worksheet->max_row() : 0; }
std::uint32_t Sheet::max_column() const { return impl_->worksheet ? impl_->worksheet->max_column() : 0; }

std::vector<CellPos> Sheet::content_positions() const {
    return impl_->worksheet ? impl_->worksheet->content_positions() : std::vector<CellPos>{};
}

void Sheet::for_each_content(const std::function<void(const CellPos&, const CellValue&)>& fn) const {
    if (impl_->worksheet) impl_->worksheet->for_each_content(fn);
}

CellValue Sheet::value(std::uint32_t row, std::uint32_t col) const {
    return impl_->worksheet ? impl_->worksheet->value(row, col) : CellValue{};
}

// No value for a sheet that has no worksheet, as well as when the worksheet finds no link for the
// cell.
std::optional<std::string> Sheet::hyperlink_target(std::uint32_t row, std::uint32_t col) const {
    return impl_->worksheet ? impl_->worksheet->hyperlink_target(row, col) : std::nullopt;
}

// A position outside the sheet's limits, or a sheet without cells, is ignored without an error.
void Sheet::set_cell_text(std::uint32_t row, std::uint32_t col, const std::string& text) {
    if (!impl_->worksheet || !within_sheet(row, col)) return;
    // Notes can carry texts from anywhere (system messages, servers); the sheet's XML takes UTF-8 only.
    impl_->worksheet->set_cell_text(row, col, text::valid_utf8(text));
}

void Sheet::set_row_height(std::uint32_t row, double points) {
    // Rows count from 1. The condition is written as !(points >= 0) so that NaN is turned away
    // too, which points < 0 would let through.
    if (!impl_->worksheet || row < 1 || row > kMaxRow || !(points >= 0)) return;
    impl_->worksheet->set_row_height(row, points);
}

void Sheet::set_column_width(std::uint32_t col, double characters) {
    if (!impl_->worksheet || col < 1 || col > kMaxCol || !(characters >= 0)) return;
    impl_->worksheet->set_column_width(col, characters);
}

// The sheet and the position are checked before the file is given to the media store, so a call
// that cannot succeed adds no picture to the workbook.
Status Sheet::add_picture_from_file(CellPos at, const std::string& image_path, const PictureSpec& spec) {
    if (!impl_->worksheet) return Error{"工作表 " + impl_->title + " 不是普通工作表，不能添加图片"};
    if (!within_sheet(at.row, at.col)) return Error{"单元格位置无效"};
    return impl_->workbook->add_picture(*impl_, at, impl_->workbook->media.add_file(image_path), spec);
}

Status Sheet::add_picture_from_bytes(CellPos at, std::vector<std::uint8_t> bytes, const PictureSpec& spec) {
    if (!impl_->worksheet) return Error{"工作表 " + impl_->title + " 不是普通工作表，不能添加图片"};
    if (!within_sheet(at.row, at.col)) return Error{"单元格位置无效"};
    return impl_->workbook->add_picture(*impl_, at, impl_->workbook->media.add_bytes(std::move(bytes)), spec);
}

// Unlike add_picture_from_file(), this makes the picture the content of the cell; `form` chooses
// between Excel's rich value and the WPS formula.
Status Sheet::add_cell_picture_from_file(CellPos at, const std::string& image_path, const PictureSpec& spec,
                                         CellPictureForm form) {
    if (!impl_->worksheet) return Error{"工作表 " + impl_->title + " 不是普通工作表，不能添加图片"};
    if (!within_sheet(at.row, at.col)) return Error{"单元格位置无效"};
    return impl_->workbook->add_cell_picture(*impl_, at, impl_->workbook->media.add_file(image_path), spec, form);
}

Status Sheet::add_cell_picture_from_bytes(CellPos at, std::vector<std::uint8_t> bytes, const PictureSpec& spec,
                                          CellPictureForm form) {
    if (!impl_->worksheet) return Error{"工作表 " + impl_->title + " 不是普通工作表，不能添加图片"};
    if (!within_sheet(at.row, at.col)) return Error{"单元格位置无效"};
    return impl_->workbook->add_cell_picture(*impl_, at, impl_->workbook->media.add_bytes(std::move(bytes)), spec,
                                             form);
}

bool Sheet::holds_cell_picture(std::uint32_t row, std::uint32_t col) const {
    if (!impl_->worksheet) return false;
    return holds_cell_picture(impl_->worksheet->value(row, col));
}

// Recognises both forms: value metadata that stands for a rich value, or a formula of the WPS
// picture function. Taking the value as an argument spares callers that already have it, such as
// for_each_content(), a second lookup.
bool Sheet::holds_cell_picture(const CellValue& value) const {
    // Without loaded metadata the number on the cell cannot be interpreted, so such a cell is
    // judged by its formula alone.
    if (value.value_metadata && impl_->workbook->metadata && impl_->workbook->metadata->is_rich_value(value.value_metadata))
        return true;
    return value.has_formula && is_dispimg_formula(value.formula);
}

void Sheet::reset_view() {
    if (impl_->worksheet) impl_->worksheet->reset_view();
}

std::uint32_t Sheet::row_height_px(std::uint32_t row) const {
    return impl_->worksheet ? impl_->worksheet->row_height_pixels(row) : 0;
}

std::uint32_t Sheet::column_width_px(std::uint32_t col) const {
    return impl_->worksheet ? impl_->worksheet->column_width_pixels(col) : 0;
}

// Tells whether the cell's number format is a date format; the value itself is not looked at.
bool Sheet::shows_date(std::uint32_t row, std::uint32_t col) const {
    if (!impl_->worksheet) return false;
    const std::uint32_t style = impl_->worksheet->style_index(row, col);
    // Style 0, the default, is answered without loading the styles part.
    return style != 0 && impl_->workbook->is_date_style(style);
}

// False also for a sheet that has no worksheet.
bool Sheet::hidden_by_merge(std::uint32_t row, std::uint32_t col) const {
    return impl_->worksheet && impl_->worksheet->hidden_by_merge(row, col);
}

std::optional<std::uint32_t> Sheet::merge_last_column(std::uint32_t row, std::uint32_t col) const {
    if (!impl_->worksheet) return std::nullopt;
    return impl_->worksheet->merge_last_column(row, col);
}

// ---- Workbook ----

Workbook::Workbook(std::unique_ptr<WorkbookImpl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here, where WorkbookImpl is complete; unique_ptr cannot
// delete an incomplete type. Moving a Workbook leaves the WorkbookImpl in place, so Sheet
// references taken before stay usable.
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

// The path is set before loading, because the error messages quote it and save() compares against
// it.
Expected<Workbook> Workbook::load(const std::string& utf8_path) {
    auto reader = PackageReader::open_file(utf8_path);
    if (!reader) return reader.error();
    auto impl = std::make_unique<WorkbookImpl>(std::move(*reader));
    impl->path = utf8_path;
    if (Status s = impl->load(); !s) return s.error();
    return Workbook(std::move(impl));
}

// Differs from load() only in how the package reader opens the file; the parsing afterwards is the
// same.
Expected<Workbook> Workbook::load_streamed(const std::string& utf8_path) {
    auto reader = PackageReader::open_file_streamed(utf8_path);
    if (!reader) return reader.error();
    auto impl = std::make_unique<WorkbookImpl>(std::move(*reader));
    impl->path = utf8_path;
    if (Status s = impl->load(); !s) return s.error();
    return Workbook(std::move(impl));
}

// The display name serves for error messages. The from_memory flag keeps save() from treating it
// as the path of an input file.
Expected<Workbook> Workbook::load_bytes(std::string bytes, const std::string& display_name) {
    auto reader = PackageReader::open_bytes(std::move(bytes), display_name);
    if (!reader) return reader.error();
    auto impl = std::make_unique<WorkbookImpl>(std::move(*reader));
    impl->path = display_name;
    impl->from_memory = true;
    if (Status s = impl->load(); !s) return s.error();
    return Workbook(std::move(impl));
}

std::size_t Workbook::sheet_count() const { return impl_->sheets.size(); }
// Throws std::out_of_range for an index that is not below sheet_count().
Sheet& Workbook::sheet(std::size_t index) { return impl_->sheets.at(index); }
const Sheet& Workbook::sheet(std::size_t index) const { return impl_->sheets.at(index); }

// In workbook order with hidden sheets included, so a position here is valid for sheet().
std::vector<std::string> Workbook::sheet_titles() const {
    std::vector<std::string> titles;
    for (const auto& s : impl_->impls) titles.push_back(s->title);
    return titles;
}

void Workbook::activate_first_sheet() { impl_->activate_first_sheet(); }

// Resets worksheets only; for other sheets reset_view() does nothing.
void Workbook::reset_all_views() {
    for (Sheet& s : impl_->sheets) s.reset_view();
}

Status Workbook::save(const std::string& utf8_path) { return impl_->save(utf8_path); }

Expected<std::vector<WorkbookPicture>> Workbook::pictures() const { return impl_->pictures(); }

// Reads from the opened package, so edits made since loading are not in the result.
Expected<std::string> Workbook::read_part(const std::string& part_name) const { return impl_->read_part(part_name); }

// Tells which day serial dates count from: 1904 if true, else 1900. The attribute may be written
// as "1" or "true", and a missing workbookPr or attribute reads as an empty string, which gives
// the default of false.
bool Workbook::uses_1904_dates() const {
    const pugi::xml_node pr = dom::child(dom::root_element(impl_->workbook_doc), "workbookPr");
    const std::string_view v = pr.attribute("date1904").value();
    return v == "1" || v == "true";
}

Status Workbook::move_picture(const WorkbookPicture& picture, PictureForm to, const PictureSpec& spec) {
    return impl_->move_picture(picture, to, spec);
}

}  // namespace norvelle::xlsx
