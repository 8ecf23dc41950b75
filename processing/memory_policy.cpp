#include "processing/memory_policy.h"

#include <algorithm>

#include "common/platform.h"
#include "imaging/imaging.h"

namespace norvelle::processing {
namespace {

// Peak memory follows the photos being compressed at once: their decoded
// pixels, their outputs and their encoders' coefficients (optimised Huffman
// tables need them all). A baseline 12-megapixel photo that is resized counts
// its output's pixels, 4.9 M at full width, as it streams through the resize.
// At 30 M the 300-image benchmark catalogue peaks near 275 MB at full width on
// 15 cores, under the 300 MB aim; 32 M already reaches 290 MB, and 24 M makes
// the run slower again (1.78 s against 1.6 s).
constexpr long long MAX_PIXELS_IN_FLIGHT = 30'000'000;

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
