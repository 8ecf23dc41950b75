#pragma once
// Reading pictures in cells back out of a package, independently of the
// layer that wrote them: from each cell through the metadata and rich value
// parts (Excel) or the DISPIMG name and xl/cellimages.xml (WPS) to the media
// bytes. Used on Excel's own reference workbooks and on ours alike.
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace norvelle::test {

// A package's entries by name, in archive order.
struct Package {
    std::vector<std::pair<std::string, std::string>> entries;
    static Package read(const std::string& path);
    void write(const std::string& path) const;
    bool has(const std::string& name) const;
    const std::string& at(const std::string& name) const;  // throws when absent
    void put(const std::string& name, std::string bytes);  // replaces or appends
    void drop(const std::string& name);
};

struct CellPicture {
    std::string media;       // the picture's bytes
    std::string media_part;  // where they are
    std::string alt_text;
    std::string calc_origin;  // Excel only
    bool operator==(const CellPicture& o) const { return media == o.media && alt_text == o.alt_text; }
};

// "Sheet1!A1" -> the picture the cell shows. Cells whose chain breaks anywhere are
// reported under "broken" with the reason, so a test sees which link failed.
struct CellPictures {
    std::map<std::string, CellPicture> cells;
    std::map<std::string, std::string> broken;
    std::map<std::string, std::string> cell_xml;  // the <c> element of every picture cell
    std::vector<std::string> order;               // the picture cells in sheet, row and column order
};
CellPictures read_cell_pictures(const Package& package);

// A comparable form of an XML part: namespaces resolved, namespace declarations and
// whitespace-only text dropped, relationship ids renamed in order of appearance.
std::string canonical_xml(const std::string& xml);

// "xl/richData/" + "../media/a.png" -> "xl/media/a.png"
std::string resolve_part(const std::string& source_part, const std::string& target);

}  // namespace norvelle::test
