/*
 * Collects the pictures of a workbook, sheet by sheet, with the media part, size and cell of each
 * where known. read_pictures first fills two workbook-wide stores, the WPS cell images by id and
 * the Excel rich values by index, because the cell scan only looks pictures up in them. Each sheet
 * then adds pictures from its cells, drawings and header or footer VML to one shared vector, and
 * its stretch of that vector is sorted. A picture whose media cannot be resolved is still listed,
 * with the reason in `problem`, while a drawing or store part that cannot be read or parsed ends
 * the whole read with an error.
 */
#include "xlsx/picture_reader.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include <pugixml.hpp>

#include "common/text.h"
#include "xlsx/cell_reference.h"
#include "xlsx/drawingml.h"
#include "xlsx/relationships.h"
#include "xlsx/shared_strings.h"
#include "xlsx/worksheet.h"
#include "xlsx/xml_dom.h"

namespace norvelle::xlsx {

const char* picture_form_text(PictureForm form) {
    switch (form) {
    case PictureForm::Floating: return "浮动在单元格上";
    case PictureForm::ExcelCell: return "嵌入单元格 (Excel 365)";
    case PictureForm::WpsCell: return "嵌入单元格 (WPS)";
    }
    return "";
}

// NoCell::None gives an empty text because such a picture has a cell to show instead.
const char* no_cell_text(NoCell kind) {
    switch (kind) {
    case NoCell::None: return "";
    case NoCell::Absolute: return "绝对位置";
    case NoCell::HeaderFooter: return "页眉页脚";
    case NoCell::Chart: return "图表";
    }
    return "";
}

// Takes the first quoted argument after the call: `=DISPIMG("ID_7",1)` gives `ID_7`. Offsets found
// in the upper-cased copy are used on the original, so upper-casing must keep the byte length. No
// call, or a string that is not closed, gives an empty result.
std::string dispimg_id(std::string_view formula) {
    const std::string upper = text::to_upper_ascii(formula);
    const std::size_t call = upper.find("DISPIMG(");
    if (call == std::string::npos) return {};
    const std::size_t open = formula.find('"', call);
    if (open == std::string_view::npos) return {};
    const std::size_t close = formula.find('"', open + 1);
    if (close == std::string_view::npos) return {};
    return std::string(formula.substr(open + 1, close - open - 1));
}

namespace {

// Where a picture's bytes are, or why they are not to be had.
struct Media {
    // media_of fills one of these two and leaves the other empty.
    std::string part;
    std::string problem;
};

// A picture kept by name or index in a part of its own (a rich value, a WPS cell image).
struct StoredPicture {
    Media media;
    std::string descr;
    // Zero means the size is not known; rich values leave both sizes at zero.
    std::uint32_t width_px = 0;
    std::uint32_t height_px = 0;
};

// Looks at direct children only and returns them in document order, which the index-based tables
// in load_excel depend on.
std::vector<pugi::xml_node> children(pugi::xml_node parent, std::string_view local) {
    std::vector<pugi::xml_node> out;
    for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling()) {
        if (n.type() == pugi::node_element && dom::local_name(n) == local) out.push_back(n);
    }
    return out;
}

// Zero stands for no usable size. The negated comparison also rejects NaN, and missing text parses
// as 0. The upper bound keeps absurd sizes away from the rounding and the narrowing cast.
std::uint32_t pixels_of_emu(const char* emu) {
    const double value = std::strtod(emu, nullptr);
    if (!(value > 0) || value > 1e12) return 0;
    return static_cast<std::uint32_t>(std::lround(value / static_cast<double>(kEmuPerPixel)));
}

class Reader {
public:
    // Only a reference is kept, so the sources must outlive the reader.
    explicit Reader(const PictureSources& s) : s_(s) {}

    Status parse(pugi::xml_document& doc, const std::string& part) {
        auto bytes = s_.read(part);
        if (!bytes) return bytes.error();
        return dom::parse(doc, *bytes, part);
    }

    // The relationships of a part (none when it has no .rels).
    Status rels_of(const std::string& part, Relationships& rels) {
        // A missing relationships part loads as empty, so later lookups by id simply miss. One
        // that exists but cannot be read is an error.
        const std::string rels_part = rels_part_for(part);
        const auto found = s_.find(rels_part);
        if (!found) return rels.load({}, rels_part);
        auto bytes = s_.read(*found);
        if (!bytes) return bytes.error();
        return rels.load(*bytes, rels_part);
    }

