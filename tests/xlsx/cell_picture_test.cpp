// Pictures in cells, in Excel's and in WPS's form. Excel's own reference
// workbooks are rebuilt with our layer and compared part by part; appending to
// workbooks that have metadata or rich values of their own keeps theirs; and
// every output is read by openpyxl, LibreOffice and the schemas.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "cell_picture_graph.h"
#include "package_fixture.h"
#include "support/test_support.h"
#include "support/xlsx_check.h"
#include "xlsx/workbook.h"

namespace norvelle::test {
namespace {

using xlsx::CellPictureForm;
using xlsx::CellPos;
using xlsx::Workbook;

std::string reference_path(const std::string& name) { return reference_workbook(name + ".xlsx"); }

// Turns a load error into an exception, which gtest reports as a failure of the running test with
// the message. Callers can therefore use the workbook directly without checking it.
Workbook load(const std::string& path) {
    auto wb = Workbook::load(path);
    if (!wb) throw std::runtime_error(wb.error().message);
    return std::move(*wb);
}

// The braces pick the constructor that takes an iterator range, since string iterators are not
// byte values.
std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// "A1" -> {1, 1}
CellPos at(const std::string& ref) {
    // Column letters are read as base 26 with A as 1, then the rest is the row: "AB12" gives 1 *
    // 26 + 2 = 28 and returns {12, 28}. The letters must be capitals, and a reference without a
    // row number makes stoul throw.
    std::uint32_t col = 0;
    std::size_t i = 0;
    while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) col = col * 26 + (ref[i++] - 'A' + 1);
    return {static_cast<std::uint32_t>(std::stoul(ref.substr(i))), col};
}

// Relationship (type, target) pairs of a rels part, in order, for the types given by last segment.
std::vector<std::string> relationships(const std::string& rels_xml, const std::set<std::string>& types) {
    std::vector<std::string> out;
    const std::regex rel("<Relationship ([^>]*)/>");
    const std::regex type("Type=\"([^\"]*)\""), target("Target=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(rels_xml.begin(), rels_xml.end(), rel); it != std::sregex_iterator(); ++it) {
        // The attributes are copied into a named string because the matches t and g point into it
        // and are read further down.
        const std::string attrs = (*it)[1];
        std::smatch t, g;
        // Type and Target are searched for separately, so their order inside the element does not
        // matter here, unlike in part_of.
        std::regex_search(attrs, t, type);
        std::regex_search(attrs, g, target);
        const std::string ty = t[1];
        // Compares the text after the last slash, so ".../relationships/sheetMetadata" is looked
        // up as "sheetMetadata". The output keeps the full type, so a wrong prefix still shows up
        // in a comparison.
        if (types.count(ty.substr(ty.rfind('/') + 1))) out.push_back(ty + " -> " + g[1].str());
    }
    return out;
}

// Override elements (part name, content type) of the content types, for these parts.
std::vector<std::string> overrides(const std::string& types_xml, const std::set<std::string>& parts) {
    std::vector<std::string> out;
    // The slash before the part name stays outside the group, so `parts` holds names as the
    // package lists them, such as "xl/styles.xml". PartName has to come before ContentType.
    const std::regex over("<Override PartName=\"/([^\"]*)\" ContentType=\"([^\"]*)\"/>");
    for (auto it = std::sregex_iterator(types_xml.begin(), types_xml.end(), over); it != std::sregex_iterator(); ++it) {
        if (parts.count((*it)[1])) out.push_back((*it)[1].str() + " " + (*it)[2].str());
    }
    std::sort(out.begin(), out.end());  // their order carries no meaning
    return out;
}

// The last segments of the five workbook relationships that the Excel form needs. The tests use
// the set both as a filter and for its size: a workbook with more matching relationships than
// entries here has a part doubled.
const std::set<std::string> kRichTypes = {"sheetMetadata", "richValueRel", "rdRichValue", "rdRichValueStructure",
                                          "rdRichValueTypes"};

// The part a workbook relationship of this type (last segment) names.
std::string part_of(const Package& p, const std::string& type) {
    const std::string& rels = p.at("xl/_rels/workbook.xml.rels");
    // The slash before the type and the quote after it make the match exact, so "rdRichValue" does
    // not find "rdRichValueStructure". Type has to come before Target in the element.
    const std::regex rel("<Relationship [^>]*Type=\"[^\"]*/" + type + "\"[^>]*Target=\"([^\"]*)\"");
    std::smatch m;
    // No such relationship gives an empty name, and looking that up with Package::at then throws.
    if (!std::regex_search(rels, m, rel)) return {};
    return resolve_part("xl/workbook.xml", m[1]);
}

// One picture taken out by strip and put back by place. The sheet is a 0-based index in workbook
// order, while the row and column of the position start at 1.
struct Placed {
    std::size_t sheet = 0;
    CellPos at;
    CellPicture picture;
};

// Titles come in the order of the sheet elements, so an index into the result can be passed to
// Workbook::sheet. They are the raw attribute text, with XML escapes left in.
std::vector<std::string> sheet_titles(const Package& p) {
    std::vector<std::string> titles;
    const std::string& wb = p.at("xl/workbook.xml");
    const std::regex sheet("<sheet name=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(wb.begin(), wb.end(), sheet); it != std::sregex_iterator(); ++it)
        titles.push_back((*it)[1]);
    return titles;
}

// The reference without its pictures in cells: each such cell an empty cell that keeps its
// style (and hyperlink), the rich value parts, their relationships, overrides and media gone,
// other cell metadata (dynamic arrays) kept. The pictures come back in sheet and cell order.
Package strip(const Package& ref, std::vector<Placed>& placed) {
    // Read before anything is removed, as the chain from cell to media needs the very parts that
    // are dropped below.
    const CellPictures pictures = read_cell_pictures(ref);
    const std::vector<std::string> titles = sheet_titles(ref);
    for (const std::string& key : pictures.order) {
        // Splits at the last exclamation mark, since a sheet title may contain one itself:
        // "Sheet1!C2" gives "Sheet1" and "C2".
        const std::size_t bang = key.rfind('!');
        const auto title = std::find(titles.begin(), titles.end(), key.substr(0, bang));
        placed.push_back({static_cast<std::size_t>(title - titles.begin()), at(key.substr(bang + 1)),
                          pictures.cells.at(key)});
    }
    Package base = ref;
    // A set, because several cells can show the same media part and it should be dropped once.
    std::set<std::string> dropped;
    for (const char* type : {"richValueRel", "rdRichValue", "rdRichValueStructure", "rdRichValueTypes"}) {
        const std::string part = part_of(ref, type);
        dropped.insert(part);
        if (std::string(type) == "richValueRel") {
            // Builds the name of the relationships part that belongs to a part:
            // "xl/richData/richValueRel.xml" leads to "xl/richData/_rels/richValueRel.xml.rels".
            const std::string rels = part.substr(0, part.rfind('/')) + "/_rels/" + part.substr(part.rfind('/') + 1) + ".rels";
            dropped.insert(rels);
            // The media goes together with the relationships that lead to it. Otherwise the base
            // would still hold the pictures, and the rebuilt package would not show that our layer
            // adds them.
            for (const auto& [key, pic] : pictures.cells) dropped.insert(pic.media_part);
        }
    }
    const std::string metadata_part = part_of(ref, "sheetMetadata");
    std::string metadata = ref.at(metadata_part);
    // XLDAPR is the metadata type of dynamic arrays. Without it the part serves the pictures alone
    // and goes as a whole; with it the part stays, since array cells still point into it.
    if (metadata.find("XLDAPR") == std::string::npos) {
        dropped.insert(metadata_part);
    } else {
        // Only the rich value type (the last one) and its blocks go.
        metadata = std::regex_replace(metadata, std::regex("<metadataType name=\"XLRICHVALUE\"[^>]*/>"), "");
        // The lazy match ends at the first closing tag and so removes this one block. A dot does
        // not match a line break, so the block has to stand on one line.
        metadata = std::regex_replace(metadata, std::regex("<futureMetadata name=\"XLRICHVALUE\".*?</futureMetadata>"), "");
        metadata = std::regex_replace(metadata, std::regex("<valueMetadata.*?</valueMetadata>"), "");
        // The count has to follow the removal, two types less one. As the removed type was the
        // last, the remaining one keeps its position, and the cell metadata that refers to it by
        // number stays right.
        metadata = std::regex_replace(metadata, std::regex("<metadataTypes count=\"2\">"), "<metadataTypes count=\"1\">");
        base.put(metadata_part, metadata);
    }
    for (const std::string& part : dropped) base.drop(part);
    std::string rels = base.at("xl/_rels/workbook.xml.rels");
    std::string types = base.at("[Content_Types].xml");
    for (const std::string& part : dropped) {
        // Cuts off "xl/", so "xl/richData/rdrichvalue.xml" becomes the target
        // "richData/rdrichvalue.xml" as the workbook's relationships write it. This needs all
        // dropped names to lie below xl/. A name without a relationship or an override there
        // matches nothing and changes nothing.
        const std::string target = part.substr(3);  // relative to xl/
        rels = std::regex_replace(rels, std::regex("<Relationship [^>]*Target=\"" + target + "\"/>"), "");
        types = std::regex_replace(types, std::regex("<Override PartName=\"/" + part + "\"[^>]*/>"), "");
    }
    base.put("xl/_rels/workbook.xml.rels", rels);
    base.put("[Content_Types].xml", types);
    for (auto& [name, bytes] : base.entries) {
        // A rfind from position 0 is a test for the prefix, so worksheets are edited and other
        // parts are left alone.
        if (name.rfind("xl/worksheets/sheet", 0) != 0) continue;
        // The group keeps the reference and the style and drops the error type, vm and value: `<c
        // r="B2" s="3" t="e" vm="1"><v>#VALUE!</v></c>` becomes `<c r="B2" s="3"/>`. An array cell
        // with cm does not fit the pattern and stays as it is.
        bytes = std::regex_replace(bytes, std::regex("(<c r=\"[A-Z]+[0-9]+\"(?: s=\"[0-9]+\")?) t=\"e\" vm=\"[0-9]+\"><v>#VALUE!</v></c>"),
                                   "$1/>");
    }
    return base;
}

// Places the pictures in `base` with our layer and saves the result.
void place(const std::string& base_path, const std::vector<Placed>& placed, const std::string& out,
           CellPictureForm form) {
    // A failed ASSERT leaves this function but not the test that called it, so a caller that must
    // stop then has to ask HasFatalFailure(). ASSERT is also the reason why nothing is returned.
    Workbook wb = load(base_path);
    for (const Placed& p : placed) {
        ASSERT_TRUE(succeeded(wb.sheet(p.sheet).add_cell_picture_from_bytes(
            p.at, bytes_of(p.picture.media), {0, 0, p.picture.alt_text}, form)));
    }
    ASSERT_TRUE(succeeded(wb.save(out)));
}

// Every element with a count attribute has that many element children.
void expect_counts_consistent(const std::string& xml, const std::string& part) {
    // Finds opening tags that carry a count, whatever their name, so one call covers all such
    // lists in the part.
    const std::regex counted("<([A-Za-z:]+)[^>]* count=\"([0-9]+)\"[^>]*>");
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), counted); it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1];
        const std::size_t open = static_cast<std::size_t>(it->position()) + it->length();
        // Takes the first closing tag of the same name as the end, which holds as long as the
        // element does not contain another of its own name.
        const std::size_t close = xml.find("</" + name + ">", open);
        ASSERT_NE(close, std::string::npos) << part;
        // Children: elements directly inside, found by depth.
        std::size_t depth = 0, children = 0;
        // Counts a tag as a child when it opens at depth 0. In `<a count="2"><b><c/></b><b/></a>`
        // the first b counts and raises the depth to 1, c is then too deep, the closing b lowers
        // the depth to 0, and the empty b counts as the second.
        for (std::size_t i = open; i < close; ++i) {
            if (xml[i] != '<') continue;
            const bool end = xml[i + 1] == '/';
            const std::size_t gt = xml.find('>', i);
            const bool empty = xml[gt - 1] == '/';
            if (end) {
                --depth;
            } else {
                if (depth == 0) ++children;
                // An empty element has no closing tag, so raising the depth for it would hide all
                // the siblings after it.
                if (!empty) ++depth;
            }
            // Jumps to the end of the tag; text between tags is passed over by the check for "<"
            // above.
            i = gt;
        }
        EXPECT_EQ(std::to_string(children), (*it)[2].str()) << part << ": count of <" << name << ">";
    }
}

