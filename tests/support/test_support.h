#pragma once
// Helpers shared by the tests of every area.
#include <filesystem>
#include <string>
#include <vector>

namespace norvelle::test {

// A fresh temporary folder, removed with its contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.u8string(); }
    std::string file(const std::string& name) const { return (path_ / std::filesystem::u8path(name)).u8string(); }

private:
    std::filesystem::path path_;
};

std::vector<unsigned char> read_file(const std::string& path);
// A run folder's file as runs are compared: the download journal ("下载记录.txt")
// with its lines sorted, as they come in the order the downloads arrive; any
// other file as it is.
std::string comparable_run_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
void write_file(const std::string& path, const std::vector<unsigned char>& bytes);

std::string corpus_path(const std::string& relative);  // inside ../shared/corpus
bool corpus_available();  // tests that need the corpus skip without it
#define NORVELLE_REQUIRE_CORPUS() \
    if (!::norvelle::test::corpus_available()) GTEST_SKIP() << "the shared corpus is not available"
// The reference workbooks Excel saved with pictures in their cells ("embed_image04.xlsx"),
// inside ../shared/reference/in-cell/excel.
std::string reference_workbook(const std::string& file_name);
bool references_available();  // tests that need them skip without them
#define NORVELLE_REQUIRE_REFERENCES() \
    if (!::norvelle::test::references_available()) GTEST_SKIP() << "the shared reference workbooks are not available"
std::string source_path(const std::string& relative);  // inside the repository

struct ProcessResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};
// Runs a program (no shell) and collects its output. `input` goes to its standard input.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::string& input = {}, int timeout_ms = 120000);

// Debian's interpreter, which sees python3-openpyxl and python3-pil.
inline const char* system_python() { return "/usr/bin/python3"; }

}  // namespace norvelle::test