    // The media part a relationship of `source` names.
    Media media_of(const std::string& source, const Relationships& rels, std::string_view id) {
        // Failures come back as text in `problem` instead of a Status, so one broken picture does
        // not stop the rest. The external test comes before resolve_target because an external
        // target names no part of the package.
        if (id.empty()) return {{}, "图片没有指向图片部件"};
        const Relationship* rel = rels.by_id(id);
        if (!rel) return {{}, "图片的关系 " + std::string(id) + " 不存在"};
        if (rel->external) return {{}, "图片链接到工作簿之外的文件"};
        const std::string part = resolve_target(source, rel->target);
        const auto found = s_.find(part);
        if (!found) return {{}, "图片部件缺失: " + part};
        return {*found, {}};
    }

    // The workbook part of a relationship type, if the package has it.
    std::optional<std::string> related(std::string_view type) {
        // The loaders take an empty result to mean that the workbook does not use the feature, not
        // that something failed.
        const Relationship* rel = s_.workbook_rels ? s_.workbook_rels->first_of_type(type) : nullptr;
        if (!rel || rel->external) return std::nullopt;
        return s_.find(resolve_target(s_.workbook_part, rel->target));
    }

    Status load_wps();
    Status load_excel();
    Status read_drawing(std::size_t sheet, const std::string& part, bool chart_sheet);
    void read_anchor(std::size_t sheet, const std::string& part, const Relationships& rels, pugi::xml_node anchor,
                     std::size_t index, bool chart_sheet);
    Status count_chart_pictures(std::size_t sheet, const std::string& chart_part);
    Status read_header_footer(std::size_t sheet, const std::string& vml_part);
    void read_cells(std::size_t sheet, const WorksheetPart& ws);