// ---------------------------------------------------------------- Excel's references

struct ReferenceCase {
    // The workbook's file name without its extension; it also starts the names of the files made
    // from it.
    const char* name;
    bool decorative;  // Excel marks the picture decorative (CalcOrigin 6); ours never is
};
const ReferenceCase kReferences[] = {
    {"embed_image01", false}, {"embed_image02", false}, {"embed_image03", false}, {"embed_image04", false},
    {"embed_image05", false}, {"embed_image06", false}, {"embed_image07", false}, {"embed_image08", false},
    {"embed_image09", true},  {"embed_image10", false}, {"embed_image11", false}, {"embed_image12", false},
    {"embed_image13", false},
};

// Takes the pictures out of each reference, puts them back with our layer and compares the result
// with the original. The pictures are read back by code independent of the writer, and the parts
// are also compared directly, so an error in the reading alone does not decide the result.
TEST(XlsxCellPicture, RebuildsEveryExcelReferencePartByPart) {
    NORVELLE_REQUIRE_REFERENCES();
    TempDir dir;
    for (const ReferenceCase& c : kReferences) {
        SCOPED_TRACE(c.name);
        const Package ref = Package::read(reference_path(c.name));
        std::vector<Placed> placed;
        const Package base = strip(ref, placed);
        // Without this a reference in which no picture was found would pass with nothing compared.
        ASSERT_FALSE(placed.empty());
        const std::string base_path = dir.file(std::string(c.name) + "_base.xlsx");
        const std::string out = dir.file(std::string(c.name) + "_ours.xlsx");
        base.write(base_path);
        place(base_path, placed, out, CellPictureForm::Excel);
        // Stops the whole test when place has failed, as the file read next may not exist.
        if (HasFatalFailure()) return;
        const Package ours = Package::read(out);

        // The same pictures with the same alternative texts in the same cells.
        const CellPictures theirs_read = read_cell_pictures(ref), ours_read = read_cell_pictures(ours);
        // The message is evaluated on failure alone, so begin() is read when there is an entry to
        // show.
        EXPECT_TRUE(ours_read.broken.empty()) << ours_read.broken.begin()->second;
        // Equality of CellPicture covers the bytes and the alternative text, not the media part's
        // name, so the media may be numbered differently.
        EXPECT_EQ(ours_read.cells, theirs_read.cells);
        EXPECT_EQ(ours_read.order, theirs_read.order);
        // A cell that ours lacks is passed as empty text, because at() would throw and end the
        // test before the other cells are compared.
        for (const auto& [key, xml] : theirs_read.cell_xml) EXPECT_EQ(canonical_xml(ours_read.cell_xml.count(key) ? ours_read.cell_xml.at(key) : ""), canonical_xml(xml)) << key;

        // Each in-cell part as Excel writes it.
        std::set<std::string> parts;
        for (const std::string& type : kRichTypes) {
            const std::string theirs = part_of(ref, type), mine = part_of(ours, type);
            // Fatal, since the lines below use both names to look parts up, and a different name
            // would make the content comparison pointless.
            ASSERT_EQ(mine, theirs) << type;
            parts.insert(theirs);
            std::string expected = ref.at(theirs);
            // Changes the expected side, as our layer writes 5 as the origin of any picture. For
            // the other references the value has to agree as it stands.
            if (c.decorative && type == "rdRichValue") expected = std::regex_replace(expected, std::regex("<v>6</v>"), "<v>5</v>");
            EXPECT_EQ(canonical_xml(ours.at(mine)), canonical_xml(expected)) << mine;
            expect_counts_consistent(ours.at(mine), mine);
        }
        // Ids are renamed by canonical_xml in order of appearance, so a different numbering passes
        // while a different target or order does not.
        const std::string rel_rels = "xl/richData/_rels/richValueRel.xml.rels";
        EXPECT_EQ(canonical_xml(ours.at(rel_rels)), canonical_xml(ref.at(rel_rels)));
        // This list is not sorted, so the order of the relationships has to agree with Excel's as
        // well, unlike that of the overrides below.
        EXPECT_EQ(relationships(ours.at("xl/_rels/workbook.xml.rels"), kRichTypes),
                  relationships(ref.at("xl/_rels/workbook.xml.rels"), kRichTypes));
        EXPECT_EQ(overrides(ours.at("[Content_Types].xml"), parts), overrides(ref.at("[Content_Types].xml"), parts));
        // PNG media gets its content type through its extension, so this entry has to be there
        // even though stripping removed the pictures.
        EXPECT_NE(ours.at("[Content_Types].xml").find("<Default Extension=\"png\" ContentType=\"image/png\"/>"),
                  std::string::npos);
    }
}

