#pragma once
// Workbook fixtures for the job's tests, written and read back by openpyxl
// (tests/support/xlsx_tools.py), so our own package code checks nothing of itself.
#include <QJsonArray>
#include <QJsonObject>

#include <string>
#include <utility>
#include <vector>

namespace norvelle::test {

// Builds each (JSON description, output path) pair, all in one interpreter.
void make_workbooks(const std::vector<std::pair<std::string, std::string>>& specs);
inline void make_workbook(const std::string& spec, const std::string& out) { make_workbooks({{spec, out}}); }

// The inspect reports of the files, in order.
QJsonArray inspect_workbooks(const std::vector<std::string>& paths);

// The file names in a folder, sorted; empty when the folder is missing.
std::vector<std::string> folder_entries(const std::string& folder);

}  // namespace norvelle::test