    std::vector<WorkbookPicture> pictures;

private:
    const PictureSources& s_;
    std::unordered_map<std::string, StoredPicture> wps_;   // by DISPIMG id
    // Only vm numbers that lead to a rich value are entered, so read_cells can drop other value
    // metadata on a failed lookup.
    std::unordered_map<std::uint32_t, std::uint32_t> vm_to_rv_;  // 1-based vm -> 0-based rich value
    std::vector<std::optional<StoredPicture>> rich_;       // by rich value index; none: not a picture
};

// Missing elements yield empty attributes, so the description stays empty and the sizes become
// zero.
StoredPicture stored_picture(pugi::xml_node pic, Media media) {
    StoredPicture out;
    out.media = std::move(media);
    for (pugi::xml_node n : children(pic, "nvPicPr")) out.descr = dom::child(n, "cNvPr").attribute("descr").value();
    const pugi::xml_node ext = dom::child(dom::child(dom::child(pic, "spPr"), "xfrm"), "ext");
    out.width_px = pixels_of_emu(ext.attribute("cx").value());
    out.height_px = pixels_of_emu(ext.attribute("cy").value());
    return out;
}

// The view points into the parsed document and is valid only while that document lives. A picture
// with no embedded image gives an empty id, which media_of reports as a problem.
std::string_view embed_of(pugi::xml_node pic) {
    const pugi::xml_node blip = dom::child(dom::child(pic, "blipFill"), "blip");
    return dom::relationship_attribute(blip, "embed").value();
}

Status Reader::load_wps() {
    const auto part = related("cellImage");
    if (!part) return {};
    pugi::xml_document doc;
    if (Status st = parse(doc, *part); !st) return st;
    Relationships rels;
    if (Status st = rels_of(*part, rels); !st) return st;
    for (pugi::xml_node image : children(dom::root_element(doc), "cellImage")) {
        const pugi::xml_node pic = dom::child(image, "pic");
        const std::string name = dom::child(dom::child(pic, "nvPicPr"), "cNvPr").attribute("name").value();
        // An image without a name could never be looked up, and of several with the same name the
        // first is kept.
        if (name.empty() || wps_.count(name)) continue;
        wps_.emplace(name, stored_picture(pic, media_of(*part, rels, embed_of(pic))));
    }
    return {};
}

// Follows the chain from a cell's vm number to a picture. The vm selects a valueMetadata block,
// whose v selects an XLRICHVALUE block, whose i selects a rich value. That value's structure then
// says which of its fields indexes the image relations. For instance, vm 1 with t="1" v="0" and a
// first future block of i="3" stores 1 -> 3, so the cell shows rich_[3]. Each table is addressed
// by position, so entries that cannot be used still take up a slot.
Status Reader::load_excel() {
    const auto metadata = related("sheetMetadata");
    const auto values = related("rdRichValue");
    // With either part absent vm_to_rv_ stays empty, and read_cells then skips the vm check.
    if (!metadata || !values) return {};
    pugi::xml_document meta;
    if (Status st = parse(meta, *metadata); !st) return st;
    const pugi::xml_node root = dom::root_element(meta);
    std::vector<std::string> types;
    for (pugi::xml_node t : children(dom::child(root, "metadataTypes"), "metadataType"))
        types.emplace_back(t.attribute("name").value());
    std::vector<std::uint32_t> future;  // the rich value of each XLRICHVALUE block
    for (pugi::xml_node f : children(root, "futureMetadata")) {
        if (std::string_view(f.attribute("name").value()) != "XLRICHVALUE") continue;
        for (pugi::xml_node bk : children(f, "bk")) {
            // A block without an rvb keeps this marker and is still pushed, so the blocks after it
            // keep their numbers.
            std::uint32_t index = UINT32_MAX;
            for (pugi::xml_node ext : children(dom::child(bk, "extLst"), "ext"))
                if (pugi::xml_node rvb = dom::child(ext, "rvb")) index = rvb.attribute("i").as_uint(UINT32_MAX);
            future.push_back(index);
        }
    }
    std::uint32_t vm = 0;
    for (pugi::xml_node bk : children(dom::child(root, "valueMetadata"), "bk")) {
        // Counted for every block, also those not entered below, because cells refer to blocks by
        // position starting at 1.
        ++vm;
        const pugi::xml_node rc = dom::child(bk, "rc");
        const std::uint32_t t = rc.attribute("t").as_uint();
        const std::uint32_t v = rc.attribute("v").as_uint(UINT32_MAX);
        // t counts from 1 and v from 0. A missing t reads as 0 and a missing v as UINT32_MAX, so
        // both fail these bounds.
        if (t >= 1 && t <= types.size() && types[t - 1] == "XLRICHVALUE" && v < future.size() &&
            future[v] != UINT32_MAX)
            vm_to_rv_.emplace(vm, future[v]);
    }

    // Structures: where the image's relation index and the alternative text sit among the values.
    struct Structure {
        // -1 means the structure has no such key.
        int relation = -1;
        int text = -1;
    };
    std::vector<Structure> structures;
    if (const auto part = related("rdRichValueStructure")) {
        pugi::xml_document doc;
        if (Status st = parse(doc, *part); !st) return st;
        for (pugi::xml_node s : children(dom::root_element(doc), "s")) {
            Structure out;
            // Counts every key, known or not, because a key's position is also the position of its
            // value in the rich value.
            int i = 0;
            for (pugi::xml_node k : children(s, "k")) {
                const std::string_view n = k.attribute("n").value();
                if (n == "_rvRel:LocalImageIdentifier") out.relation = i;
                else if (n == "Text") out.text = i;
                ++i;
            }
            // A structure of another type is marked as no picture even if it has the image key,
            // but it is still pushed so that later indexes hold.
            if (std::string_view(s.attribute("t").value()) != "_localImage") out.relation = -1;
            structures.push_back(out);
        }
    }
    // A relation that does not resolve keeps its slot and carries its problem to the pictures that
    // use it.
    std::vector<Media> relations;
    if (const auto part = related("richValueRel")) {
        pugi::xml_document doc;
        if (Status st = parse(doc, *part); !st) return st;
        Relationships rels;
        if (Status st = rels_of(*part, rels); !st) return st;
        for (pugi::xml_node rel : children(dom::root_element(doc), "rel"))
            relations.push_back(media_of(*part, rels, dom::relationship_attribute(rel, "id").value()));
    }
    pugi::xml_document doc;
    if (Status st = parse(doc, *values); !st) return st;
    for (pugi::xml_node rv : children(dom::root_element(doc), "rv")) {
        // A missing s becomes UINT32_MAX and fails the range check. If the structure part is
        // absent, no rich value counts as a picture.
        const std::uint32_t s = rv.attribute("s").as_uint(UINT32_MAX);
        if (s >= structures.size() || structures[s].relation < 0) {
            rich_.emplace_back();  // a data type or another kind of rich value
            continue;
        }
        // With the keys _rvRel:LocalImageIdentifier, CalcOrigin and Text, relation is 0 and text
        // is 2, so the values 0, 5, "Logo" give relations[0] with the description "Logo".
        const std::vector<pugi::xml_node> v = children(rv, "v");
        StoredPicture picture;
        const int r = structures[s].relation;
        // A missing or unreadable value turns into an index past the end, which leaves the picture
        // in the list with a problem.
        const std::uint32_t relation = r < static_cast<int>(v.size()) ? v[r].text().as_uint(UINT32_MAX) : UINT32_MAX;
        picture.media = relation < relations.size() ? relations[relation]
                                                    : Media{{}, "富值指向的图片关系不存在"};
        const int t = structures[s].text;
        if (t >= 0 && t < static_cast<int>(v.size())) picture.descr = v[t].text().get();
        rich_.push_back(std::move(picture));
    }
    return {};
}

void Reader::read_anchor(std::size_t sheet, const std::string& part, const Relationships& rels, pugi::xml_node anchor,
                         std::size_t index, bool chart_sheet) {
    // What all pictures of the anchor share is gathered in `base` first, and each picture found
    // below starts as a copy of it.
    const std::string_view kind = dom::local_name(anchor);
    WorkbookPicture base;
    base.sheet = sheet;
    base.form = PictureForm::Floating;
    base.drawing_part = part;
    base.anchor_index = index;
    // A two-cell anchor moves and sizes with its cells unless it says otherwise.
    const std::string_view edit_as = anchor.attribute("editAs").value();
    base.sized_with_cell = kind == "twoCellAnchor" && edit_as != "oneCell" && edit_as != "absolute";
    // Tested first, since a chart sheet has no cells whatever the kind of anchor.
    if (chart_sheet) {
        base.no_cell = NoCell::Chart;
    } else if (kind == "absoluteAnchor") {
        base.no_cell = NoCell::Absolute;
    } else {
        // Drawing positions count from 0 and cells from 1: col 2, row 4 becomes row 5, column 3,
        // which is C5. A missing number reads as 0.
        const pugi::xml_node from = dom::child(anchor, "from");
        const long long col = std::atoll(dom::child(from, "col").text().get());
        const long long row = std::atoll(dom::child(from, "row").text().get());
        // Checked while the values are still 64-bit and signed, before the narrowing casts. A
        // position off the grid is treated as having no cell.
        if (col < 0 || row < 0 || col >= kMaxCol || row >= kMaxRow) {
            base.no_cell = NoCell::Absolute;
        } else {
            base.cell = {static_cast<std::uint32_t>(row + 1), static_cast<std::uint32_t>(col + 1)};
        }
    }
    // Used for a width or height that the picture itself does not give. Where the anchor has no
    // extent of its own, the size stays zero.
    const pugi::xml_node anchor_ext = dom::child(anchor, "ext");

    const auto add = [&](pugi::xml_node pic, bool in_group) {
        WorkbookPicture p = base;
        p.in_group = in_group;
        const StoredPicture stored = stored_picture(pic, media_of(part, rels, embed_of(pic)));
        p.media_part = stored.media.part;
        p.problem = stored.media.problem;
        p.descr = stored.descr;
        p.width_px = stored.width_px ? stored.width_px : pixels_of_emu(anchor_ext.attribute("cx").value());
        p.height_px = stored.height_px ? stored.height_px : pixels_of_emu(anchor_ext.attribute("cy").value());
        pictures.push_back(std::move(p));
    };
    // A std::function because the lambda calls itself for nested groups. Once inside a group, the
    // flag stays true at every deeper level.
    const std::function<void(pugi::xml_node, bool)> walk = [&](pugi::xml_node parent, bool in_group) {
        for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling()) {
            if (n.type() != pugi::node_element) continue;
            const std::string_view local = dom::local_name(n);
            if (local == "pic") {
                add(n, in_group);
            } else if (local == "grpSp") {
                walk(n, true);
            } else if (local == "graphicFrame") {
                // A chart: its own pictures (fills, backgrounds) belong to no cell.
                const pugi::xml_node data = dom::child(dom::child(n, "graphic"), "graphicData");
                // The chart is reached through the drawing's relationships. One that is external,
                // or whose part is absent, adds nothing, and an error while reading its
                // relationships is dropped so that the drawing's other pictures are kept.
                for (pugi::xml_node chart : children(data, "chart")) {
                    const Relationship* rel = rels.by_id(dom::relationship_attribute(chart, "id").value());
                    if (!rel || rel->external) continue;
                    if (const auto chart_part = s_.find(resolve_target(part, rel->target)))
                        (void)count_chart_pictures(sheet, *chart_part);
                }
            }
        }
    };
    walk(anchor, false);
}