// Adds three pictures to workbooks that already have pictures in cells: a new one, one whose bytes
// the package already holds, and a repeat of the first. What was there has to survive, and the new
// entries have to join the existing parts.
TEST(XlsxCellPicture, AppendsToReferencesThatHaveRichValuesAndDynamicArrays) {
    NORVELLE_REQUIRE_REFERENCES();
    TempDir dir;
    const std::string png = make_png(3, 2, 0x11AA33);
    for (const char* name : {"embed_image05", "embed_image13"}) {
        SCOPED_TRACE(name);
        const Package ref = Package::read(reference_path(name));
        const CellPictures theirs = read_cell_pictures(ref);
        Workbook wb = load(reference_path(name));
        // Theirs are pictures and no address; the dynamic array's cell is neither.
        for (const std::string& key : theirs.order) {
            const CellPos p = at(key.substr(key.rfind('!') + 1));
            // The question is put to the first sheet alone, so keys of other sheets pass through
            // the second condition.
            EXPECT_TRUE(wb.sheet(0).holds_cell_picture(p.row, p.col) || key.rfind("Sheet1!", 0) != 0) << key;
        }
        // In embed_image05 cell A1 holds the dynamic array formula, which also uses cell metadata
        // and must not be taken for a picture. For the other workbook the condition is false
        // whatever A1 holds.
        EXPECT_FALSE(wb.sheet(0).holds_cell_picture(1, 1) && std::string(name) == "embed_image05");
        // Bytes that are already in the package, so the second picture added below repeats
        // existing media under a new text.
        const std::string their_media = theirs.cells.begin()->second.media;
        // Positions are row, then column, so {2, 3}, {4, 3} and {6, 3} are the cells C2, C4 and C6
        // checked further down.
        ASSERT_TRUE(succeeded(wb.sheet(0).add_cell_picture_from_bytes({2, 3}, bytes_of(png), {0, 0, "https://a.test/new.png"}, CellPictureForm::Excel)));
        ASSERT_TRUE(succeeded(wb.sheet(0).add_cell_picture_from_bytes({4, 3}, bytes_of(their_media), {0, 0, "https://a.test/old.png"}, CellPictureForm::Excel)));
        ASSERT_TRUE(succeeded(wb.sheet(0).add_cell_picture_from_bytes({6, 3}, bytes_of(png), {0, 0, "https://a.test/new.png"}, CellPictureForm::Excel)));
        const std::string out = dir.file(std::string(name) + "_appended.xlsx");
        ASSERT_TRUE(succeeded(wb.save(out)));

        const Package ours = Package::read(out);
        const CellPictures read = read_cell_pictures(ours);
        EXPECT_TRUE(read.broken.empty());
        // Checked through at(), so a picture that was lost throws and does not go unnoticed.
        for (const auto& [key, pic] : theirs.cells) EXPECT_EQ(read.cells.at(key), pic) << key;
        // Exactly three more also shows that C2, C4 and C6 held no pictures before; a replaced one
        // would leave the number lower.
        EXPECT_EQ(read.cell_xml.size(), theirs.cell_xml.size() + 3);
        EXPECT_EQ(read.cells.at("Sheet1!C2").media, png);
        EXPECT_EQ(read.cells.at("Sheet1!C2").alt_text, "https://a.test/new.png");
        EXPECT_EQ(read.cells.at("Sheet1!C4").media, their_media);
        EXPECT_EQ(read.cells.at("Sheet1!C4").alt_text, "https://a.test/old.png");
        // The same bytes and text share a rich value, so a cell's vm repeats.
        const std::regex vm(" vm=\"([0-9]+)\"");
        std::smatch a, b;
        std::regex_search(read.cell_xml.at("Sheet1!C2"), a, vm);
        std::regex_search(read.cell_xml.at("Sheet1!C6"), b, vm);
        EXPECT_EQ(a[1].str(), b[1].str());
        for (const std::string& type : kRichTypes) expect_counts_consistent(ours.at(part_of(ours, type)), type);
        // Parts that were there keep their names; no second set is made.
        for (const std::string& type : kRichTypes) EXPECT_EQ(part_of(ours, type), part_of(ref, type));
        // With five types and five relationships found, none is missing unless another is doubled,
        // and part_of above has already found each of them.
        EXPECT_EQ(relationships(ours.at("xl/_rels/workbook.xml.rels"), kRichTypes).size(), kRichTypes.size());
        if (std::string(name) == "embed_image05") {
            const std::string& metadata = ours.at("xl/metadata.xml");
            // The array's block has to keep t="1" and v="0", which are positions in the lists of
            // types and of values. Entries added in front of them would make the cell point at a
            // picture.
            EXPECT_NE(metadata.find("<cellMetadata count=\"1\"><bk><rc t=\"1\" v=\"0\"/></bk></cellMetadata>"), std::string::npos);
            // The existing type has to stay first for the same reason: t counts the types from 1,
            // so XLRICHVALUE may only follow it.
            EXPECT_LT(metadata.find("name=\"XLDAPR\""), metadata.find("name=\"XLRICHVALUE\""));
            EXPECT_NE(ours.at("xl/worksheets/sheet1.xml").find("<c r=\"A1\" cm=\"1\"><f t=\"array\" ref=\"A1:A3\">"),
                      std::string::npos);
        }
    }
}

