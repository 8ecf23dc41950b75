#pragma once
// Hand-written packages for the tests: a few parts of XML zipped by libzip,
// so each test shows exactly the markup whose handling it checks.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace norvelle::test {

using Parts = std::vector<std::pair<std::string, std::string>>;  // entry name -> bytes, in order

// Zips the parts (deflated) into `path`.
void write_zip(const std::string& path, const Parts& parts);

// "<worksheet xmlns=... xmlns:r=...>" + body + "</worksheet>"
std::string worksheet_xml(const std::string& body);

struct SheetSpec {
    std::string title;
    std::string xml;           // the worksheet part
    std::string rels = {};     // its .rels part, or empty
    std::string state = {};    // "", "hidden", "veryHidden"
};

// A workbook with these sheets (xl/worksheets/sheetN.xml), an optional shared
// string table (the <si> items) and any extra parts.
Parts workbook_parts(const std::vector<SheetSpec>& sheets, const std::string& shared_string_items = {},
                     const Parts& extra = {}, const std::string& workbook_extra = {});

// One hyperlink relationship part: ids rId1.. for the targets given.
std::string hyperlink_rels(const std::vector<std::string>& targets);

// One entry's bytes, read with libzip ("" with *found = false when absent).
std::string read_entry(const std::string& path, const std::string& name, bool* found = nullptr);
// Entry names in archive order.
std::vector<std::string> entry_names(const std::string& path);

struct EntryStat {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t compressed_size = 0;
    int method = 0;
};
std::vector<EntryStat> entry_stats(const std::string& path);

// A valid RGB PNG of this size, filled with one colour (distinct colours give distinct bytes).
std::string make_png(std::uint32_t width, std::uint32_t height, std::uint32_t rgb = 0x3366CC);

}  // namespace norvelle::test