// Appends one picture for each image relationship of the chart part, without opening the chart
// XML. An image that the chart uses several times through one relationship is therefore listed
// once.
Status Reader::count_chart_pictures(std::size_t sheet, const std::string& chart_part) {
    Relationships rels;
    if (Status st = rels_of(chart_part, rels); !st) return st;
    for (const Relationship& rel : rels.all()) {
        if (!type_is(rel, "image")) continue;
        WorkbookPicture p;
        p.sheet = sheet;
        p.no_cell = NoCell::Chart;
        const Media media = rel.external ? Media{{}, "图片链接到工作簿之外的文件"}
                                         : media_of(chart_part, rels, rel.id);
        p.media_part = media.part;
        p.problem = media.problem;
        pictures.push_back(std::move(p));
    }
    return {};
}

Status Reader::read_drawing(std::size_t sheet, const std::string& part, bool chart_sheet) {
    pugi::xml_document doc;
    if (Status st = parse(doc, part); !st) return st;
    Relationships rels;
    if (Status st = rels_of(part, rels); !st) return st;
    std::size_t index = 0;
    for (pugi::xml_node n = dom::root_element(doc).first_child(); n; n = n.next_sibling()) {
        if (n.type() != pugi::node_element) continue;
        const std::string_view local = dom::local_name(n);
        if (local != "twoCellAnchor" && local != "oneCellAnchor" && local != "absoluteAnchor") continue;
        // The index advances for each of the three anchor kinds, with or without a picture in it,
        // and other elements do not count. It is thus the zero-based position among the drawing's
        // anchors.
        read_anchor(sheet, part, rels, n, index++, chart_sheet);
    }
    return {};
}