// ---------------------------------------------------------------- fixtures of our own

const char* const kStyles =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
    "<fills count=\"3\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/></fill>"
    "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"FFFFFF00\"/></patternFill></fill></fills>"
    "<borders count=\"1\"><border/></borders>"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
    "<cellXfs count=\"2\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
    "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"2\" borderId=\"0\" xfId=\"0\" applyFill=\"1\"/></cellXfs>"
    "</styleSheet>";

// Two sheets of addresses: a styled one with a hyperlink, a formula, plain ones.
std::string address_workbook(const TempDir& dir, const std::string& name) {
    // A1 has a style and a link, to show that a picture keeps both, and B1 a formula, for a cell
    // that is no text. A1 and A2 hold the same address, as for pictures that share their data. The
    // second sheet is empty, so a picture placed there needs a new row and cell.
    const std::string sheet = worksheet_xml(
        "<sheetData><row r=\"1\"><c r=\"A1\" s=\"1\" t=\"inlineStr\"><is><t>https://a.test/1.png</t></is></c>"
        "<c r=\"B1\"><f>1+1</f><v>2</v></c></row>"
        "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>https://a.test/1.png</t></is></c></row>"
        "<row r=\"3\"><c r=\"A3\" t=\"inlineStr\"><is><t>https://a.test/2.png</t></is></c></row></sheetData>"
        "<hyperlinks><hyperlink ref=\"A1\" r:id=\"rId1\"/></hyperlinks>");
    auto parts = workbook_parts({{"表 1", sheet, hyperlink_rels({"https://a.test/1.png"})},
                                 {"Two", worksheet_xml("<sheetData/>")}},
                                {}, {{"xl/styles.xml", kStyles}});
    // The styles part is passed in as an extra, so its relationship and its content type are added
    // here. Without them a reader would not connect the part with the workbook, and s="1" in A1
    // would refer to nothing.
    for (auto& [part, bytes] : parts) {
        if (part == "xl/_rels/workbook.xml.rels")
            bytes.insert(bytes.find("</Relationships>"),
                         "<Relationship Id=\"rIdStyles\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                         "relationships/styles\" Target=\"styles.xml\"/>");
        if (part == "[Content_Types].xml")
            bytes.insert(bytes.find("</Types>"),
                         "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/"
                         "vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>");
    }
    const std::string path = dir.file(name);
    write_zip(path, parts);
    return path;
}

