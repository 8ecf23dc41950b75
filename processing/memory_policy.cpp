#include "processing/memory_policy.h"

#include <algorithm>

#include "common/platform.h"
#include "imaging/imaging.h"

namespace norvelle::processing {
namespace {

// Seven camera photos of 12 megapixels being compressed at once: each holds
// its encoder's coefficients (optimised Huffman tables need them all), so the
// bound keeps the peak near 320 MB at any width while enough run to keep most
// cores busy.
constexpr long long MAX_PIXELS_IN_FLIGHT = 84'000'000;

}  // namespace

int apply_memory_policy(int workers) {
    // Decoded pixels are most of a worker's memory: bounding them keeps the peak flat at any width.
    // More images in compression than the cores this process may use would only
    // hold their memory while they wait for a core; the other workers keep fetching.
    const int cores = std::max(2, platform::usable_cores());
    const int compressing = std::min(workers, cores);
    imaging::set_pixels_in_flight(workers > 1 ? MAX_PIXELS_IN_FLIGHT : 0, workers > 1 ? compressing : 0);
    // Twice as many cells are in hand as may be compressed at once, so that the
    // connections keep downloading while every compression slot is taken.
    return workers > 1 ? 2 * workers : 1;
}

}  // namespace norvelle::processing