// Works from the relationships alone and does not parse the VML, so size and description stay
// unset.
Status Reader::read_header_footer(std::size_t sheet, const std::string& vml_part) {
    Relationships rels;
    if (Status st = rels_of(vml_part, rels); !st) return st;
    for (const Relationship& rel : rels.all()) {
        if (!type_is(rel, "image")) continue;
        WorkbookPicture p;
        p.sheet = sheet;
        p.no_cell = NoCell::HeaderFooter;
        const Media media = rel.external ? Media{{}, "图片链接到工作簿之外的文件"} : media_of(vml_part, rels, rel.id);
        p.media_part = media.part;
        p.problem = media.problem;
        pictures.push_back(std::move(p));
    }
    return {};
}

void Reader::read_cells(std::size_t sheet, const WorksheetPart& ws) {
    ws.for_each_cell([&](std::uint32_t row, std::uint32_t col, std::string_view xml) {
        // Most cells are neither: skip their decoding.
        const bool maybe_rich = !vm_to_rv_.empty() && xml.find("vm=") != std::string_view::npos;
        const bool maybe_wps = xml.find("DISPIMG") != std::string_view::npos ||
                               xml.find("dispimg") != std::string_view::npos;
        if (!maybe_rich && !maybe_wps) return;
        // A cell covered by a merge does not show its content, so its picture is not listed.
        if (ws.hidden_by_merge(row, col)) return;
        const CellValue value = parse_cell_value(xml, s_.strings);
        WorkbookPicture p;
        p.sheet = sheet;
        p.cell = {row, col};
        const StoredPicture* stored = nullptr;
        // Zero means the cell has no vm. Value metadata is tested before the formula, so a cell
        // with both is judged as a rich value only.
        if (value.value_metadata) {
            const auto rv = vm_to_rv_.find(value.value_metadata);
            if (rv == vm_to_rv_.end()) return;
            // A dangling index is still listed, with a problem, unlike a rich value that is known
            // to be something else.
            if (rv->second >= rich_.size()) {
                p.problem = "富值 " + std::to_string(rv->second) + " 不存在";
            } else if (!rich_[rv->second]) {
                return;  // a rich value that is no picture
            } else {
                // Points into the store, which no longer changes once the cells are scanned.
                stored = &*rich_[rv->second];
            }
            p.form = PictureForm::ExcelCell;
        } else if (value.has_formula) {
            // The text search above also matches plain cell text, so the id must come from a real
            // formula.
            p.wps_id = dispimg_id(value.formula);
            if (p.wps_id.empty()) return;
            p.form = PictureForm::WpsCell;
            const auto found = wps_.find(p.wps_id);
            if (found == wps_.end()) p.problem = "单元格图片编号 " + p.wps_id + " 在单元格图片部件中找不到";
            else stored = &found->second;
        } else {
            return;
        }
        // Still null when the lookup failed, and then `problem` has been set already.
        if (stored) {
            p.media_part = stored->media.part;
            p.problem = stored->media.problem;
            p.descr = stored->descr;
            p.width_px = stored->width_px;
            p.height_px = stored->height_px;
        }
        pictures.push_back(std::move(p));
    });
}

}  // namespace

