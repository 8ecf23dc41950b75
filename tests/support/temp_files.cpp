// The file helpers of test_support.h, apart from Qt: the Windows check builds them too.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "test_support.h"

namespace norvelle::test {

// Draws a random number for the name and lets create_directory decide: it returns true only when
// it made a new folder, so a name already taken, like an error, leads to the next draw. After 100
// failed draws it throws.
TempDir::TempDir() {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("norvelle-test-" + std::to_string(rd()));
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // Gives the owner full rights on the top folder first, because a test may have taken them away
    // and removal has to list and change it. The error_code overloads keep the destructor from
    // throwing on a failure.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::vector<unsigned char> read_file(const std::string& path) {
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string comparable_run_file(const std::string& path) {
    const std::vector<unsigned char> bytes = read_file(path);
    std::string text(bytes.begin(), bytes.end());
    if (std::filesystem::u8path(path).filename().u8string() != "下载记录.txt") return text;
    std::vector<std::string> lines;
    std::size_t start = 0, end;
    // Cuts after the newline, so each piece keeps its own line end and joining the pieces gives
    // back whole lines: "h\nb\na\n" becomes "h\na\nb\n".
    while ((end = text.find('\n', start)) != std::string::npos) {
        lines.push_back(text.substr(start, end - start + 1));
        start = end + 1;
    }
    // A last line without a newline is still kept, and it takes part in the sort like the others.
    if (start < text.size()) lines.push_back(text.substr(start));
    // The check for an empty file matters: begin() + 1 would point past the end of an empty
    // vector.
    if (!lines.empty()) std::sort(lines.begin() + 1, lines.end());  // the header stays first
    std::string sorted;
    for (const std::string& line : lines) sorted += line;
    return sorted;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(std::filesystem::u8path(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void write_file(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(std::filesystem::u8path(path), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace norvelle::test
