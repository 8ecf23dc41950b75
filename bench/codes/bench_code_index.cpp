// How long indexing a folder of pictures named by code takes, and one lookup per
// code after it: bench_code_index [FILES] [FOLDER]. Without an existing FOLDER a
// folder of FILES (100,000) names is made there, or in the system's temporary
// folder: small files of their own, 500 to a subfolder, a tenth of them numbered
// "-2"; it is removed afterwards. Five rounds; the medians are printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "processing/image_folder.h"

namespace fs = std::filesystem;
using norvelle::processing::ImageFolder;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string code(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "A%06d", i);
    return name;
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
    fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::path();
    const bool made = folder.empty() || !fs::exists(folder);
    if (made) {
        if (folder.empty()) folder = fs::temp_directory_path() / ("norvelle-code-index-" + std::to_string(files));
        fs::remove_all(folder);
        fs::create_directories(folder);
        // Small files of their own: a file system allows only so many links to one.
        const std::string bytes = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(200, 'x');
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < files; ++i) {
            const fs::path sub = folder / ("批次" + std::to_string(i / 500));
            if (i % 500 == 0) fs::create_directories(sub);
            std::ofstream(sub / (code(i) + (i % 10 == 0 ? "-2.jpg" : ".jpg")), std::ios::binary) << bytes;
        }
        std::printf("made %d files in %.2f s\n", files, seconds_since(start));
    }
    std::vector<double> index_times, lookup_times;
    std::size_t indexed = 0, found = 0;
    for (int round = 0; round < 5; ++round) {
        auto start = std::chrono::steady_clock::now();
        auto index = ImageFolder::index(folder.u8string());
        index_times.push_back(seconds_since(start));
        if (!index) {
            std::fprintf(stderr, "%s\n", index.error().message.c_str());
            return 1;
        }
        indexed = index->file_count();
        start = std::chrono::steady_clock::now();
        found = 0;
        for (int i = 0; i < files; ++i) found += !index->find(code(i)).empty();
        lookup_times.push_back(seconds_since(start));
    }
    std::printf("indexed %zu files: median %.3f s (rounds:", indexed, median(index_times));
    for (double t : index_times) std::printf(" %.3f", t);
    std::printf(")\n%zu of %d codes found: median %.3f s, %.2f us per code\n", found, files, median(lookup_times),
                median(lookup_times) * 1e6 / files);
    if (made) fs::remove_all(folder);
    return 0;
}