Expected<std::vector<WorkbookPicture>> read_pictures(const PictureSources& sources) {
    Reader reader(sources);
    if (Status st = reader.load_wps(); !st) return st.error();
    if (Status st = reader.load_excel(); !st) return st.error();
    for (std::size_t i = 0; i < sources.sheets.size(); ++i) {
        const PictureSheetSource& sheet = sources.sheets[i];
        // A sheet without a part name or relationships contributes nothing, not even pictures in
        // its cells.
        if (sheet.part_name.empty() || !sheet.rels) continue;
        // Marks where this sheet's pictures begin, so the sort below leaves earlier sheets alone.
        const std::size_t first = reader.pictures.size();
        if (sheet.worksheet) reader.read_cells(i, *sheet.worksheet);
        std::string drawing_id = sheet.worksheet ? sheet.worksheet->drawing_relationship_id() : std::string();
        for (const Relationship& rel : sheet.rels->all()) {
            if (rel.external) continue;
            // A worksheet's drawing counts only if the worksheet refers to it by id; one that
            // names no drawing gets none. A sheet without a worksheet, read as a chart sheet,
            // takes any drawing relationship.
            const bool is_drawing = type_is(rel, "drawing") && (drawing_id.empty() ? !sheet.worksheet : rel.id == drawing_id);
            const bool is_vml = type_is(rel, "vmlDrawing");
            if (!is_drawing && !is_vml) continue;
            const auto part = sources.find(resolve_target(sheet.part_name, rel.target));
            if (!part) continue;
            if (is_drawing) {
                if (Status st = reader.read_drawing(i, *part, !sheet.worksheet); !st) return st.error();
            } else if (Status st = reader.read_header_footer(i, *part); !st) {
                return st.error();
            }
        }
        // Cell order; pictures of no cell last; otherwise as found.
        std::stable_sort(reader.pictures.begin() + static_cast<std::ptrdiff_t>(first), reader.pictures.end(),
                         [](const WorkbookPicture& a, const WorkbookPicture& b) {
                             // Two pictures without a cell compare as equal, as do two in the same
                             // cell, and the stable sort then keeps the order of finding. Cell
                             // pictures were read first, so in one cell they come before floating
                             // ones.
                             const bool an = a.no_cell != NoCell::None, bn = b.no_cell != NoCell::None;
                             if (an != bn) return bn;
                             if (an) return false;
                             if (a.cell.row != b.cell.row) return a.cell.row < b.cell.row;
                             return a.cell.col < b.cell.col;
                         });
    }
    // A member is not moved implicitly on return, so without the move the vector would be copied.
    return std::move(reader.pictures);
}

}  // namespace norvelle::xlsx
