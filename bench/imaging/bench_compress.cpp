// Benchmark of compress_image against the same steps done with Pillow.
//
//   bench_imaging_compress [WORK_DIR [CLASS_NAME_PART]]
//   bench_imaging_compress --run SOURCE_DIR OUTPUT_DIR [--exact-decoding] [--target-height N] [--threads N]
//                                                      [--through-libvips]
//   bench_imaging_compress --psnr REFERENCE_DIR OUTPUT_DIR
//
// Makes a batch of images per format and size class, then runs each class in
// a process of its own: once through compress_image, once through Debian's
// Python with Pillow. Prints the time per image and each process's peak memory.
// --run compresses every file of one folder (the sources may be renamed), from
// one thread or from N threads taking the files in turn;
// --psnr compares the pictures of two such outputs, file by file.
#include <vips/vips8>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "imaging/decode_plan.h"
#include "imaging/imaging.h"

namespace fs = std::filesystem;
using vips::VImage;

namespace {

// One row of the benchmark. The name is also the class's folder under the work folder and the text
// that CLASS_NAME_PART is searched in, and the extension keeps its dot because make_batch compares
// it whole and appends it to file names.
struct ImageClass {
    const char* name;
    const char* extension;
    int width, height, count;
    bool alpha;
};

const std::vector<ImageClass> classes = {
    {"camera_jpeg_4000x3000", ".jpg", 4000, 3000, 10, false},
    {"large_jpeg_6000x4000", ".jpg", 6000, 4000, 5, false},
    {"small_jpeg_1000x750", ".jpg", 1000, 750, 30, false},
    {"large_png_3000x2000", ".png", 3000, 2000, 5, false},
    {"small_png_800x600_alpha", ".png", 800, 600, 30, true},
    {"webp_alpha_1600x1200", ".webp", 1600, 1200, 10, true},
    {"gif_600x400", ".gif", 600, 400, 20, false},
};

// Photo-like content: smooth gradients with fine texture.
VImage picture(int width, int height, bool alpha) {
    // Band 0 of xyz holds each pixel's column and band 1 its row. Scaling by 255 / size gives
    // every class the same gradient whatever its dimensions: at width 600 the last column, 599,
    // becomes about 254.6.
    VImage xyz = VImage::xyz(width, height);
    VImage x = xyz[0] * (255.0 / width), y = xyz[1] * (255.0 / height);
    VImage noise = VImage::gaussnoise(width, height, VImage::option()->set("sigma", 25.0)).gaussblur(1.2);
    // The weights keep the sum mostly inside 0 to 255: a gradient adds at most about 178 and the
    // noise, centred on 128, about 38. All three bands share one noise image, so the texture
    // varies in brightness and not in hue.
    VImage rgb = (x * 0.7 + noise * 0.3).bandjoin(y * 0.7 + noise * 0.3).bandjoin((x + y) * 0.35 + noise * 0.3);
    // Columns whose scaled x is above 40 are opaque and the rest get alpha 96. At width 800 that
    // makes columns 0 to 125 translucent, so both kinds of pixel occur in one picture.
    if (alpha) rgb = rgb.bandjoin(x.relational_const(VIPS_OPERATION_RELATIONAL_MORE, {40.0}).ifthenelse(255, 96));
    // The arithmetic above yields float bands. The cast clips them to 8 bits, and the
    // interpretation marks them as ordinary sRGB for the savers.
    return rgb.cast(VIPS_FORMAT_UCHAR).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Generates and encodes one picture only, then copies it count - 1 times, so all files of a class
// have identical bytes and the time per image is an average over equal work.
void make_batch(const ImageClass& c, const fs::path& dir) {
    fs::create_directories(dir);
    const fs::path first = dir / (std::string("img000") + c.extension);
    // The call that receives these options also frees them, so they serve a single write.
    vips::VOption* options = VImage::option();
    if (std::string(c.extension) == ".jpg") options->set("Q", 92);
    if (std::string(c.extension) == ".png") options->set("compression", 6);
    if (std::string(c.extension) == ".webp") options->set("Q", 85);
    picture(c.width, c.height, c.alpha).write_to_file(first.string().c_str(), options);
    for (int i = 1; i < c.count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "img%03d%s", i, c.extension);
        fs::copy_file(first, dir / name, fs::copy_options::overwrite_existing);
    }
}

// Peak resident memory of the whole process in kB, from Linux's /proc, or -1 where that line can't
// be read. The mark never falls during a run, so classes sharing a process would hide each other's
// peaks.
long peak_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// One class in this process: every image of `source_dir` through compress_image.
int run_class(const fs::path& source_dir, const fs::path& output_dir,
              const norvelle::imaging::CompressSettings& settings,
              const norvelle::imaging::detail::DecodeSwitches& switches, int threads) {
    norvelle::log::set_sink([](const norvelle::log::ShownRecord&) {});
    norvelle::imaging::global_init();
    fs::create_directories(output_dir);
    std::vector<fs::path> files;
    // Directory order is unspecified. Sorting fixes the order in which files are handed out, and
    // listing them here keeps that cost out of the timing.
    for (const auto& entry : fs::directory_iterator(source_dir)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::atomic<int> failed{0};
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        // Each fetch of the shared counter claims one index, so no file is taken twice. With 3
        // files and 2 threads, indices 0 to 2 are worked on, then each thread draws one past the
        // end and stops.
        for (std::size_t i = next++; i < files.size(); i = next++) {
            const auto result = norvelle::imaging::detail::compress_image(
                files[i].string(), (output_dir / files[i].filename()).string(), settings, switches);
            if (!result.success()) ++failed;
        }
        // Runs on every thread that did work, including the calling one when there is no pool, and
        // falls inside the measured time.
        norvelle::imaging::thread_shutdown();
    };
    const auto start = std::chrono::steady_clock::now();
    if (threads <= 1) {
        work();
    } else {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) pool.emplace_back(work);
        for (auto& thread : pool) thread.join();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // run_child parses the start of this line, so the order and spelling of the first three fields
    // must match its sscanf pattern.
    std::printf("images=%zu seconds=%.4f peak_kb=%ld failed=%d\n", files.size(), seconds, peak_kb(), failed.load());
    return failed == 0 ? 0 : 1;
}

// Peak signal-to-noise ratio of two 8-bit pictures of one size, in dB; infinite when equal.
double psnr(const VImage& a, const VImage& b) {
    const VImage difference = a.cast(VIPS_FORMAT_FLOAT) - b.cast(VIPS_FORMAT_FLOAT);
    const double mse = (difference * difference).avg();
    // Equal pictures would divide by zero, hence the separate case. As an example, a mean squared
    // error of 6.5025 gives 65025 / 6.5025 = 10000, which is 40 dB.
    return mse == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mse);
}

