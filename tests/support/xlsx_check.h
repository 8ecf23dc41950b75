#pragma once
// Independent ways to make and to check workbooks in tests: openpyxl (through
// tests/support/xlsx_tools.py), LibreOffice headless, and the ECMA-376 schemas
// (xsltproc + xmllint). None of it uses our own package code, so a fault there
// cannot hide itself in the check.
//
// Every call returns its failure as a value with a readable message. In a test:
//   ASSERT_TRUE(succeeded(make_workbook(spec, path)));   // prints the message when it fails
//   auto csv = libreoffice_csv({path});
//   ASSERT_TRUE(succeeded(csv));
#include "common/expected.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace norvelle::test {

// gtest glue: success, or failure carrying the error's message.
testing::AssertionResult succeeded(const Status& status);
template <class T>
testing::AssertionResult succeeded(const Expected<T>& value) {
    if (value) return testing::AssertionSuccess();
    return testing::AssertionFailure() << value.error().message;
}

std::string xlsx_tools_script();  // the path of xlsx_tools.py

// ---- Python's csv module: the rows of a CSV file as it reads them (a byte-order mark
// stripped), so our own writer is checked by a reader that is not ours.
Expected<std::vector<std::vector<std::string>>> python_csv_rows(const std::string& path);

// ---- openpyxl: making and reading workbooks
// `spec` follows the JSON description in xlsx_tools.py's docstring.
Status make_workbook(const QJsonObject& spec, const std::string& out_path);

// The report described in xlsx_tools.py's docstring. A file that cannot be read, or a tool
// that cannot run, gives an object with "error" (check with report.contains("error")).
QJsonObject inspect_workbook(const std::string& path);
// The same for many files in one python call, in the order given.
std::vector<QJsonObject> inspect_workbooks(const std::vector<std::string>& paths);
// The sheet of an inspect report by title; an empty object when absent.
QJsonObject report_sheet(const QJsonObject& report, const QString& title);

// Every cell value per sheet, as openpyxl reads it: {"file", "sheets": [{"title", "cells": {"A1": value}}]}.
QJsonObject workbook_cells(const std::string& path);

// ---- the package as a zip (Python's zipfile, so independent of our own zip code)
struct ZipEntryInfo {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t compressed_size = 0;
    int method = 0;  // 0 stored, 8 deflated
};
Expected<std::vector<ZipEntryInfo>> zip_entries(const std::string& xlsx_path);  // in archive order
Expected<std::string> zip_entry(const std::string& xlsx_path, const std::string& entry_name);
// Copies a package entry by entry, replacing the named entries' bytes, dropping those mapped to
// std::nullopt and appending names it did not have: a way to make a damaged or unusual fixture.
Status rewrite_package(const std::string& in_path, const std::string& out_path,
                       const std::map<std::string, std::optional<std::string>>& entries);

// ---- LibreOffice headless
enum class OfficeFormat { xlsx, pdf, csv };

struct OfficeConversion {
    std::string input;
    bool ok = false;                   // an output exists and (except an empty sheet's CSV) is non-empty
    std::vector<std::string> outputs;  // CSV: one file per sheet, in workbook order
    std::vector<std::string> sheets;   // CSV: the sheet title of each output
    std::string error;
};
struct OfficeBatch {
    std::vector<OfficeConversion> files;  // in input order
    double elapsed_s = 0;
    bool timed_out = false;
    std::string log;  // what soffice printed (tail)
};

// Converts every file with ONE soffice process (own profile and HOME, killed with its process
// group on time-out). The import filter is forced to xlsx, so a damaged package fails instead of
// being opened as text. The error case means the tools could not run at all; per-file failures are
// in OfficeConversion::ok/error.
Expected<OfficeBatch> libreoffice_convert(const std::vector<std::string>& paths, OfficeFormat format,
                                          const std::string& out_dir, int timeout_ms = 240000);

// Success when LibreOffice converted every file; otherwise the error names each failed file.
Status libreoffice_check(const std::vector<std::string>& paths, OfficeFormat format = OfficeFormat::xlsx,
                         int timeout_ms = 240000);

// Cell texts as LibreOffice shows them (UTF-8 CSV, one per sheet). rows[r][c] is 0-based;
// short rows are not padded.
struct OfficeSheetText {
    std::string sheet;
    std::vector<std::vector<std::string>> rows;
    std::string cell(std::size_t row, std::size_t col) const;  // "" outside the data
};
// One entry per input, in order. A file LibreOffice could not read fails the whole call.
Expected<std::vector<std::vector<OfficeSheetText>>> libreoffice_csv(const std::vector<std::string>& paths,
                                                                    int timeout_ms = 240000);
std::vector<std::vector<std::string>> parse_csv(const std::string& text);

// A UTF-8 CSV file (comma, double quotes) as LibreOffice imports it: the cells of its one sheet,
// {"A1": value}, as openpyxl reads them from LibreOffice's xlsx of it.
Expected<QJsonObject> libreoffice_read_csv(const std::string& csv_path, int timeout_ms = 240000);

// ---- ECMA-376 / OPC schema validation (markup-compatibility stripped first)
// worksheet: sml.xsd (so also chartsheets, workbook.xml and metadata.xml); drawing: dml-spreadsheetDrawing.xsd;
// content_types: opc-contentTypes.xsd; relationships: opc-relationships.xsd.
enum class SchemaKind { worksheet, drawing, content_types, relationships };
Status validate_part(const std::string& xml_bytes, SchemaKind kind);

// Validates every worksheet, chartsheet, workbook, drawing, [Content_Types].xml and .rels part of
// a package (found through the content types). The error names each invalid part. Strict OOXML
// files do not validate against these transitional schemas.
Status validate_package(const std::string& xlsx_path);

}  // namespace norvelle::test