// A picture to place in a test's own workbook: the sheet counts from 0, the position is row and
// column from 1, and an empty `alt` stands for no text.
struct FixturePicture {
    std::size_t sheet;
    CellPos at;
    std::string png;
    std::string alt;
};

// Loads, places and saves in one go and returns the path of the output, so that it can serve as
// the next call's input and a test can append to a saved file. The checks are EXPECT because
// ASSERT cannot be used in a function that returns a value.
std::string place_fixture(const std::string& in, const std::vector<FixturePicture>& pictures, CellPictureForm form,
                          const std::string& out) {
    Workbook wb = load(in);
    for (const FixturePicture& p : pictures) {
        EXPECT_TRUE(succeeded(wb.sheet(p.sheet).add_cell_picture_from_bytes(p.at, bytes_of(p.png), {40, 30, p.alt}, form)));
    }
    EXPECT_TRUE(succeeded(wb.save(out)));
    return out;
}

// Two pictures that differ in size and colour, so their bytes differ and they cannot be merged
// into one media part.
const std::string kRed = make_png(4, 3, 0xCC2222);
const std::string kBlue = make_png(5, 5, 0x2222CC);

// Four cells cover the ways to share: A1 and A2 agree in bytes and text, A3 has the same bytes
// under another text, and B2 of the second sheet has other bytes and no text.
TEST(XlsxCellPicture, ExcelFormSharesMediaAndRichValuesAndKeepsStyleAndLink) {
    TempDir dir;
    const std::string in = address_workbook(dir, "in.xlsx");
    const std::string out = place_fixture(in,
                                          {{0, {1, 1}, kRed, "https://a.test/1.png"},
                                           {0, {2, 1}, kRed, "https://a.test/1.png"},
                                           {0, {3, 1}, kRed, "https://a.test/other.png"},
                                           {1, {2, 2}, kBlue, ""}},
                                          CellPictureForm::Excel, dir.file("out.xlsx"));
    const Package p = Package::read(out);
    const CellPictures read = read_cell_pictures(p);
    EXPECT_TRUE(read.broken.empty());
    // Fatal, because the lookups below would otherwise throw on a missing cell.
    ASSERT_EQ(read.cells.size(), 4u);
    EXPECT_EQ(read.cells.at("表 1!A1").alt_text, "https://a.test/1.png");
    EXPECT_EQ(read.cells.at("表 1!A1").calc_origin, "5");
    EXPECT_EQ(read.cells.at("表 1!A3").media_part, read.cells.at("表 1!A1").media_part);
    EXPECT_EQ(read.cells.at("Two!B2").media, kBlue);
    // The style stays and the address gives way to the error value that stands in a picture cell.
    // The vm numbers start at 1 and follow the distinct pairs of bytes and text: A1 and A2 share
    // 1, A3 gets 2 and B2 gets 3.
    EXPECT_EQ(read.cell_xml.at("表 1!A1"), "<c r=\"A1\" s=\"1\" t=\"e\" vm=\"1\"><v>#VALUE!</v></c>");
    EXPECT_EQ(read.cell_xml.at("表 1!A2"), "<c r=\"A2\" t=\"e\" vm=\"1\"><v>#VALUE!</v></c>");
    EXPECT_EQ(read.cell_xml.at("表 1!A3"), "<c r=\"A3\" t=\"e\" vm=\"2\"><v>#VALUE!</v></c>");
    EXPECT_EQ(read.cell_xml.at("Two!B2"), "<c r=\"B2\" t=\"e\" vm=\"3\"><v>#VALUE!</v></c>");
    // Two media parts, three rich values, two structures (with and without text).
    EXPECT_EQ(std::count_if(p.entries.begin(), p.entries.end(), [](const auto& e) { return e.first.rfind("xl/media/", 0) == 0; }), 2);
    EXPECT_NE(p.at("xl/richData/rdrichvalue.xml").find("count=\"3\""), std::string::npos);
    EXPECT_NE(p.at("xl/richData/rdrichvaluestructure.xml").find("count=\"2\""), std::string::npos);
    EXPECT_NE(p.at("xl/worksheets/sheet1.xml").find("<hyperlink ref=\"A1\" r:id=\"rId1\"/>"), std::string::npos);

    // Loads the output again, so the answers come from the saved file and not from the state left
    // by placing.
    Workbook again = load(out);
    EXPECT_TRUE(again.sheet(0).holds_cell_picture(1, 1));
    EXPECT_TRUE(again.sheet(1).holds_cell_picture(2, 2));
    // B1 holds a formula next to a picture cell and has to stay an ordinary cell.
    EXPECT_FALSE(again.sheet(0).holds_cell_picture(1, 2));
    EXPECT_TRUE(again.sheet(0).hyperlink_target(1, 1).has_value());
}

