/*
 * Makes and inspects test workbooks by running the Python module xlsx_tools in a separate process,
 * with JSON as the exchange format, and lists folders for comparison. A failing script or a bad
 * description throws, with the script's error output or the description in the message.
 */
#include "processing/walk_fixtures.h"

#include <QJsonDocument>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace norvelle::test {

namespace {
std::string tools_dir() { return source_path("tests/support"); }
}  // namespace

// Every description is parsed before Python starts, so one bad entry means no workbook is made.
// One process then handles the whole batch.
void make_workbooks(const std::vector<std::pair<std::string, std::string>>& specs) {
    QJsonArray jobs;
    for (const auto& [spec, out] : specs) {
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(spec));
        if (!doc.isObject()) throw std::runtime_error("fixture description is no JSON object: " + spec);
        jobs.append(QJsonObject{{"spec", doc.object()}, {"out", QString::fromStdString(out)}});
    }
    const std::string script =
        "import json, sys\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "import xlsx_tools\n"
        "for job in json.load(sys.stdin):\n"
        "    xlsx_tools.make(job['spec'], job['out'])\n";
    const ProcessResult r = run_process(system_python(), {"-c", script, tools_dir()},
                                        QJsonDocument(jobs).toJson(QJsonDocument::Compact).toStdString());
    if (r.exit_code != 0) throw std::runtime_error("fixtures failed: " + r.err);
}

QJsonArray inspect_workbooks(const std::vector<std::string>& paths) {
    std::vector<std::string> args{tools_dir() + "/xlsx_tools.py", "inspect"};
    args.insert(args.end(), paths.begin(), paths.end());
    const ProcessResult r = run_process(system_python(), args);
    if (r.exit_code != 0) throw std::runtime_error("inspect failed: " + r.err);
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(r.out));
    if (doc.isArray()) return doc.array();
    // A lone object is wrapped, so callers can index the result the same way for one path or
    // several.
    return QJsonArray{doc.object()};
}

std::vector<std::string> folder_entries(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a folder that can't be opened gives an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::u8path(folder), ec))
        names.push_back(entry.path().filename().u8string());
    // Directory order is unspecified; sorting makes the names comparable with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace norvelle::test