// Every picture of `output_dir` against the one of the same name in `reference_dir`.
int compare_outputs(const fs::path& reference_dir, const fs::path& output_dir) {
    std::vector<double> figures;
    int mismatched = 0;
    for (const auto& entry : fs::directory_iterator(output_dir)) {
        const fs::path reference = reference_dir / entry.path().filename();
        // Files are paired by full name, extension included, and one without a partner is left out
        // of the figures.
        if (!fs::exists(reference)) continue;
        const VImage a = VImage::new_from_file(reference.string().c_str());
        const VImage b = VImage::new_from_file(entry.path().string().c_str());
        if (a.width() != b.width() || a.height() != b.height() || a.bands() != b.bands()) {
            std::printf("size differs: %s %dx%d against %dx%d\n", entry.path().filename().string().c_str(),
                        b.width(), b.height(), a.width(), a.height());
            ++mismatched;
            continue;
        }
        figures.push_back(psnr(a, b));
    }
    std::sort(figures.begin(), figures.end());
    // The summary below reads the first, middle and last figure, so it needs at least one. For an
    // even number the median is the upper middle one: index 2 of 4.
    if (figures.empty()) return mismatched == 0 ? 0 : 1;
    std::printf("pictures=%zu size_mismatches=%d psnr_db min=%.2f median=%.2f max=%.2f\n", figures.size(),
                mismatched, figures.front(), figures[figures.size() / 2], figures.back());
    return mismatched == 0 ? 0 : 1;
}

struct Figures {
    int images = 0;
    double seconds = 0;
    long peak_kb = 0;
};

