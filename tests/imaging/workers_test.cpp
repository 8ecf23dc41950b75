// Many workers shrinking pictures at once, as a run at display size does: under the
// sanitizers this is where a library that is not safe across threads shows.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "image_helpers.h"
#include "imaging/imaging.h"

namespace norvelle::imaging {
namespace {

using namespace test_images;

std::atomic<int> g_vector_programs{0};

}  // namespace
}  // namespace norvelle::imaging

// libvips reaches liborc through the dynamic linker, so this definition sees every
// vector program it compiles (none is expected: see global_init).
extern "C" int orc_program_compile(void* program) {
    ++norvelle::imaging::g_vector_programs;
    using Compile = int (*)(void*);
    static const auto real = reinterpret_cast<Compile>(dlsym(RTLD_NEXT, "orc_program_compile"));
    return real(program);
}

namespace norvelle::imaging {
namespace {

std::vector<unsigned char> pixels_of(const VImage& image) {
    std::size_t size = 0;
    auto* data = static_cast<unsigned char*>(image.write_to_memory(&size));
    std::vector<unsigned char> pixels(data, data + size);
    g_free(data);
    return pixels;
}

// Every libvips resize of an 8-bit picture builds its own vertical filter (as the
// job's resample does for each PNG, GIF and WEBP it shrinks) and drops it with
// the picture. With liborc's vector code on, each build compiled a program, and
// doing this on many threads at once corrupted the heap within seconds (liborc 0.4.33
// hands out code memory without a lock). No program may be compiled, and each worker
// must get the pixels one worker gets.
TEST(Workers, ShrinkingOnEveryWorkerAtOnceGivesWhatOneWorkerGives) {
    global_init();
    const VImage source = gradient(48, 96);
    constexpr int kHeights = 40;
    auto shrunk = [&](int k) {
        return source.resize(1.0, VImage::option()
                                      ->set("vscale", (20.0 + k) / source.height())
                                      ->set("kernel", VIPS_KERNEL_LANCZOS3));
    };
    const int programs_before = g_vector_programs;
    std::vector<std::vector<unsigned char>> reference;
    for (int k = 0; k < kHeights; ++k) reference.push_back(pixels_of(shrunk(k)));

    constexpr int kWorkers = 16, kRounds = 100;
    std::vector<int> wrong(kWorkers, 0);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            for (int round = 0; round < kRounds; ++round) {
                // Each worker at another factor, so that different filters are built at once.
                const int k = (round * 7 + w) % kHeights;
                if (pixels_of(shrunk(k)) != reference[static_cast<std::size_t>(k)]) ++wrong[static_cast<std::size_t>(w)];
            }
            thread_shutdown();
        });
    }
    for (std::thread& t : workers) t.join();
    EXPECT_EQ(g_vector_programs - programs_before, 0);
    for (int w = 0; w < kWorkers; ++w) EXPECT_EQ(wrong[static_cast<std::size_t>(w)], 0) << "worker " << w;
}

}  // namespace
}  // namespace norvelle::imaging
