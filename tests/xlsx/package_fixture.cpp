/*
 * Builds small xlsx packages in memory, writes them with libzip and reads entries back for
 * checking. workbook_parts assembles the linked markup as an ordered list of entries, write_zip
 * puts that list on disk, and each reader opens the archive afresh, so no state is shared between
 * calls. The writer throws on failure, while the readers answer an archive that does not open with
 * an empty result. Text handed to the markup builders is pasted in unescaped, so callers pass
 * entities, or broken XML, as they want them stored.
 */
#include "package_fixture.h"

#include <zip.h>
#include <zlib.h>

#include <stdexcept>

namespace norvelle::test {

// Libzip reads the buffers only when zip_close runs, and the sources neither copy nor free them
// (last argument 0), so the parts must stay unchanged until then. ZIP_TRUNCATE drops what the path
// held, so a test can reuse one file name.
void write_zip(const std::string& path, const Parts& parts) {
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!z) throw std::runtime_error("zip_open failed: " + path);
    for (const auto& [name, bytes] : parts) {
        zip_source_t* s = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
        // A successful zip_file_add takes over the source; after a failure it still belongs to the
        // caller, hence the free. A name that occurs twice in the parts fails here, because no
        // overwrite flag is passed.
        if (!s || zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8) < 0) {
            if (s) zip_source_free(s);
            zip_discard(z);
            throw std::runtime_error("zip_file_add failed: " + name);
        }
    }
    // The data is written at this point, and a failed close leaves the handle open, so it has to
    // be discarded.
    if (zip_close(z) != 0) {
        zip_discard(z);
        throw std::runtime_error("zip_close failed: " + path);
    }
}

std::string worksheet_xml(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
           "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">" +
           body + "</worksheet>";
}

std::string hyperlink_rels(const std::vector<std::string>& targets) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    for (std::size_t i = 0; i < targets.size(); ++i) {
        xml += "<Relationship Id=\"rId" + std::to_string(i + 1) +
               "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink\" Target=\"" +
               targets[i] + "\" TargetMode=\"External\"/>";
    }
    return xml + "</Relationships>";
}

// The first four entries have fixed places: 0 content types, 1 package relationships, 2 workbook,
// 3 workbook relationships. Tests edit or erase entries by these indexes, so a new part belongs
// after them.
Parts workbook_parts(const std::vector<SheetSpec>& sheets, const std::string& shared_string_items,
                     const Parts& extra, const std::string& workbook_extra) {
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
    std::string types = decl +
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Override PartName=\"/xl/workbook.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>";
    std::string workbook = decl +
        "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">" + workbook_extra + "<sheets>";
    std::string workbook_rels = decl +
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    Parts parts;
    // Sheet i gets the number i + 1 in its part name, its sheetId and its rId. The r:id in the
    // workbook and the Id in the relationships must agree, since that pair alone links a title to
    // its part.
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        types += "<Override PartName=\"/xl/worksheets/sheet" + n +
                 ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
        workbook += "<sheet name=\"" + sheets[i].title + "\" sheetId=\"" + n + "\"" +
                    (sheets[i].state.empty() ? std::string() : " state=\"" + sheets[i].state + "\"") +
                    " r:id=\"rId" + n + "\"/>";
        workbook_rels += "<Relationship Id=\"rId" + n +
                         "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
                         "Target=\"worksheets/sheet" + n + ".xml\"/>";
    }
    // rIdS cannot clash with the numbered sheet ids. Without items the type, the relationship and
    // the part are all left out, so the package has no table at all.
    if (!shared_string_items.empty()) {
        types += "<Override PartName=\"/xl/sharedStrings.xml\" "
                 "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>";
        workbook_rels += "<Relationship Id=\"rIdS\" "
                         "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
                         "Target=\"sharedStrings.xml\"/>";
    }
    types += "</Types>";
    workbook += "</sheets></workbook>";
    workbook_rels += "</Relationships>";
    parts.emplace_back("[Content_Types].xml", types);
    parts.emplace_back("_rels/.rels",
                       decl + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                              "<Relationship Id=\"rId1\" "
                              "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
                              "Target=\"xl/workbook.xml\"/></Relationships>");
    parts.emplace_back("xl/workbook.xml", workbook);
    parts.emplace_back("xl/_rels/workbook.xml.rels", workbook_rels);
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        parts.emplace_back("xl/worksheets/sheet" + n + ".xml", sheets[i].xml);
        if (!sheets[i].rels.empty()) parts.emplace_back("xl/worksheets/_rels/sheet" + n + ".xml.rels", sheets[i].rels);
    }
    if (!shared_string_items.empty())
        parts.emplace_back("xl/sharedStrings.xml",
                           decl + "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">" +
                               shared_string_items + "</sst>");
    // Extra parts get no Override: an .xml one falls under the default type, other extensions stay
    // undeclared.
    for (const auto& p : extra) parts.push_back(p);
    return parts;
}

std::string read_entry(const std::string& path, const std::string& name, bool* found) {
    if (found) *found = false;
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (!z) return {};
    std::string out;
    zip_stat_t st;
    if (zip_stat(z, name.c_str(), 0, &st) == 0) {
        if (zip_file_t* f = zip_fopen(z, name.c_str(), 0)) {
            // st.size is the uncompressed size, so one zip_fread can fill the string; only a full
            // read sets *found.
            out.resize(st.size);
            const zip_int64_t n = zip_fread(f, out.data(), st.size);
            zip_fclose(f);
            if (n == static_cast<zip_int64_t>(st.size) && found) *found = true;
        }
    }
    zip_discard(z);
    return out;
}

std::vector<std::string> entry_names(const std::string& path) {
    std::vector<std::string> names;
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (!z) return names;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) names.emplace_back(zip_get_name(z, i, 0));
    zip_discard(z);
    return names;
}

std::vector<EntryStat> entry_stats(const std::string& path) {
    std::vector<EntryStat> out;
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (!z) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        zip_stat_t st;
        if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
        // st.name points into the open archive, so the string must copy it before the discard.
        out.push_back({st.name, st.crc, st.size, st.comp_size, st.comp_method});
    }
    zip_discard(z);
    return out;
}

namespace {
// Most significant byte first, as PNG requires: 2 becomes 00 00 00 02.
void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}
// The length counts the data alone, while the CRC covers type and data: IHDR has length 13 and a
// CRC over 17 bytes.
void put_chunk(std::string& out, const char* type, const std::string& data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    put_u32(out, static_cast<std::uint32_t>(
                     crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}
}  // namespace

std::string make_png(std::uint32_t width, std::uint32_t height, std::uint32_t rgb) {
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    put_u32(ihdr, width);
    put_u32(ihdr, height);
    // The explicit length keeps the NULs, at the first of which a plain literal would end.
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
    put_chunk(png, "IHDR", ihdr);
    std::string raw;
    // Each row is a filter byte 0 (no filter) and three bytes per pixel, so a 2 x 2 image has 2 *
    // (1 + 6) = 14 raw bytes.
    for (std::uint32_t y = 0; y < height; ++y) {
        raw += '\0';
        for (std::uint32_t x = 0; x < width; ++x) {
            raw += static_cast<char>((rgb >> 16) & 0xFF);
            raw += static_cast<char>((rgb >> 8) & 0xFF);
            raw += static_cast<char>(rgb & 0xFF);
        }
    }
    // compressBound gives the worst case for the buffer; compress then sets size to the length
    // really used, and the resize cuts the slack off before it can reach the chunk.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
    packed.resize(size);
    put_chunk(png, "IDAT", packed);
    put_chunk(png, "IEND", "");
    return png;
}

}  // namespace norvelle::test