// Places two pictures in three cells; A1 and A2 have to share one image entry, and B1, which held
// a formula, has to show the other.
TEST(XlsxCellPicture, WpsFormWritesCellImagesAndDispimgFormulas) {
    TempDir dir;
    const std::string in = address_workbook(dir, "in.xlsx");
    const std::string out = place_fixture(in,
                                          {{0, {1, 1}, kRed, "https://a.test/1.png"},
                                           {0, {2, 1}, kRed, "https://a.test/1.png"},
                                           {0, {1, 2}, kBlue, "https://a.test/2.png"}},
                                          CellPictureForm::Wps, dir.file("out.xlsx"));
    const Package p = Package::read(out);
    const CellPictures read = read_cell_pictures(p);
    EXPECT_TRUE(read.broken.empty());
    ASSERT_EQ(read.cells.size(), 3u);
    EXPECT_EQ(read.cells.at("表 1!A1").media, kRed);
    EXPECT_EQ(read.cells.at("表 1!B1").alt_text, "https://a.test/2.png");
    // The pattern has to match the whole cell: the style is kept, the type is "str", the value is
    // empty, and the name is ID_ with 32 hexadecimal digits. The name is captured to compare it
    // with the other cells.
    const std::regex cell("<c r=\"A1\" s=\"1\" t=\"str\"><f>_xlfn\\.DISPIMG\\(\"(ID_[0-9A-F]{32})\",1\\)</f><v/></c>");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(read.cell_xml.at("表 1!A1"), m, cell)) << read.cell_xml.at("表 1!A1");
    EXPECT_NE(read.cell_xml.at("表 1!A2").find(m[1].str()), std::string::npos);  // the same picture, shared
    // Other bytes and another text need a name of their own, or both cells would show the same
    // picture.
    EXPECT_EQ(read.cell_xml.at("表 1!B1").find(m[1].str()), std::string::npos);

    const std::string& images = p.at("xl/cellimages.xml");
    EXPECT_NE(images.find("<etc:cellImages "), std::string::npos);
    EXPECT_NE(images.find("xmlns:etc=\"http://www.wps.cn/officeDocument/2017/etCustomData\""), std::string::npos);
    const std::regex one("<etc:cellImage>");
    // Counts opening tags; the pattern ends in ">", so the enclosing cellImages element is not
    // counted.
    EXPECT_EQ(std::distance(std::sregex_iterator(images.begin(), images.end(), one), std::sregex_iterator()), 2);
    // The size in English Metric Units, 9525 to a pixel at 96 dpi: 40 * 9525 = 381000 and 30 *
    // 9525 = 285750.
    EXPECT_NE(images.find("<a:ext cx=\"381000\" cy=\"285750\"/>"), std::string::npos);
    EXPECT_EQ(relationships(p.at("xl/_rels/workbook.xml.rels"), {"cellImage"}),
              std::vector<std::string>{"http://www.wps.cn/officeDocument/2020/cellImage -> cellimages.xml"});
    // The part needs an override of its own, as its name ends in .xml like many parts of other
    // types.
    EXPECT_EQ(overrides(p.at("[Content_Types].xml"), {"xl/cellimages.xml"}),
              std::vector<std::string>{"xl/cellimages.xml application/vnd.wps-officedocument.cellimage+xml"});
    // The target is relative to xl/, the folder of cellimages.xml, so it leads to
    // xl/media/image1.png.
    EXPECT_NE(p.at("xl/_rels/cellimages.xml.rels").find("Target=\"media/image1.png\""), std::string::npos);
    EXPECT_TRUE(load(out).sheet(0).holds_cell_picture(1, 1));
}