// Runs the command through the shell and waits for it. Its standard output replaces the report
// file, so one path can serve every run in turn. A failing exit status is only reported: the text
// is still parsed, and fields that don't match stay 0.
Figures run_child(const std::string& command, const fs::path& report) {
    const std::string full = command + " > \"" + report.string() + "\"";
    if (std::system(full.c_str()) != 0) std::cerr << "failed: " << command << "\n";
    std::ifstream in(report);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Figures f;
    std::sscanf(text.c_str(), "images=%d seconds=%lf peak_kb=%ld", &f.images, &f.seconds, &f.peak_kb);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    // This mode comes before VIPS_INIT because run_class does its own set-up through global_init.
    // It is also what the default mode starts as a child for each class.
    if (argc >= 4 && std::string(argv[1]) == "--run") {
        norvelle::imaging::CompressSettings settings;
        norvelle::imaging::detail::DecodeSwitches switches;
        int threads = 1;
        for (int i = 4; i < argc; ++i) {
            const std::string option = argv[i];
            // Options start after the two folders. Those with a value advance i past it, and an
            // unknown option or a missing value ends the run with status 2.
            if (option == "--exact-decoding") switches.reduced_decoding = false;
            else if (option == "--through-libvips") switches.libjpeg = false;
            else if (option == "--target-height" && i + 1 < argc) settings.target_height = std::atoi(argv[++i]);
            else if (option == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
            else return 2;
        }
        return run_class(argv[2], argv[3], settings, switches, threads);
    }
    if (argc == 4 && std::string(argv[1]) == "--psnr") {
        if (VIPS_INIT(argv[0])) return 1;
        return compare_outputs(argv[2], argv[3]);
    }
    if (VIPS_INIT(argv[0])) return 1;
    const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "norvelle-bench-imaging";
    const std::string only = argc > 2 ? argv[2] : "";
    std::vector<ImageClass> chosen;
    // A class is chosen when its name contains the text anywhere: "png" picks both PNG classes.
    for (const auto& c : classes)
        if (std::string(c.name).find(only) != std::string::npos) chosen.push_back(c);
    // The work folder is emptied here and deleted at the end with all it holds, so WORK_DIR must
    // not name a folder with anything worth keeping.
    fs::remove_all(work);
    for (const auto& c : chosen) make_batch(c, work / "src" / c.name);

    const std::string self = fs::absolute(argv[0]).string();
    const std::string script = std::string(NORVELLE_BENCH_DIR) + "/pillow_baseline.py";
    std::printf("%-26s %6s %12s %12s %8s %12s %12s\n", "class", "images", "norvelle ms", "pillow ms", "speed-up",
                "norvelle MB", "pillow MB");
    for (const auto& c : chosen) {
        const fs::path src = work / "src" / c.name;
        // Measuring in a child keeps the memory this process used to make the pictures out of the
        // peak.
        const Figures ours = run_child("\"" + self + "\" --run \"" + src.string() + "\" \"" +
                                           (work / "out-norvelle" / c.name).string() + "\"",
                                       work / "report.txt");
        const Figures pillow = run_child("/usr/bin/python3 \"" + script + "\" \"" + src.string() + "\" \"" +
                                             (work / "out-pillow" / c.name).string() + "\"",
                                         work / "report.txt");
        // No parsed images means 0 ms here, and the speed-up below then avoids dividing by it.
        // With 10 images in 0.5 s against 2 s, the row shows 50 ms, 200 ms and 4.00x.
        const double ours_ms = ours.images ? ours.seconds * 1000 / ours.images : 0;
        const double pillow_ms = pillow.images ? pillow.seconds * 1000 / pillow.images : 0;
        std::printf("%-26s %6d %12.1f %12.1f %7.2fx %12.1f %12.1f\n", c.name, ours.images, ours_ms, pillow_ms,
                    ours_ms > 0 ? pillow_ms / ours_ms : 0.0, ours.peak_kb / 1024.0, pillow.peak_kb / 1024.0);
        // Shows each row as soon as its class is done, even when output goes to a pipe or file.
        std::fflush(stdout);
    }
    fs::remove_all(work);
    return 0;
}
