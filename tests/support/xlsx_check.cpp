/*
 * Makes, inspects, rewrites and validates .xlsx files for tests by running outside programs. The
 * usual path is that run_tools starts the Python script, parse_json turns its exit code and output
 * into a JSON document or an Error, and the caller unpacks that into its own types. LibreOffice
 * conversions go through the same script, while schema checks run xsltproc and then xmllint. Files
 * made on the way sit in a TempDir that must outlive their use. Failures come back as an Error or,
 * from the functions that return a workbook report, as an object with an "error" key.
 */
#include <cstdio>
#include "xlsx_check.h"

#include "test_support.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QString>

#include <algorithm>
#include <filesystem>
#include <map>

namespace norvelle::test {

namespace {

// Gives, for example, "making a.xlsx failed (exit 1): " followed by the tool's stderr. The exit
// code is -1 when the program did not start or crashed.
Error tool_error(const std::string& what, const ProcessResult& r) {
    std::string message = what + " failed (exit " + std::to_string(r.exit_code) + ")";
    if (!r.err.empty()) message += ": " + r.err;
    return Error{message};
}

ProcessResult run_tools(const std::vector<std::string>& args, const std::string& input = {},
                        int timeout_ms = 120000) {
    std::vector<std::string> full{xlsx_tools_script()};
    full.insert(full.end(), args.begin(), args.end());
    return run_process(system_python(), full, input, timeout_ms);
}

// The exit code is checked before the output, because a failed script may have printed nothing or
// only part of a document.
Expected<QJsonDocument> parse_json(const std::string& what, const ProcessResult& r) {
    if (r.exit_code != 0) return tool_error(what, r);
    QJsonParseError parse_error{};
    auto doc = QJsonDocument::fromJson(QByteArray::fromStdString(r.out), &parse_error);
    if (parse_error.error != QJsonParseError::NoError)
        return Error{what + " printed no JSON: " + parse_error.errorString().toStdString() + "; stderr: " + r.err};
    return doc;
}

QJsonObject error_object(const std::string& message) {
    return QJsonObject{{"error", QString::fromStdString(message)}};
}

const char* format_name(OfficeFormat format) {
    switch (format) {
        case OfficeFormat::xlsx: return "xlsx";
        case OfficeFormat::pdf: return "pdf";
        case OfficeFormat::csv: return "csv";
    }
    return "xlsx";
}

}  // namespace

// Python's csv module gives a reading independent of parse_csv(). strict=True makes bad input
// raise, which ends in a non-zero exit and so an Error. utf-8-sig drops a byte order mark if there
// is one, and newline='' leaves line breaks inside quoted fields as they are.
Expected<std::vector<std::vector<std::string>>> python_csv_rows(const std::string& path) {
    const ProcessResult r = run_process(system_python(),
                                        {"-c",
                                         "import csv, json, sys\n"
                                         "with open(sys.argv[1], encoding='utf-8-sig', newline='') as f:\n"
                                         "    print(json.dumps(list(csv.reader(f, strict=True))))\n",
                                         path});
    auto doc = parse_json("csv.reader", r);
    if (!doc) return doc.error();
    std::vector<std::vector<std::string>> rows;
    for (const auto& row : doc->array()) {
        rows.emplace_back();
        for (const auto& v : row.toArray()) rows.back().push_back(v.toString().toStdString());
    }
    return rows;
}

testing::AssertionResult succeeded(const Status& status) {
    if (status) return testing::AssertionSuccess();
    return testing::AssertionFailure() << status.error().message;
}

std::string xlsx_tools_script() { return source_path("tests/support/xlsx_tools.py"); }

// ---------------------------------------------------------------- openpyxl

Status make_workbook(const QJsonObject& spec, const std::string& out_path) {
    const auto json = QJsonDocument(spec).toJson(QJsonDocument::Compact).toStdString();
    auto r = run_tools({"make", "-", out_path}, json);
    if (r.exit_code != 0) return tool_error("making " + out_path, r);
    return {};
}

// Returns exactly one object per path, which inspect_workbook() relies on when it calls front().
// If the run as a whole fails, each path gets the same error object.
std::vector<QJsonObject> inspect_workbooks(const std::vector<std::string>& paths) {
    if (paths.empty()) return {};
    std::vector<std::string> args{"inspect"};
    args.insert(args.end(), paths.begin(), paths.end());
    auto doc = parse_json("inspecting workbooks", run_tools(args, {}, 600000));
    if (!doc) return std::vector<QJsonObject>(paths.size(), error_object(doc.error().message));
    // For one path the script's output is read as a bare object, for several as an array.
    if (paths.size() == 1) return {doc->object()};
    std::vector<QJsonObject> out;
    for (const auto& v : doc->array()) out.push_back(v.toObject());
    // With 3 paths and an array of 2, the third becomes an error object; surplus entries are cut
    // off.
    out.resize(paths.size(), error_object("missing from the inspector's output"));
    return out;
}

QJsonObject inspect_workbook(const std::string& path) { return inspect_workbooks({path}).front(); }

// The first sheet with the title wins. An error object has no "sheets" and gives the same empty
// result as an unknown title, so look for "error" first.
QJsonObject report_sheet(const QJsonObject& report, const QString& title) {
    for (const auto& v : report.value("sheets").toArray())
        if (v.toObject().value("title").toString() == title) return v.toObject();
    return {};
}

QJsonObject workbook_cells(const std::string& path) {
    auto doc = parse_json("reading cells of " + path, run_tools({"cells", path}));
    if (!doc) return error_object(doc.error().message);
    return doc->object();
}

// ---------------------------------------------------------------- zip

Expected<std::vector<ZipEntryInfo>> zip_entries(const std::string& xlsx_path) {
    auto doc = parse_json("listing " + xlsx_path, run_tools({"entries", xlsx_path}));
    if (!doc) return doc.error();
    std::vector<ZipEntryInfo> out;
    for (const auto& v : doc->array()) {
        const auto o = v.toObject();
        ZipEntryInfo e;
        e.name = o.value("name").toString().toStdString();
        // A CRC can reach 4294967295, beyond the range of toInt(); a double holds whole numbers
        // exactly up to 2^53.
        e.crc = static_cast<std::uint32_t>(o.value("crc").toDouble());
        e.size = static_cast<std::uint64_t>(o.value("size").toDouble());
        e.compressed_size = static_cast<std::uint64_t>(o.value("compressed_size").toDouble());
        e.method = o.value("method").toInt();
        out.push_back(std::move(e));
    }
    return out;
}

Expected<std::string> zip_entry(const std::string& xlsx_path, const std::string& entry_name) {
    auto r = run_tools({"entry", xlsx_path, entry_name});
    // The output is the entry's bytes, not JSON, so the exit code alone tells success, and an
    // empty string means an empty entry.
    if (r.exit_code != 0) return tool_error("reading " + entry_name + " from " + xlsx_path, r);
    return r.out;
}

Status rewrite_package(const std::string& in_path, const std::string& out_path,
                       const std::map<std::string, std::optional<std::string>>& entries) {
    TempDir dir;
    std::vector<std::string> args{"replace", in_path, out_path};
    int n = 0;
    for (const auto& [name, bytes] : entries) {
        // An entry without a value is passed as "name=-" and needs no file. An empty string is a
        // different case: it writes an empty file.
        if (!bytes) {
            args.push_back(name + "=-");
            continue;
        }
        // Numbered names (entry0, entry1) avoid the slashes that entry names can contain. `dir`
        // must live until run_tools returns, as the script gets these files by path.
        const auto file = dir.file("entry" + std::to_string(n++));
        write_file(file, *bytes);
        args.push_back(name + "=" + file);
    }
    auto r = run_tools(args);
    if (r.exit_code != 0) return tool_error("rewriting " + in_path, r);
    return {};
}

// ---------------------------------------------------------------- LibreOffice

Expected<OfficeBatch> libreoffice_convert(const std::vector<std::string>& paths, OfficeFormat format,
                                          const std::string& out_dir, int timeout_ms) {
    OfficeBatch batch;
    if (paths.empty()) return batch;
    // The script takes its limit in seconds: 120000 ms is passed as "120.000000".
    std::vector<std::string> args{"convert", "--to", format_name(format), "--outdir", out_dir, "--timeout",
                                  std::to_string(timeout_ms / 1000.0)};
    args.insert(args.end(), paths.begin(), paths.end());
    // The script kills soffice at timeout_ms; the extra margin is for its own start and clean-up.
    auto doc = parse_json("LibreOffice conversion", run_tools(args, {}, timeout_ms + 30000));
    if (!doc) return doc.error();
    const auto o = doc->object();
    batch.elapsed_s = o.value("elapsed_s").toDouble();
    batch.timed_out = o.value("timed_out").toBool();
    batch.log = o.value("log").toString().toStdString();
    for (const auto& v : o.value("results").toArray()) {
        const auto r = v.toObject();
        OfficeConversion c;
        c.input = r.value("input").toString().toStdString();
        c.ok = r.value("ok").toBool();
        c.error = r.value("error").toString().toStdString();
        // `outputs` and `sheets` are filled in step, so index i of both describes one written
        // file; libreoffice_csv() relies on that.
        for (const auto& out : r.value("outputs").toArray()) {
            c.outputs.push_back(out.toObject().value("path").toString().toStdString());
            c.sheets.push_back(out.toObject().value("sheet").toString().toStdString());
        }
        batch.files.push_back(std::move(c));
    }
    return batch;
}

// The converted files go with the TempDir; what counts is each result's `ok`. Failures are
// gathered first, so one message names each file that failed.
Status libreoffice_check(const std::vector<std::string>& paths, OfficeFormat format, int timeout_ms) {
    TempDir out;
    auto batch = libreoffice_convert(paths, format, out.str(), timeout_ms);
    if (!batch) return batch.error();
    std::string failures;
    for (const auto& f : batch->files)
        if (!f.ok) failures += "\n  " + f.input + ": " + f.error;
    if (failures.empty()) return {};
    return Error{"LibreOffice could not convert:" + failures + "\nLibreOffice said: " + batch->log};
}

// Splits CSV text at commas, with \n, \r\n or \r ending a row. For example, `a,"b""c"` gives the
// fields a and b"c. An empty line gives a row with one empty field; empty text gives no rows.
std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false, field_started = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (quoted) {
            // Doubled quotes are tested before the closing quote, since both begin with the same
            // character.
            if (ch == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (ch == '"') {
                quoted = false;
            } else {
                field += ch;
            }
        } else if (ch == '"') {
            quoted = true;
            field_started = true;
        } else if (ch == ',') {
            row.push_back(std::move(field));
            field.clear();
            // A comma promises another field, so `a,` at the end of the text gives two fields, the
            // second empty.
            field_started = true;
        } else if (ch == '\n' || ch == '\r') {
            if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            row.push_back(std::move(field));
            field.clear();
            rows.push_back(std::move(row));
            row.clear();
            field_started = false;
        } else {
            field += ch;
            field_started = true;
        }
    }
    // Stores a last row that has no line break. `field_started` catches a final `""`, whose field
    // is empty; after a line break nothing is pending, so "a\n" gives one row, not two.
    if (field_started || !field.empty() || !row.empty()) {
        row.push_back(std::move(field));
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string OfficeSheetText::cell(std::size_t row, std::size_t col) const {
    // Indexes count from zero. Rows can differ in length, so a position past the end reads as
    // empty, the same as an empty cell.
    if (row >= rows.size() || col >= rows[row].size()) return {};
    return rows[row][col];
}

// The outer vector has one element per converted file, the inner one per exported sheet. One
// failed file makes the whole call an Error, so indexes never shift past a failure. The texts are
// read before `out` goes and takes the files with it.
Expected<std::vector<std::vector<OfficeSheetText>>> libreoffice_csv(const std::vector<std::string>& paths,
                                                                    int timeout_ms) {
    TempDir out;
    auto batch = libreoffice_convert(paths, OfficeFormat::csv, out.str(), timeout_ms);
    if (!batch) return batch.error();
    std::vector<std::vector<OfficeSheetText>> result;
    for (const auto& f : batch->files) {
        if (!f.ok) return Error{"LibreOffice could not export " + f.input + " as CSV: " + f.error + "\n" + batch->log};
        std::vector<OfficeSheetText> sheets;
        for (std::size_t i = 0; i < f.outputs.size(); ++i) {
            const auto bytes = read_file(f.outputs[i]);
            sheets.push_back({f.sheets[i], parse_csv(std::string(bytes.begin(), bytes.end()))});
        }
        result.push_back(std::move(sheets));
    }
    return result;
}

// Has LibreOffice import the CSV and save it as .xlsx, then reads that workbook back through
// workbook_cells(), so the result shows what LibreOffice made of the text.
Expected<QJsonObject> libreoffice_read_csv(const std::string& csv_path, int timeout_ms) {
    TempDir out;
    const std::vector<std::string> args{"convert", "--to", "xlsx", "--outdir", out.str(), "--timeout",
                                        std::to_string(timeout_ms / 1000.0), "--infilter",
                                        "Text - txt - csv (StarCalc):44,34,76,1", csv_path};
    auto doc = parse_json("LibreOffice reading " + csv_path, run_tools(args, {}, timeout_ms + 30000));
    if (!doc) return doc.error();
    const QJsonArray results = doc->object().value("results").toArray();
    // One input went in, so any other count of results is a failure; the size test must also come
    // before results[0] is read.
    if (results.size() != 1 || !results[0].toObject().value("ok").toBool())
        return Error{"LibreOffice could not read " + csv_path + ": " + doc->object().value("log").toString().toStdString()};
    const QJsonArray outputs = results[0].toObject().value("outputs").toArray();
    if (outputs.isEmpty()) return Error{"LibreOffice wrote nothing for " + csv_path};
    const QJsonObject cells = workbook_cells(outputs[0].toObject().value("path").toString().toStdString());
    // workbook_cells() reports failure inside the object, so it is turned into an Error here.
    if (cells.contains("error")) return Error{cells.value("error").toString().toStdString()};
    const QJsonArray sheets = cells.value("sheets").toArray();
    if (sheets.isEmpty()) return Error{"no sheet in LibreOffice's reading of " + csv_path};
    return sheets[0].toObject().value("cells").toObject();
}

// ---------------------------------------------------------------- schemas

namespace {

std::string schema_file(SchemaKind kind) {
    switch (kind) {
        case SchemaKind::worksheet: return corpus_path("schemas/ecma376-transitional/sml.xsd");
        case SchemaKind::drawing: return corpus_path("schemas/ecma376-transitional/dml-spreadsheetDrawing.xsd");
        case SchemaKind::content_types: return corpus_path("schemas/opc/opc-contentTypes.xsd");
        case SchemaKind::relationships: return corpus_path("schemas/opc/opc-relationships.xsd");
    }
    return {};
}

// Both validators send parts through this stylesheet first, so the schemas judge the transformed
// XML and not the bytes as stored.
std::string strip_stylesheet() { return corpus_path("schemas/mce-strip-for-xsd.xsl"); }

// The schemas come with the shared corpus; without it there is nothing to validate against.
bool schemas_available() {
    // The static below is initialised once, so the note is printed for the first skipped check
    // alone; the comma expression makes `noted` true and the result false.
    if (corpus_available()) return true;
    static const bool noted = (std::fprintf(stderr, "schema validation skipped: the shared corpus is not available\n"), true);
    return !noted;
}

}  // namespace

// Succeeds without checking when the corpus is missing. The part travels through standard input
// and output, with no temporary file. xsltproc's exit code is tested first, as its output is what
// xmllint reads.
Status validate_part(const std::string& xml_bytes, SchemaKind kind) {
    if (!schemas_available()) return {};
    auto stripped = run_process("xsltproc", {"--nonet", strip_stylesheet(), "-"}, xml_bytes);
    if (stripped.exit_code != 0) return tool_error("xsltproc (the part is not well-formed XML?)", stripped);
    auto checked = run_process("xmllint", {"--noout", "--nonet", "--schema", schema_file(kind), "-"}, stripped.out);
    if (checked.exit_code != 0) return Error{"schema validation failed: " + checked.err};
    return {};
}

Status validate_package(const std::string& xlsx_path) {
    if (!schemas_available()) return {};
    TempDir dir;
    const auto raw = dir.file("raw");
    auto listing = parse_json("extracting parts of " + xlsx_path, run_tools({"extract", xlsx_path, raw}));
    if (!listing) return listing.error();
    const auto parts = listing->object();  // {"worksheet": [{"file", "part"}], ...}
    const std::string stripped_dir = dir.file("stripped") + "/";
    std::filesystem::create_directories(std::filesystem::u8path(stripped_dir));

    // One xsltproc per part: with several inputs it cannot write into a folder.
    std::map<std::string, std::string> part_of_file;  // stripped file -> part name
    for (auto it = parts.begin(); it != parts.end(); ++it)
        for (const auto& v : it.value().toArray()) {
            const auto file = v.toObject().value("file").toString().toStdString();
            // Only the file name is kept. The loop over `kinds` below derives the same path again,
            // so the two must change together.
            const auto stripped_file = stripped_dir + std::filesystem::u8path(file).filename().u8string();
            const auto part = v.toObject().value("part").toString().toStdString();
            auto stripped = run_process("xsltproc", {"--nonet", "-o", stripped_file, strip_stylesheet(), file});
            if (stripped.exit_code != 0) return tool_error("xsltproc over " + part + " of " + xlsx_path, stripped);
            part_of_file[stripped_file] = part;
        }
    // Without this test a package with nothing extracted would pass, as each kind below would be
    // skipped.
    if (part_of_file.empty())
        return Error{"no worksheet, drawing, content-types or relationship part in " + xlsx_path};

    const std::map<std::string, SchemaKind> kinds{{"worksheet", SchemaKind::worksheet},
                                                  {"drawing", SchemaKind::drawing},
                                                  {"content_types", SchemaKind::content_types},
                                                  {"relationships", SchemaKind::relationships}};
    // xmllint takes one schema per run, so the files are checked kind by kind, and the failures of
    // all kinds are gathered before returning.
    std::string failures;
    for (const auto& [name, kind] : kinds) {
        std::vector<std::string> args{"--noout", "--nonet", "--schema", schema_file(kind)};
        for (const auto& v : parts.value(QString::fromStdString(name)).toArray())
            args.push_back(stripped_dir +
                           std::filesystem::u8path(v.toObject().value("file").toString().toStdString())
                               .filename()
                               .u8string());
        // Four arguments are just the options and the schema, so the package has no part of this
        // kind.
        if (args.size() == 4) continue;
        auto checked = run_process("xmllint", args);
        if (checked.exit_code == 0) continue;
        // Name parts, not temporary files, in the message.
        std::string message = checked.err;
        for (const auto& [file, part] : part_of_file) {
            // The search goes on after the inserted part name, so replaced text is not scanned
            // again for the same file.
            for (auto pos = message.find(file); pos != std::string::npos; pos = message.find(file, pos + part.size()))
                message.replace(pos, file.size(), part);
        }
        failures += message;
    }
    if (failures.empty()) return {};
    return Error{"schema validation of " + xlsx_path + " failed:\n" + failures};
}

}  // namespace norvelle::test