// A floating picture and a WPS cell picture are one <xdr:pic> but for its
// cNvPr: the floating one leaves an empty alternative text out, the cell
// picture writes descr="".
TEST(XlsxCellPicture, FloatingAndWpsPicturesAreOnePicElement) {
    TempDir dir;
    Workbook wb = load(address_workbook(dir, "in.xlsx"));
    xlsx::Sheet& sheet = wb.sheet(0);
    const std::vector<std::string> alts = {"https://a.test/1.png?a&b", ""};
    // Rows 5 and 6 each get the same picture twice, floating in column A and in the cell in column
    // B, first with a text and then without one. The pairs can therefore be compared by index
    // below.
    for (std::uint32_t i = 0; i < alts.size(); ++i) {
        ASSERT_TRUE(succeeded(sheet.add_picture_from_bytes({5 + i, 1}, bytes_of(kRed), {40, 30, alts[i]})));
        ASSERT_TRUE(succeeded(
            sheet.add_cell_picture_from_bytes({5 + i, 2}, bytes_of(kRed), {40, 30, alts[i]}, CellPictureForm::Wps)));
    }
    const std::string out = dir.file("out.xlsx");
    ASSERT_TRUE(succeeded(wb.save(out)));
    const Package p = Package::read(out);

    // The lazy match ends at the first closing tag; a greedy one would take both pictures as one.
    const std::regex pic("<xdr:pic>.*?</xdr:pic>");
    const std::regex c_nv_pr("<xdr:cNvPr [^>]*/>");
    const auto pictures = [&](const std::string& xml) {
        std::vector<std::string> found;
        for (auto it = std::sregex_iterator(xml.begin(), xml.end(), pic); it != std::sregex_iterator(); ++it)
            found.push_back(it->str());
        return found;
    };
    const std::vector<std::string> floating = pictures(p.at("xl/drawings/drawing1.xml"));
    const std::vector<std::string> in_cells = pictures(p.at("xl/cellimages.xml"));
    ASSERT_EQ(floating.size(), 2u);
    ASSERT_EQ(in_cells.size(), 2u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(floating[0], m, c_nv_pr));
    // The ampersand of the address has to be escaped in the attribute, as a bare one would make
    // the XML unreadable.
    EXPECT_EQ(m.str(), "<xdr:cNvPr id=\"1\" name=\"Picture 1\" descr=\"https://a.test/1.png?a&amp;b\"/>");
    ASSERT_TRUE(std::regex_search(floating[1], m, c_nv_pr));
    // The ids go on within the drawing, and the empty text leaves no descr behind.
    EXPECT_EQ(m.str(), "<xdr:cNvPr id=\"2\" name=\"Picture 2\"/>");
    // Here the name is the id that the cell's formula refers to, so it can be matched by its form
    // alone and not by its value.
    const std::regex wps_c_nv_pr("<xdr:cNvPr id=\"([12])\" name=\"ID_[0-9A-F]{32}\" descr=\"([^\"]*)\"/>");
    ASSERT_TRUE(std::regex_search(in_cells[0], m, wps_c_nv_pr)) << in_cells[0];
    EXPECT_EQ(m[2].str(), "https://a.test/1.png?a&amp;b");
    ASSERT_TRUE(std::regex_search(in_cells[1], m, wps_c_nv_pr)) << in_cells[1];
    EXPECT_EQ(m[1].str(), "2");
    EXPECT_EQ(m[2].str(), "");
    // What all four elements have to look like once cNvPr is emptied. The same bytes are stored
    // once, and each of the two parts numbers its own relationships, so rId1 is right in all of
    // them.
    const std::string expected =
        "<xdr:pic><xdr:nvPicPr><xdr:cNvPr/><xdr:cNvPicPr><a:picLocks noChangeAspect=\"1\"/></xdr:cNvPicPr>"
        "</xdr:nvPicPr><xdr:blipFill><a:blip r:embed=\"rId1\"/><a:stretch><a:fillRect/></a:stretch></xdr:blipFill>"
        "<xdr:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"381000\" cy=\"285750\"/></a:xfrm>"
        "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></xdr:spPr></xdr:pic>";
    for (const std::string& one : {floating[0], floating[1], in_cells[0], in_cells[1]})
        EXPECT_EQ(std::regex_replace(one, c_nv_pr, "<xdr:cNvPr/>"), expected);
}

// Four runs in turn, WPS, Excel, WPS, Excel, each on the file the last one saved. Every run has to
// find the parts of its own form and add to them, and to carry the other form's parts along
// unchanged in effect.
TEST(XlsxCellPicture, SecondRunAppendsToBothFormsAndKeepsTheFirst) {
    TempDir dir;
    const std::string in = address_workbook(dir, "in.xlsx");
    const std::string first = place_fixture(in, {{0, {1, 1}, kRed, "https://a.test/1.png"}}, CellPictureForm::Wps,
                                            dir.file("first.xlsx"));
    const std::string second = place_fixture(first, {{0, {2, 1}, kRed, "https://a.test/1.png"}}, CellPictureForm::Excel,
                                             dir.file("second.xlsx"));
    const std::string third = place_fixture(second,
                                            {{0, {3, 1}, kBlue, "https://a.test/3.png"},
                                             {1, {1, 1}, kBlue, "https://a.test/3.png"}},
                                            CellPictureForm::Wps, dir.file("third.xlsx"));
    const std::string fourth = place_fixture(third, {{1, {2, 1}, kBlue, "https://a.test/4.png"}}, CellPictureForm::Excel,
                                             dir.file("fourth.xlsx"));
    const Package p = Package::read(fourth);
    const CellPictures read = read_cell_pictures(p);
    EXPECT_TRUE(read.broken.empty());
    // One cell from each of the first, second and fourth runs and two from the third make five.
    ASSERT_EQ(read.cells.size(), 5u);
    EXPECT_EQ(read.cells.at("表 1!A1").media, kRed);
    EXPECT_EQ(read.cells.at("表 1!A2").media, kRed);
    EXPECT_EQ(read.cells.at("表 1!A3").alt_text, "https://a.test/3.png");
    EXPECT_EQ(read.cells.at("Two!A2").alt_text, "https://a.test/4.png");
    // One cellimages part with unique names and ids; one set of rich value parts.
    const std::string& images = p.at("xl/cellimages.xml");
    std::set<std::string> names, ids;
    const std::regex pr("<xdr:cNvPr id=\"([0-9]+)\" name=\"([^\"]+)\"");
    for (auto it = std::sregex_iterator(images.begin(), images.end(), pr); it != std::sregex_iterator(); ++it) {
        ids.insert((*it)[1]);
        names.insert((*it)[2]);
    }
    // The first run adds one image and the third another, which its two cells share. Two names and
    // two ids show that the third run went on numbering from the saved part and did not start
    // again at the first id.
    EXPECT_EQ(names.size(), 2u);
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(relationships(p.at("xl/_rels/workbook.xml.rels"), {"cellImage"}).size(), 1u);
    EXPECT_EQ(relationships(p.at("xl/_rels/workbook.xml.rels"), kRichTypes).size(), kRichTypes.size());
    // Both Excel runs add one block, as their pictures differ, so the second of them must have
    // added to the list of the first.
    EXPECT_NE(p.at("xl/metadata.xml").find("<valueMetadata count=\"2\">"), std::string::npos);
}

