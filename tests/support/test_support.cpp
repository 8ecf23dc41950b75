/*
 * Joins names to the base folders of the test data, tells whether the shared data is there, and
 * runs outside programs through QProcess with their output collected.
 */
#include "test_support.h"

#include <QProcess>
#include <QStringList>

#include <stdexcept>

namespace norvelle::test {

std::string corpus_path(const std::string& relative) { return std::string(NORVELLE_CORPUS_DIR) + "/" + relative; }
bool corpus_available() { return std::filesystem::is_directory(std::filesystem::u8path(NORVELLE_CORPUS_DIR)); }
std::string reference_workbook(const std::string& file_name) {
    return std::string(NORVELLE_REFERENCE_DIR) + "/" + file_name;
}
// One workbook stands for the whole set, so a partly copied folder counts as available.
bool references_available() {
    return std::filesystem::is_regular_file(std::filesystem::u8path(reference_workbook("embed_image01.xlsx")));
}
std::string source_path(const std::string& relative) { return std::string(NORVELLE_SOURCE_DIR) + "/" + relative; }

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                          int timeout_ms) {
    QProcess process;
    QStringList list;
    for (const auto& a : args) list << QString::fromStdString(a);
    process.start(QString::fromStdString(program), list);
    ProcessResult result;
    // The result returned here keeps its default exit code of -1.
    if (!process.waitForStarted(30000)) {
        result.err = "cannot start " + program;
        return result;
    }
    if (!input.empty()) process.write(input.data(), static_cast<qint64>(input.size()));
    // Closing the input lets a program that reads until the end of its input finish.
    process.closeWriteChannel();
    if (!process.waitForFinished(timeout_ms)) {
        process.kill();
        process.waitForFinished();
        result.err = "timed out: " + program;
    }
    result.out = process.readAllStandardOutput().toStdString();
    // Appended, so a time-out message set above stays in front of what the program wrote.
    result.err += process.readAllStandardError().toStdString();
    // A program that crashed has no usable exit code and reports -1.
    result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

}  // namespace norvelle::test
