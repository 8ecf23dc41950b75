// The file helpers of test_support.h, apart from Qt: the Windows check builds them too.
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "test_support.h"

namespace norvelle::test {

TempDir::TempDir() {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    // create_directory returns false for a name that already exists, so a collision draws a new
    // number instead of sharing the folder. A lasting failure, such as an unwritable base, gives
    // up after 100 tries.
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

// The error_code overloads report failures without throwing. Owner rights are added back first,
// since a test may have taken them from the folder and remove_all needs them.
TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty vector, just like an empty file.
std::vector<unsigned char> read_file(const std::string& path) {
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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