// A damaged metadata part stops the form that has to write into it. The workbook still loads, the
// WPS form still works, and the damaged part goes out as it came in.
TEST(XlsxCellPicture, UnreadableMetadataRefusesOnlyTheExcelForm) {
    TempDir dir;
    Package p = Package::read(address_workbook(dir, "in.xlsx"));
    // The XML breaks off inside an open element, so it cannot be parsed.
    p.put("xl/metadata.xml", "<metadata xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><metadataTypes>");
    std::string rels = p.at("xl/_rels/workbook.xml.rels");
    // The relationship is what makes the part the workbook's metadata; without it the part would
    // be a stray entry that the Excel form need not read.
    rels.insert(rels.find("</Relationships>"),
                "<Relationship Id=\"rIdM\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
                "sheetMetadata\" Target=\"metadata.xml\"/>");
    p.put("xl/_rels/workbook.xml.rels", rels);
    const std::string in = dir.file("damaged.xlsx");
    p.write(in);

    Workbook wb = load(in);
    EXPECT_EQ(wb.sheet(0).value(1, 1).text, "https://a.test/1.png");
    const Status excel = wb.sheet(0).add_cell_picture_from_bytes({1, 1}, bytes_of(kRed), {0, 0, "a"}, CellPictureForm::Excel);
    ASSERT_FALSE(excel);
    // The message has to name the part, so that a user can tell what is wrong with the file.
    EXPECT_NE(excel.error().message.find("xl/metadata.xml"), std::string::npos) << excel.error().message;
    EXPECT_EQ(wb.sheet(0).value(1, 1).text, "https://a.test/1.png");  // the cell is left as it was
    ASSERT_TRUE(succeeded(wb.sheet(0).add_cell_picture_from_bytes({2, 1}, bytes_of(kRed), {0, 0, "a"}, CellPictureForm::Wps)));
    ASSERT_TRUE(succeeded(wb.save(dir.file("out.xlsx"))));
    const Package out = Package::read(dir.file("out.xlsx"));
    // Compared byte for byte and not in canonical form, as nothing may rewrite a part that could
    // not be read.
    EXPECT_EQ(out.at("xl/metadata.xml"), p.at("xl/metadata.xml"));
    // The refused attempt must not leave rich value parts behind in the saved package.
    EXPECT_FALSE(out.has("xl/richData/rdrichvalue.xml"));
    EXPECT_EQ(read_cell_pictures(out).cells.at("表 1!A2").media, kRed);
}

// ---------------------------------------------------------------- other readers

TEST(XlsxCellPicture, EveryOutputOpensInOpenpyxlAndLibreOfficeAndValidates) {
    TempDir dir;
    std::vector<std::string> outputs;
    const std::string in = address_workbook(dir, "in.xlsx");
    // The second text holds characters that XML has to escape, the third is empty, and D1 lies on
    // a sheet without any rows, so the outside readers meet these cases too.
    const std::vector<FixturePicture> pictures = {{0, {1, 1}, kRed, "https://a.test/1.png"},
                                                  {0, {3, 1}, kBlue, "https://a.test/&<2>.png"},
                                                  {1, {1, 4}, kRed, ""}};
    outputs.push_back(place_fixture(in, pictures, CellPictureForm::Excel, dir.file("excel.xlsx")));
    outputs.push_back(place_fixture(in, pictures, CellPictureForm::Wps, dir.file("wps.xlsx")));
    // Starts from the Excel output, so one package holds both forms at the same time.
    outputs.push_back(place_fixture(outputs[0], {{1, {5, 5}, kBlue, "x"}}, CellPictureForm::Wps, dir.file("both.xlsx")));
    // Missing references shorten the list and do not skip the test, as the three files above are
    // worth checking alone. With them 13 workbooks in two forms add 26 files, 29 in all.
    if (references_available()) {
        for (const ReferenceCase& c : kReferences) {
            const Package ref = Package::read(reference_path(c.name));
            std::vector<Placed> placed;
            const std::string base_path = dir.file(std::string(c.name) + "_base.xlsx");
            // strip fills `placed` while it makes the base, so it has to run before the loop that
            // uses the pictures.
            strip(ref, placed).write(base_path);
            // Both forms start from the same base file, so neither output holds pictures of the
            // other form.
            for (const CellPictureForm form : {CellPictureForm::Excel, CellPictureForm::Wps}) {
                const std::string out = dir.file(std::string(c.name) + (form == CellPictureForm::Excel ? "_excel.xlsx" : "_wps.xlsx"));
                place(base_path, placed, out, form);
                outputs.push_back(out);
            }
        }
    }
    for (const std::string& out : outputs) EXPECT_TRUE(succeeded(validate_package(out))) << out;
    // One call for all files saves starting Python for each; the reports come in the order of the
    // paths, so the same index serves both lists.
    const auto reports = inspect_workbooks(outputs);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        // An "error" entry means that the file as a whole could not be read; trouble with a single
        // sheet is reported in that sheet's entry and checked in the loop below.
        EXPECT_FALSE(reports[i].contains("error")) << outputs[i] << ": " << reports[i].value("error").toString().toStdString();
        for (const auto& s : reports[i].value("sheets").toArray())
            EXPECT_FALSE(s.toObject().contains("openpyxl_error")) << outputs[i];
    }
    // One LibreOffice run converts the whole list, and its error names the files that failed.
    EXPECT_TRUE(succeeded(libreoffice_check(outputs)));
}

}  // namespace
}  // namespace norvelle::test
