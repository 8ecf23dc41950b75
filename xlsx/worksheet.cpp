/*
 * Keeps one worksheet as its original bytes plus a small DOM, the skeleton, in which a marker
 * stands where the cells were. Loading scans the bytes once into sorted row and cell records that
 * hold offsets only, then parses the skeleton and indexes its hyperlinks and merged ranges. Reads
 * find a cell's XML by binary search and parse it on demand. Edits leave the original bytes alone:
 * a touched row is copied out as strings, and a new row goes into a separate ordered collection.
 * Changes to columns, views and drawings go to the skeleton. Serializing writes the skeleton and
 * puts the cell data back at the marker.
 */
#include "xlsx/worksheet.h"

#include <algorithm>
#include <cmath>

#include "common/text.h"
#include "xlsx/cell_reference.h"
#include "xlsx/cell_value.h"
#include "xlsx/formula_shift.h"
#include "xlsx/namespaces.h"
#include "xlsx/number_formats.h"
#include "xlsx/relationships.h"
#include "xlsx/shared_strings.h"
#include "xlsx/xml_dom.h"
#include "xlsx/xml_scan.h"

namespace norvelle::xlsx {

namespace {

// A processing instruction that parse_skeleton puts inside sheetData in place of the rows.
// serialize() searches the written skeleton for exactly this text, so it must match what the DOM
// writes for the node, and also the node name that parse_skeleton uses when it creates sheetData
// itself.
constexpr const char* kCellsMarker = "<?norvelle-cells?>";
// Positions that range hyperlinks and merges may spell out one by one.
constexpr std::uint64_t kRangeCellBudget = 1u << 22;
// The most cells a merge may have for its hidden cells to be stored one by one. Merges of this
// full size use up the shared budget after 1024 of them (4194304 / 4096); later and larger ones go
// to the rectangle index.
constexpr std::uint64_t kSmallMergeArea = 4096;

// The sequence in which the schema expects the children of a worksheet. Elements created here are
// placed by this list, because a part with its children out of order is not valid.
const std::initializer_list<std::string_view> kWorksheetOrder = {
    "sheetPr", "dimension", "sheetViews", "sheetFormatPr", "cols", "sheetData", "sheetCalcPr", "sheetProtection",
    "protectedRanges", "scenarios", "autoFilter", "sortState", "dataConsolidate", "customSheetViews", "mergeCells",
    "phoneticPr", "conditionalFormatting", "dataValidations", "hyperlinks", "printOptions", "pageMargins",
    "pageSetup", "headerFooter", "rowBreaks", "colBreaks", "customProperties", "cellWatches", "ignoredErrors",
    "smartTags", "drawing", "legacyDrawing", "legacyDrawingHF", "drawingHF", "picture", "oleObjects", "controls",
    "webPublishItems", "tableParts", "extLst"};
// The same for the children of a sheetView: a new selection has to come after an existing pane.
const std::initializer_list<std::string_view> kSheetViewOrder = {"pane", "selection", "pivotSelection", "extLst"};


// Packs a position into one number, the row in the upper 32 bits and the column in the lower 32,
// so that no two positions share a key. Row 2, column 3 gives 2 * 4294967296 + 3 = 8589934595.
std::uint64_t key(std::uint32_t row, std::uint32_t col) { return (static_cast<std::uint64_t>(row) << 32) | col; }



// Inserts ` name="value"` right after the element name of the start tag at the front of `tag`.
void insert_attribute(std::string& tag, const std::string& name, const std::string& value) {
    // Starts after the opening bracket and stops at the first character that ends the name. For a
    // tag c with s="1", p stops at 2 and the new attribute lands before s. The value is not
    // escaped, so callers pass plain digits or cell references only.
    std::size_t p = 1;
    while (p < tag.size() && tag[p] != ' ' && tag[p] != '\t' && tag[p] != '\n' && tag[p] != '\r' && tag[p] != '/' &&
           tag[p] != '>')
        ++p;
    tag.insert(p, " " + name + "=\"" + value + "\"");
}

// XML readers of spreadsheets may drop white space at the ends of a text unless it is marked as
// preserved. So " a" and "a\nb" need the mark, while "a b" does not. The empty check comes first
// because front() and back() need at least one character.
bool needs_space_preserve(const std::string& text) {
    if (text.empty()) return false;
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    return ws(text.front()) || ws(text.back()) || text.find_first_of("\n\t\r") != std::string::npos;
}

}  // namespace


// The bytes move into xml_ before anything else, since the records made next are offsets into it;
// xml_ must not change afterwards. The skeleton needs the span found by the scan, and the link and
// merge index needs the skeleton, which fixes the order of the steps. The indexes are appended to
// and never cleared here, so load a part only once. `strings` is kept for later value reads and
// has to outlive them.
Status WorksheetPart::load(std::string xml, const std::string& part_name, const SharedStrings* strings,
                           const Relationships* rels) {
    xml_ = std::move(xml);
    strings_ = strings;
    const Expected<SheetDataSpan> span = index_sheet_data(part_name);
    if (!span) return span.error();
    if (Status s = parse_skeleton(part_name, *span); !s) return s;
    index_links_and_merges(rels);
    return {};
}

namespace {

Error not_xml(const std::string& part_name, const std::string& what) {
    return Error{"工作簿部件 " + part_name + " 不是有效的 XML: " + what};
}

}  // namespace

// Walks the whole part with the scanner, checks that tags match, and records where each row and
// cell lies without copying it. Fills rows_ and cells_, the used range and the bounds of the inner
// sheetData text, and returns the span of the whole sheetData element, with found left unset when
// there is none. After it, rows are sorted by number and the cells of each row by column, which
// the binary searches elsewhere rely on.
Expected<WorksheetPart::SheetDataSpan> WorksheetPart::index_sheet_data(const std::string& part_name) {
    const auto bad = [&](const std::string& what) { return not_xml(part_name, what); };
    // Offsets and lengths in the records are 32 bits wide, so a larger part would make them wrap.
    if (xml_.size() >= 0xFFFFFFFFu) return bad("part too large");
    xml::Scanner sc(xml_);
    xml::Token t;
    std::vector<std::string_view> stack;
    std::string error;
    SheetDataSpan span;
    while (sc.next(t)) {
        if (t.kind == xml::Token::EndTag) {
            if (stack.empty() || stack.back() != t.name) return bad("mismatched end tag </" + std::string(t.name) + ">");
            stack.pop_back();
            continue;
        }
        if (t.kind != xml::Token::StartTag) continue;
        // A stack of size 1 means that the element is a direct child of the root. Only the first
        // sheetData there is indexed; a sheetData deeper down or a second one is treated like any
        // other element and stays in the skeleton.
        if (stack.size() != 1 || span.found || xml::local_name(t.name) != "sheetData") {
            if (!t.self_closing) stack.push_back(t.name);
            continue;
        }
        span.found = true;
        span.begin = t.begin;
        const std::string_view pfx = xml::prefix_of(t.name);
        sheet_data_prefix_ = pfx.empty() ? std::string() : std::string(pfx) + ":";
        if (t.self_closing) {
            // An empty sheetData has no inner text, so both bounds meet at the end of its tag and
            // copying the inner range gives nothing.
            sheet_data_inner_begin_ = sheet_data_inner_end_ = span.end = t.end;
            continue;
        }
        const std::string_view sheet_data_name = t.name;
        sheet_data_inner_begin_ = t.end;
        std::uint32_t prev_r = 0;
        bool closed = false;
        while (sc.next(t)) {
            if (t.kind == xml::Token::EndTag) {
                if (t.name != sheet_data_name) return bad("mismatched end tag </" + std::string(t.name) + ">");
                sheet_data_inner_end_ = t.begin;
                span.end = t.end;
                closed = true;
                break;
            }
            if (t.kind != xml::Token::StartTag) continue;
            // Other elements between the rows are stepped over whole, so that their content cannot
            // be mistaken for rows.
            if (xml::local_name(t.name) != "row") {
                std::size_t end = 0;
                if (!t.self_closing && !xml::skip_subtree(sc, t.name, end, error)) return bad(error);
                continue;
            }
            RowRec rec{};
            rec.offset = static_cast<std::uint32_t>(t.begin);
            rec.start_tag_length = static_cast<std::uint32_t>(t.end - t.begin);
            // The cells of all rows share one array. A row owns cell_count entries from first_cell
            // on, and the count is filled in once the row has been closed.
            rec.first_cell = static_cast<std::uint32_t>(cells_.size());
            // A negative value means the row is still read from xml_. edit_row later sets it to
            // the row's index in edits_.
            rec.edit = -1;
            std::string_view r_text;
            rec.has_r = xml::find_attribute(t.attrs, "r", r_text);
            if (rec.has_r) {
                if (!xml::parse_uint(r_text, rec.r) || rec.r == 0 || rec.r > kMaxRow)
                    return bad("invalid row number r=\"" + std::string(r_text) + "\"");
            } else {
                // A row without r follows the one before it: after r="5" it is row 6, and at the
                // start it is row 1. has_r remembers the gap, so that the number can be written
                // out when the cells are rebuilt.
                rec.r = prev_r + 1;
                if (rec.r > kMaxRow) return bad("too many rows");
            }
            prev_r = rec.r;
            if (t.self_closing) {
                rec.length = rec.start_tag_length;
                rows_.push_back(rec);
                continue;
            }
            const std::string_view row_name = t.name;
            std::uint32_t prev_c = 0;
            bool row_closed = false;
            while (sc.next(t)) {
                if (t.kind == xml::Token::EndTag) {
                    if (t.name != row_name) return bad("mismatched end tag </" + std::string(t.name) + ">");
                    rec.length = static_cast<std::uint32_t>(t.end - rec.offset);
                    row_closed = true;
                    break;
                }
                if (t.kind != xml::Token::StartTag) continue;
                std::size_t end = t.end;
                std::string_view raw;
                if (!t.self_closing) {
                    // Plain cell bodies are passed over by a quick route, after which the scanner
                    // has to be moved to the end position found. Anything else is skipped by
                    // walking the subtree. Either way `end` is the offset just past the cell.
                    if (simple_body(xml_, end, t.name, raw) != SimpleBody::None) sc.seek(end);
                    else if (!xml::skip_subtree(sc, t.name, end, error)) return bad(error);
                }
                if (xml::local_name(t.name) != "c") continue;
                CellRef cell{};
                std::string_view ref;
                if (xml::find_attribute(t.attrs, "r", ref)) {
                    std::uint32_t row = 0;
                    // Only the column is taken from the reference; the row number comes from the
                    // row element that holds the cell.
                    if (!parse_cell_reference(ref, row, cell.col)) return bad("invalid cell reference r=\"" + std::string(ref) + "\"");
                } else {
                    // A cell without r takes the column after the previous cell: after B2 it is
                    // column 3. The count starts at 0, so that the first such cell in a row is
                    // column 1.
                    cell.col = prev_c + 1;
                    if (cell.col > kMaxCol) return bad("too many cells in row " + std::to_string(rec.r));
                }
                prev_c = cell.col;
                cell.offset = static_cast<std::uint32_t>(t.begin);
                cell.length = static_cast<std::uint32_t>(end - t.begin);
                cells_.push_back(cell);
                max_col_ = std::max(max_col_, cell.col);
            }
            if (!row_closed) return bad(sc.error().empty() ? "unexpected end of document" : sc.error());
            rec.cell_count = static_cast<std::uint32_t>(cells_.size() - rec.first_cell);
            // Only rows that store a cell count for the used range; a row that carries nothing but
            // a height does not extend it.
            if (rec.cell_count) max_row_ = std::max(max_row_, rec.r);
            auto first = cells_.begin() + rec.first_cell;
            // cells_ ends with this row's cells at this point, so sorting up to the end touches no
            // other row. The sort is stable: when a column occurs twice, the cell that came first
            // in the part stays first, and that is the one lookups find.
            if (!std::is_sorted(first, cells_.end(), [](const CellRef& a, const CellRef& b) { return a.col < b.col; }))
                std::stable_sort(first, cells_.end(), [](const CellRef& a, const CellRef& b) { return a.col < b.col; });
            rows_.push_back(rec);
        }
        if (!closed) return bad(sc.error().empty() ? "unexpected end of document" : sc.error());
    }
    // next() also returns false on an error, so the end of the loop alone does not prove a
    // complete document. The error text is checked first, then whether any element is still open.
    if (!sc.error().empty()) return bad(sc.error());
    if (!stack.empty()) return bad("unexpected end of document");
    const auto by_r = [](const RowRec& a, const RowRec& b) { return a.r < b.r; };
    // Stable for the same reason as the cells: of two rows with one number, the first in the part
    // is the one that is read and edited.
    if (!std::is_sorted(rows_.begin(), rows_.end(), by_r)) std::stable_sort(rows_.begin(), rows_.end(), by_r);
    return span;
}

// Builds the DOM from everything around the rows, so that its size follows the other elements and
// not the cells. The sheetData found is replaced by an open and close pair around the marker. When
// there was none, one is added at its place in the schema order, so that later edits have
// somewhere to write cells.
Status WorksheetPart::parse_skeleton(const std::string& part_name, const SheetDataSpan& span) {
    const auto bad = [&](const std::string& what) { return not_xml(part_name, what); };
    std::string skeleton;
    if (span.found) {
        const std::string qname = sheet_data_prefix_ + "sheetData";
        skeleton.reserve(span.begin + (xml_.size() - span.end) + 64);
        skeleton.append(xml_, 0, span.begin);
        skeleton += "<" + qname + ">" + kCellsMarker + "</" + qname + ">";
        skeleton.append(xml_, span.end, std::string::npos);
    } else {
        skeleton = xml_;
        sheet_data_inner_begin_ = sheet_data_inner_end_ = 0;
    }
    // The default options drop the declaration, comments and processing instructions, which would
    // then be missing from the saved part, and the marker is itself a processing instruction. The
    // doctype is kept so that the check below can see it. White space that is an element's only
    // content is kept too, since it can be its text.
    const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata_single | pugi::parse_declaration |
                             pugi::parse_doctype | pugi::parse_pi | pugi::parse_comments;
    const pugi::xml_parse_result result = skeleton_.load_buffer(skeleton.data(), skeleton.size(), options);
    if (!result) return bad(result.description());
    for (pugi::xml_node n = skeleton_.first_child(); n; n = n.next_sibling()) {
        if (n.type() == pugi::node_doctype)
            return Error{"工作簿部件 " + part_name + " 含有文档类型声明(DTD)，出于安全原因拒绝读取"};
    }
    pugi::xml_node root = dom::root_element(skeleton_);
    if (!root) return bad("no root element");
    if (!span.found) {
        pugi::xml_node sd = dom::insert_in_order(root, qualified("sheetData"), "sheetData", kWorksheetOrder);
        // With the inner bounds at 0, an unedited sheet puts nothing at this marker.
        sd.append_child(pugi::node_pi).set_name("norvelle-cells");
        const std::string_view pfx = dom::prefix(root);
        sheet_data_prefix_ = pfx.empty() ? std::string() : std::string(pfx) + ":";
    }
    return {};
}

// Single-cell hyperlinks go into a map by position and range hyperlinks into a rectangle index,
// both pointing at entries of hyperlinks_. Merges are split into hidden cells listed one by one
// and large ranges kept as rectangles. Entries whose ref does not parse are left out.
void WorksheetPart::index_links_and_merges(const Relationships* rels) {
    const pugi::xml_node root = dom::root_element(skeleton_);
    if (pugi::xml_node links = dom::child(root, "hyperlinks")) {
        std::vector<RectIndex::Rect> ranges;
        for (pugi::xml_node h = links.first_child(); h; h = h.next_sibling()) {
            if (h.type() != pugi::node_element || dom::local_name(h) != "hyperlink") continue;
            Hyperlink link{};
            if (!parse_range_reference(h.attribute("ref").value(), link.r1, link.c1, link.r2, link.c2)) continue;
            const pugi::xml_attribute id = dom::relationship_attribute(h, "id");
            // A hyperlink without a usable relationship, such as one with only a location, is
            // still indexed but has no target. It therefore takes part in lookups and yields none.
            if (id && rels) {
                if (const Relationship* rel = rels->by_id(id.value()); rel && !rel->target.empty())
                    link.target = rel->target;
            }
            const std::size_t index = hyperlinks_.size();
            hyperlinks_.push_back(std::move(link));
            const Hyperlink& l = hyperlinks_.back();
            // emplace keeps what is already there, so of two hyperlinks on one cell the first is
            // used.
            if (l.r1 == l.r2 && l.c1 == l.c2) single_cell_links_.emplace(key(l.r1, l.c1), index);
            else ranges.push_back({l.r1, l.c1, l.r2, l.c2, index});
        }
        range_links_.build(std::move(ranges));
    }
    if (pugi::xml_node merges = dom::child(root, "mergeCells")) {
        std::uint64_t budget = kRangeCellBudget;
        std::vector<RectIndex::Rect> large;
        for (pugi::xml_node m = merges.first_child(); m; m = m.next_sibling()) {
            if (m.type() != pugi::node_element || dom::local_name(m) != "mergeCell") continue;
            Merge mg{};
            if (!parse_range_reference(m.attribute("ref").value(), mg.r1, mg.c1, mg.r2, mg.c2)) continue;
            // The product is taken in 64 bits, since a merge over whole columns and rows can
            // exceed 32 bits. B2:D4 gives 3 * 3 = 9 cells, of which 8 are hidden. An area of 1
            // hides nothing and is passed over.
            const std::uint64_t area = static_cast<std::uint64_t>(mg.r2 - mg.r1 + 1) * (mg.c2 - mg.c1 + 1);
            if (area <= 1) continue;
            merge_last_columns_.emplace(key(mg.r1, mg.c1), mg.c2);
            if (area <= kSmallMergeArea && area <= budget) {
                budget -= area;
                for (std::uint32_t r = mg.r1; r <= mg.r2; ++r) {
                    for (std::uint32_t c = mg.c1; c <= mg.c2; ++c) {
                        if (r != mg.r1 || c != mg.c1) merge_hidden_cells_.insert(key(r, c));
                    }
                }
            } else {
                // The rectangle carries its index in large_merges_, where hidden_by_merge looks up
                // the top-left cell. It must be taken before the merge is appended.
                large.push_back({mg.r1, mg.c1, mg.r2, mg.c2, large_merges_.size()});
                large_merges_.push_back(mg);
            }
        }
        large_merge_index_.build(std::move(large));
    }
}

const WorksheetPart::RowRec* WorksheetPart::find_row(std::uint32_t r) const {
    auto it = std::lower_bound(rows_.begin(), rows_.end(), r, [](const RowRec& a, std::uint32_t v) { return a.r < v; });
    if (it == rows_.end() || it->r != r) return nullptr;
    return &*it;
}

// Finds the current XML of a cell: the original bytes for an untouched row, otherwise the edited
// copy or the added row. Once a row has been copied, its records in cells_ are out of date and are
// not consulted. The view points into xml_ or into an edited cell's string, so it must not be kept
// across an edit.
std::optional<std::string_view> WorksheetPart::cell_xml(std::uint32_t row, std::uint32_t col) const {
    const EditedRow* edited = nullptr;
    if (const RowRec* rec = find_row(row)) {
        if (rec->edit < 0) {
            const auto first = cells_.begin() + rec->first_cell;
            const auto last = first + rec->cell_count;
            auto it = std::lower_bound(first, last, col, [](const CellRef& c, std::uint32_t v) { return c.col < v; });
            if (it == last || it->col != col) return std::nullopt;
            return std::string_view(xml_).substr(it->offset, it->length);
        }
        edited = &edits_[static_cast<std::size_t>(rec->edit)];
    } else if (auto it = added_rows_.find(row); it != added_rows_.end()) {
        edited = &it->second;
    }
    if (!edited) return std::nullopt;
    auto it = std::lower_bound(edited->cells.begin(), edited->cells.end(), col,
                               [](const EditedCell& c, std::uint32_t v) { return c.col < v; });
    if (it == edited->cells.end() || it->col != col) return std::nullopt;
    return std::string_view(it->xml);
}

// Merges two ascending sequences, the loaded rows and the added ones, so that rows arrive in
// order. A number is in only one of them, because edit_row adds a row only when no loaded row has
// that number. With loaded rows 1 and 5 and added row 3, the calls are 1, 3, 5. The list passed to
// `fn` is reused for the next row, so it must be copied to be kept, and `fn` must not edit the
// sheet.
void WorksheetPart::for_each_row(const std::function<void(std::uint32_t, const RowCells&)>& fn) const {
    RowCells cells;
    const auto emit_edited = [&](std::uint32_t r, const EditedRow& row) {
        cells.clear();
        for (const EditedCell& c : row.cells) cells.emplace_back(c.col, c.xml);
        fn(r, cells);
    };
    auto added = added_rows_.begin();
    for (const RowRec& rec : rows_) {
        while (added != added_rows_.end() && added->first < rec.r) {
            emit_edited(added->first, added->second);
            ++added;
        }
        if (rec.edit >= 0) {
            emit_edited(rec.r, edits_[static_cast<std::size_t>(rec.edit)]);
            continue;
        }
        cells.clear();
        for (std::uint32_t i = 0; i < rec.cell_count; ++i) {
            const CellRef& c = cells_[rec.first_cell + i];
            cells.emplace_back(c.col, std::string_view(xml_).substr(c.offset, c.length));
        }
        fn(rec.r, cells);
    }
    for (; added != added_rows_.end(); ++added) emit_edited(added->first, added->second);
}

void WorksheetPart::for_each_cell(
    const std::function<void(std::uint32_t, std::uint32_t, std::string_view)>& fn) const {
    for_each_row([&](std::uint32_t r, const RowCells& cells) {
        for (const auto& [col, xml] : cells) fn(r, col, xml);
    });
}

void WorksheetPart::for_each_stored_value(const std::function<void(const CellPos&, const CellValue&)>& fn) const {
    const bool any_merge = !merge_hidden_cells_.empty() || !large_merges_.empty();
    // value() reads the first row stored under a number and in it the first cell of
    // a column. Repeats (which the file format does not allow) still count where
    // their own value is not empty, with what value() reads there.
    bool first_row = true;
    // Rows and columns start at 1, so 0 stands for no previous row or column.
    std::uint32_t prev_r = 0;
    CellValue first_value;
    for_each_row([&](std::uint32_t r, const RowCells& cells) {
        const bool repeated_row = !first_row && r == prev_r;
        first_row = false;
        prev_r = r;
        std::uint32_t prev_col = 0;
        for (const auto& [col, xml] : cells) {
            if (any_merge && hidden_by_merge(r, col)) continue;
            if (repeated_row || col == prev_col) {
                if (parse_cell_value(xml, strings_).type == CellType::Empty) continue;
                fn({r, col}, repeated_row ? value(r, col) : first_value);
                continue;
            }
            prev_col = col;
            first_value = parse_cell_value(xml, strings_);
            if (first_value.type != CellType::Empty) fn({r, col}, first_value);
        }
    });
}

// Without a hyperlink target the stored cells are the whole answer, and one forward pass reads
// them. Otherwise positions are collected first and each value is looked up by binary search,
// because a linked cell may not be stored at all.
void WorksheetPart::for_each_content(const std::function<void(const CellPos&, const CellValue&)>& fn) const {
    const bool any_link_target = std::any_of(hyperlinks_.begin(), hyperlinks_.end(),
                                             [](const Hyperlink& l) { return l.target && !l.target->empty(); });
    if (!any_link_target) return for_each_stored_value(fn);
    // Hyperlinks add positions, stored or not: read each where content_positions() puts it.
    for (const CellPos& pos : content_positions()) fn(pos, value(pos.row, pos.col));
}

// Small merges answer from the set of hidden cells, large ones from the rectangle index, where
// every cell but the top-left counts as hidden. In a large merge that starts at A1, A1 gives false
// and B1 gives true.
bool WorksheetPart::hidden_by_merge(std::uint32_t row, std::uint32_t col) const {
    if (!merge_hidden_cells_.empty() && merge_hidden_cells_.count(key(row, col))) return true;
    const auto m = large_merge_index_.find(row, col);
    return m && (row != large_merges_[*m].r1 || col != large_merges_[*m].c1);
}

std::optional<std::uint32_t> WorksheetPart::merge_last_column(std::uint32_t row, std::uint32_t col) const {
    const auto it = merge_last_columns_.find(key(row, col));
    if (it == merge_last_columns_.end()) return std::nullopt;
    return it->second;
}

CellValue WorksheetPart::value(std::uint32_t row, std::uint32_t col) const {
    if (hidden_by_merge(row, col)) return {};
    const auto xml = cell_xml(row, col);
    if (!xml) return {};
    return parse_cell_value(*xml, strings_);
}

// A hyperlink on the single cell goes before a range that covers it, even when the single one has
// no target; the range is then not asked.
std::optional<std::string> WorksheetPart::hyperlink_target(std::uint32_t row, std::uint32_t col) const {
    if (hyperlinks_.empty() || hidden_by_merge(row, col)) return std::nullopt;
    if (auto it = single_cell_links_.find(key(row, col)); it != single_cell_links_.end())
        return hyperlinks_[it->second].target;
    if (const auto i = range_links_.find(row, col)) return hyperlinks_[*i].target;
    return std::nullopt;
}

// Collects the stored cells with a value, then adds the cells covered by hyperlinks that have a
// target. The added positions come in hyperlink order and can repeat stored ones, so the list is
// sorted and made unique when any were added. Without them it is already in row-major order.
std::vector<CellPos> WorksheetPart::content_positions() const {
    std::vector<CellPos> out;
    out.reserve(cells_.size());
    const bool any_merge = !merge_hidden_cells_.empty() || !large_merges_.empty();
    for_each_stored_value([&](const CellPos& pos, const CellValue&) { out.push_back(pos); });
    bool added = false;
    std::uint64_t budget = kRangeCellBudget;
    std::vector<RectIndex::Rect> too_large;
    for (const Hyperlink& l : hyperlinks_) {
        if (!l.target || l.target->empty()) continue;
        // Ranges are cut to the used range, so a link on A1:A1048576 in a sheet whose cells end at
        // row 50 adds 50 positions. A range that starts beyond the used range adds none.
        const std::uint32_t r2 = std::min(l.r2, max_row_);
        const std::uint32_t c2 = std::min(l.c2, max_col_);
        if (l.r1 > r2 || l.c1 > c2) continue;
        const std::uint64_t area = static_cast<std::uint64_t>(r2 - l.r1 + 1) * (c2 - l.c1 + 1);
        added = true;
        // The budget is shared by all the hyperlinks of the sheet, which bounds the memory used
        // however many large ranges there are. A range that no longer fits waits for the pass over
        // the stored cells below.
        if (area <= budget) {
            budget -= area;
            for (std::uint32_t r = l.r1; r <= r2; ++r) {
                for (std::uint32_t c = l.c1; c <= c2; ++c) {
                    if (!any_merge || !hidden_by_merge(r, c)) out.push_back({r, c});
                }
            }
        } else {
            too_large.push_back({l.r1, l.c1, r2, c2, too_large.size()});
        }
    }
    // Ranges too large to spell out: their stored cells only, found in one pass for all of them.
    if (!too_large.empty()) {
        RectIndex index;
        index.build(std::move(too_large));
        for_each_cell([&](std::uint32_t r, std::uint32_t c, std::string_view) {
            if (index.find(r, c) && !(any_merge && hidden_by_merge(r, c))) out.push_back({r, c});
        });
    }
    if (added) {
        const auto less = [](const CellPos& a, const CellPos& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; };
        std::sort(out.begin(), out.end(), less);
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }
    return out;
}

// Copies a loaded row into editable strings. Attribute values are taken as they stand in the
// source and written back the same way, so they stay escaped. The row and each cell get an
// explicit r where it was missing, because a cell inserted later would otherwise shift the
// positions of those that rely on their order.
WorksheetPart::EditedRow WorksheetPart::materialize(const RowRec& rec) const {
    EditedRow row;
    const std::string_view bytes = std::string_view(xml_).substr(rec.offset, rec.length);
    xml::Scanner sc(bytes);
    xml::Token t;
    sc.next(t);
    row.qname = std::string(t.name);
    std::string_view attrs = t.attrs, name, value;
    if (!rec.has_r) row.attrs.emplace_back("r", std::to_string(rec.r));
    while (xml::next_attribute(attrs, name, value)) row.attrs.emplace_back(std::string(name), std::string(value));
    // Offset within the row just past the cell that ends last. The maximum is needed because the
    // cells may have been sorted by column, so the last one in the list need not be the last in
    // the text.
    std::size_t after_cells = rec.start_tag_length;
    for (std::uint32_t i = 0; i < rec.cell_count; ++i) {
        const CellRef& c = cells_[rec.first_cell + i];
        std::string cell(xml_, c.offset, c.length);
        std::string_view ignored;
        xml::Scanner cs(cell);
        xml::Token ct;
        cs.next(ct);
        if (!xml::find_attribute(ct.attrs, "r", ignored)) insert_attribute(cell, "r", cell_reference(rec.r, c.col));
        row.cells.push_back({c.col, std::move(cell)});
        after_cells = std::max<std::size_t>(after_cells, c.offset + c.length - rec.offset);
    }
    // A self-closing row is as long as its start tag and has no end tag to look for. Otherwise the
    // last opening bracket begins the row's end tag, and what lies between the cells and it, such
    // as an extLst, is kept as the tail.
    if (rec.length > rec.start_tag_length) {
        const std::size_t end_tag = bytes.rfind('<');
        if (end_tag != std::string_view::npos && end_tag > after_cells) {
            std::string_view tail = bytes.substr(after_cells, end_tag - after_cells);
            while (!tail.empty() && (tail.front() == ' ' || tail.front() == '\n' || tail.front() == '\r' || tail.front() == '\t'))
                tail.remove_prefix(1);
            row.tail = std::string(tail);
        }
    }
    return row;
}

// Every cell or row height edit goes through here. The first edit of a loaded row copies it into
// edits_ and stores the index in its record; later edits reuse that copy. A number that no loaded
// row has gets an empty row in added_rows_. From then on serialize_cells rebuilds the cell data
// row by row. Do not hold the returned reference across another call, which can add to edits_.
WorksheetPart::EditedRow& WorksheetPart::edit_row(std::uint32_t r) {
    cells_changed_ = true;
    auto it = std::lower_bound(rows_.begin(), rows_.end(), r, [](const RowRec& a, std::uint32_t v) { return a.r < v; });
    if (it != rows_.end() && it->r == r) {
        if (it->edit < 0) {
            edits_.push_back(materialize(*it));
            it->edit = static_cast<std::int32_t>(edits_.size() - 1);
        }
        return edits_[static_cast<std::size_t>(it->edit)];
    }
    auto [added, inserted] = added_rows_.try_emplace(r);
    if (inserted) {
        added->second.qname = sheet_data_prefix_ + "row";
        added->second.attrs.emplace_back("r", std::to_string(r));
    }
    return added->second;
}

// Escapes for the file format are applied first and XML escaping after them, since the first step
// works on the text itself and the second on how it is written. Inner elements take the cell's
// namespace prefix, which replace_cell passes in.
void WorksheetPart::set_cell_text(std::uint32_t row, std::uint32_t col, const std::string& text) {
    replace_cell(row, col, " t=\"inlineStr\"", [&](const std::string& p) {
        std::string xml = "<" + p + "is><" + p + "t";
        if (needs_space_preserve(text)) xml += " xml:space=\"preserve\"";
        xml += ">";
        xml::escape_text(xml::encode_ooxml_escapes(text), xml);
        xml += "</" + p + "t></" + p + "is>";
        return xml;
    });
}

// Stores an error cell whose cached value is #VALUE! and whose vm attribute points to the value
// metadata, where the rich value is named. The metadata entry has to be made by the caller;
// nothing here checks that it exists.
void WorksheetPart::set_cell_rich_value(std::uint32_t row, std::uint32_t col, std::uint32_t vm) {
    replace_cell(row, col, " t=\"e\" vm=\"" + std::to_string(vm) + "\"",
                 [](const std::string& p) { return "<" + p + "v>#VALUE!</" + p + "v>"; });
}

// The formula is written as given apart from XML escaping. The cached value is an empty string
// until an application calculates the formula.
void WorksheetPart::set_cell_formula(std::uint32_t row, std::uint32_t col, const std::string& formula) {
    replace_cell(row, col, " t=\"str\"", [&](const std::string& p) {
        std::string xml = "<" + p + "f>";
        xml::escape_text(formula, xml);
        return xml + "</" + p + "f><" + p + "v></" + p + "v>";
    });
}

// Shared by the three setters: rebuilds the cell from its position, the attributes it may keep,
// the new type attributes and the body, which gets the namespace prefix with its colon or an empty
// string. A missing cell is inserted at its sorted place. If the old cell held the text of a
// shared formula, the cells that depend on it get formulas of their own.
void WorksheetPart::replace_cell(std::uint32_t row, std::uint32_t col, const std::string& type_attributes,
                                 const std::function<std::string(const std::string&)>& body) {
    std::string shared_group, shared_text;  // set when the cell holds a shared formula's text
    EditedRow& edited = edit_row(row);
    auto it = std::lower_bound(edited.cells.begin(), edited.cells.end(), col,
                               [](const EditedCell& c, std::uint32_t v) { return c.col < v; });
    const bool exists = it != edited.cells.end() && it->col == col;
    std::string qname = sheet_data_prefix_ + "c";
    std::string kept;  // the attributes that stay: style and the like
    if (exists) {
        xml::Scanner sc(it->xml);
        xml::Token t;
        sc.next(t);
        qname = std::string(t.name);
        std::string_view attrs = t.attrs, name, value;
        while (xml::next_attribute(attrs, name, value)) {
            // r is written anew, and t, cm and vm describe the old value, so keeping them would
            // make the cell contradict its new content. The rest, style included, is copied as it
            // stands.
            if (name == "r" || name == "t" || name == "cm" || name == "vm") continue;
            kept += " " + std::string(name) + "=\"" + std::string(value) + "\"";
        }
        while (!t.self_closing && sc.next(t)) {
            if (t.kind == xml::Token::StartTag && xml::local_name(t.name) == "f") {
                removed_formula_ = true;
                std::string_view type, ref, si;
                // Only the cell that has both ref and a text carries the formula for its group.
                // Replacing a cell that merely refers to the group leaves the others intact, so
                // nothing is recorded for it.
                if (xml::find_attribute(t.attrs, "t", type) && type == "shared" && xml::find_attribute(t.attrs, "ref", ref) &&
                    xml::find_attribute(t.attrs, "si", si) && !t.self_closing) {
                    shared_group = std::string(si);
                    xml::read_text_of(sc, shared_text);
                }
                break;
            }
        }
    }
    const std::string_view pfx = xml::prefix_of(qname);
    const std::string p = pfx.empty() ? std::string() : std::string(pfx) + ":";
    std::string xml = "<" + qname + " r=\"" + cell_reference(row, col) + "\"" + kept + type_attributes + ">" + body(p) +
                      "</" + qname + ">";
    if (exists) {
        it->xml = std::move(xml);
    } else {
        edited.cells.insert(it, {col, std::move(xml)});
        // A row's spans are a hint that a new cell can make wrong.
        edited.attrs.erase(std::remove_if(edited.attrs.begin(), edited.attrs.end(),
                                          [](const auto& a) { return a.first == "spans"; }),
                           edited.attrs.end());
    }
    // content_positions() cuts hyperlink ranges to these limits, so they must grow with new cells.
    // They are never lowered here.
    max_row_ = std::max(max_row_, row);
    max_col_ = std::max(max_col_, col);
    // Comes last because it edits other rows through edit_row, and `edited` and `it` must no
    // longer be in use by then.
    if (!shared_group.empty()) unshare_formula(shared_group, row, col, shared_text);
}

// Gives each remaining cell of the group its own copy of the formula, moved by its distance from
// the cell that held the text. If C2 held A2*2 for the group, C4 lies 2 rows and 0 columns away
// and gets A4*2. Members are collected first and edited afterwards, since edit_row changes the
// rows that the walk is reading.
void WorksheetPart::unshare_formula(const std::string& group, std::uint32_t row, std::uint32_t col,
                                    const std::string& formula) {
    // The cells that share the formula: <f t="shared" si="group"/> without a text of their own.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> members;
    for_each_cell([&](std::uint32_t r, std::uint32_t c, std::string_view cell) {
        // A quick test that spares most cells the scan. A match can also come from other text, so
        // the formula's attributes are still checked.
        if (cell.find("shared") == std::string_view::npos) return;
        xml::Scanner sc(cell);
        xml::Token t;
        while (sc.next(t)) {
            if (t.kind != xml::Token::StartTag || xml::local_name(t.name) != "f") continue;
            std::string_view type, si, ref;
            if (xml::find_attribute(t.attrs, "t", type) && type == "shared" && xml::find_attribute(t.attrs, "si", si) &&
                si == group && !xml::find_attribute(t.attrs, "ref", ref))
                members.emplace_back(r, c);
            return;
        }
    });
    for (const auto& [r, c] : members) {
        EditedRow& edited = edit_row(r);
        auto it = std::lower_bound(edited.cells.begin(), edited.cells.end(), c,
                                   [](const EditedCell& e, std::uint32_t v) { return e.col < v; });
        if (it == edited.cells.end() || it->col != c) continue;
        xml::Scanner sc(it->xml);
        xml::Token t;
        while (sc.next(t)) {
            if (t.kind != xml::Token::StartTag || xml::local_name(t.name) != "f") continue;
            const std::size_t begin = t.begin;
            std::size_t end = t.end;
            std::string error;
            if (!t.self_closing && !xml::skip_subtree(sc, t.name, end, error)) break;
            // Built in full before the replacement, because t.name is a view into the string that
            // is about to change; for the same reason the loop ends right after it. The rest of
            // the cell stays, its cached value included.
            std::string own = "<" + std::string(t.name) + ">";
            xml::escape_text(shift_formula(formula, static_cast<int>(r) - static_cast<int>(row),
                                           static_cast<int>(c) - static_cast<int>(col)),
                             own);
            own += "</" + std::string(t.name) + ">";
            it->xml.replace(begin, end - begin, own);
            break;
        }
    }
}

// Each attribute is overwritten where it exists and appended only where it does not, since XML
// forbids the same attribute twice on one element. customHeight marks the height as set by hand,
// so that applications do not fit it to the content again. A row that was not stored is created
// without cells.
void WorksheetPart::set_row_height(std::uint32_t row, double points) {
    EditedRow& edited = edit_row(row);
    const auto set = [&](const char* name, const std::string& value) {
        for (auto& a : edited.attrs) {
            if (a.first == name) {
                a.second = value;
                return;
            }
        }
        edited.attrs.emplace_back(name, value);
    };
    set("ht", format_number(points));
    set("customHeight", "1");
}

// Writes names, values and cells without escaping, as they are already held in their XML form. The
// row number is among the attributes, put there by materialize or edit_row.
void WorksheetPart::serialize_row(const EditedRow& row, std::uint32_t r, std::string& out) const {
    (void)r;
    out += '<';
    out += row.qname;
    for (const auto& [name, value] : row.attrs) {
        out += ' ';
        out += name;
        out += "=\"";
        out += value;
        out += '"';
    }
    if (row.cells.empty() && row.tail.empty()) {
        out += "/>";
        return;
    }
    out += '>';
    for (const EditedCell& c : row.cells) out += c.xml;
    out += row.tail;
    out += "</";
    out += row.qname;
    out += '>';
}

// Without cell edits the inner text goes out byte for byte. After an edit the rows are written in
// ascending order from both sequences: copied rows from edits_, untouched ones straight from xml_,
// and added ones in between. White space between the rows is not carried over.
void WorksheetPart::serialize_cells(std::string& out) const {
    if (!cells_changed_) {
        out.append(xml_, sheet_data_inner_begin_, sheet_data_inner_end_ - sheet_data_inner_begin_);
        return;
    }
    auto added = added_rows_.begin();
    for (const RowRec& rec : rows_) {
        while (added != added_rows_.end() && added->first < rec.r) {
            serialize_row(added->second, added->first, out);
            ++added;
        }
        if (rec.edit >= 0) {
            serialize_row(edits_[static_cast<std::size_t>(rec.edit)], rec.r, out);
        } else if (rec.has_r) {
            out.append(xml_, rec.offset, rec.length);
        } else {
            // Rows without r follow the previous row; once rows are added that no longer holds.
            std::string row(xml_, rec.offset, rec.length);
            insert_attribute(row, "r", std::to_string(rec.r));
            out += row;
        }
    }
    for (; added != added_rows_.end(); ++added) serialize_row(added->second, added->first, out);
}

// Writes the skeleton and puts the cell data where the marker stands. If the marker is not in the
// text, the skeleton alone is returned.
std::string WorksheetPart::serialize() const {
    const std::string skeleton = dom::serialize(skeleton_);
    const std::size_t marker = skeleton.find(kCellsMarker);
    if (marker == std::string::npos) return skeleton;
    // Built in place: the cell data is most of the part, and it is copied once.
    std::string out;
    // An estimate to avoid repeated growth; the string still grows if edited rows need more.
    out.reserve(skeleton.size() + (sheet_data_inner_end_ - sheet_data_inner_begin_) + added_rows_.size() * 64 +
                edits_.size() * 64);
    out.append(skeleton, 0, marker);
    serialize_cells(out);
    out.append(skeleton, marker + std::char_traits<char>::length(kCellsMarker), std::string::npos);
    return out;
}

std::string WorksheetPart::qualified(std::string_view local) const {
    return dom::same_prefix(dom::root_element(skeleton_), local);
}

// Column entries cover ranges, so one that includes `col` is split to leave the neighbors as they
// are: for column 3 in an entry from 2 to 5, the result is 2 to 2, 3 to 3 and 4 to 5. When no
// entry covers the column, a new one is inserted at its sorted place, and the cols element is
// created if the sheet has none.
void WorksheetPart::set_column_width(std::uint32_t col, double characters) {
    pugi::xml_node root = dom::root_element(skeleton_);
    const std::string width = format_number(characters);
    std::vector<pugi::xml_node> all;
    pugi::xml_node last_cols;
    for (pugi::xml_node cols = root.first_child(); cols; cols = cols.next_sibling()) {
        if (cols.type() != pugi::node_element || dom::local_name(cols) != "cols") continue;
        last_cols = cols;
        for (pugi::xml_node c = cols.first_child(); c; c = c.next_sibling()) {
            if (c.type() == pugi::node_element && dom::local_name(c) == "col") all.push_back(c);
        }
    }
    skeleton_changed_ = true;
    for (pugi::xml_node c : all) {
        const std::uint32_t min = c.attribute("min").as_uint();
        const std::uint32_t max = c.attribute("max").as_uint();
        // An entry without min and max reads as 0 to 0 and so matches no column.
        if (col < min || col > max) continue;
        pugi::xml_node parent = c.parent();
        // The copies are made before the width is set below, so both sides keep the old width and
        // the other attributes of the entry.
        if (min < col) {
            pugi::xml_node left = parent.insert_copy_before(c, c);
            left.attribute("max").set_value(col - 1);
        }
        if (max > col) {
            pugi::xml_node right = parent.insert_copy_after(c, c);
            right.attribute("min").set_value(col + 1);
        }
        c.attribute("min").set_value(col);
        c.attribute("max").set_value(col);
        dom::set_attribute(c, "width", width);
        dom::set_attribute(c, "customWidth", "1");
        return;
    }
    pugi::xml_node before;
    for (pugi::xml_node c : all) {
        // The first entry that starts after the column marks the place for the new one, as the
        // entries have to stay in ascending order. If there is none, the new entry goes to the end
        // of the last cols element.
        if (c.attribute("min").as_uint() > col) {
            before = c;
            break;
        }
    }
    pugi::xml_node node;
    if (before) {
        node = before.parent().insert_child_before(dom::same_prefix(before, "col").c_str(), before);
    } else {
        if (!last_cols) last_cols = dom::insert_in_order(root, qualified("cols"), "cols", kWorksheetOrder);
        node = last_cols.append_child(dom::same_prefix(last_cols, "col").c_str());
    }
    node.append_attribute("min") = col;
    node.append_attribute("max") = col;
    node.append_attribute("width") = width.c_str();
    node.append_attribute("customWidth") = "1";
}

// Works on the first sheetView and its first selection and creates whatever is missing on the way
// down. skeleton_changed_ is set only when an element was added or set_attribute reports a change,
// so a sheet already at A1 is not marked.
void WorksheetPart::reset_view() {
    pugi::xml_node root = dom::root_element(skeleton_);
    pugi::xml_node views = dom::child(root, "sheetViews");
    if (!views) {
        views = dom::insert_in_order(root, qualified("sheetViews"), "sheetViews", kWorksheetOrder);
        skeleton_changed_ = true;
    }
    pugi::xml_node view = dom::child(views, "sheetView");
    if (!view) {
        view = views.append_child(dom::same_prefix(views, "sheetView").c_str());
        // The schema requires this attribute; 0 refers to the first workbook view.
        view.append_attribute("workbookViewId") = "0";
        skeleton_changed_ = true;
    }
    if (dom::set_attribute(view, "topLeftCell", "A1")) skeleton_changed_ = true;
    pugi::xml_node selection = dom::child(view, "selection");
    if (!selection) {
        selection = dom::insert_in_order(view, dom::same_prefix(view, "selection"), "selection", kSheetViewOrder);
        skeleton_changed_ = true;
    }
    if (dom::set_attribute(selection, "activeCell", "A1")) skeleton_changed_ = true;
    if (dom::set_attribute(selection, "sqref", "A1")) skeleton_changed_ = true;
}

void WorksheetPart::set_tab_selected(bool selected) {
    pugi::xml_node root = dom::root_element(skeleton_);
    pugi::xml_node views = dom::child(root, "sheetViews");
    if (!views) {
        // A sheet without views already counts as not selected, so there is nothing to create or
        // mark as changed.
        if (!selected) return;
        views = dom::insert_in_order(root, qualified("sheetViews"), "sheetViews", kWorksheetOrder);
        pugi::xml_node view = views.append_child(dom::same_prefix(views, "sheetView").c_str());
        view.append_attribute("workbookViewId") = "0";
        skeleton_changed_ = true;
    }
    if (dom::set_tab_selected(views, selected)) skeleton_changed_ = true;
}

// Empty when the sheet has no drawing, and also when the drawing element lacks its relationship
// id, since a missing attribute reads as an empty string.
std::string WorksheetPart::drawing_relationship_id() const {
    const pugi::xml_node drawing = dom::child(dom::root_element(skeleton_), "drawing");
    if (!drawing) return {};
    return dom::relationship_attribute(drawing, "id").value();
}

// Adds the element without looking for an existing one, and a worksheet may have only one drawing.
// Call it only after drawing_relationship_id() came back empty.
void WorksheetPart::add_drawing_reference(const std::string& relationship_id) {
    pugi::xml_node root = dom::root_element(skeleton_);
    // Strict and transitional files use different namespaces for relationship ids, and the id has
    // to be in the one that fits the root element's namespace.
    const bool strict = text::starts_with(dom::namespace_of_prefix(root, dom::prefix(root)), "http://purl.oclc.org/");
    const char* uri = strict ? ns::kStrictRelationships : ns::kRelationships;
    std::string pfx;
    // An attribute without a prefix is in no namespace, so a default declaration of the right one
    // is not enough and a named prefix is needed. If r is already bound to something else, r1, r2
    // and so on are tried until one is free.
    if (!dom::prefix_for_namespace(root, uri, pfx) || pfx.empty()) {
        pfx = "r";
        for (int i = 1; !dom::namespace_of_prefix(root, pfx).empty(); ++i) pfx = "r" + std::to_string(i);
        root.append_attribute(("xmlns:" + pfx).c_str()) = uri;
    }
    pugi::xml_node drawing = dom::insert_in_order(root, qualified("drawing"), "drawing", kWorksheetOrder);
    drawing.append_attribute((pfx + ":id").c_str()) = relationship_id.c_str();
    skeleton_changed_ = true;
}

}  // namespace norvelle::xlsx
