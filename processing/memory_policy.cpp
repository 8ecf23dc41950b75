#include "processing/memory_policy.h"

#include <algorithm>

#include "common/platform.h"
#include "imaging/imaging.h"

namespace norvelle::processing {
namespace {

// Peak memory follows the photos being compressed at once: their decoded
// pixels, their outputs and their encoders' coefficients (optimised Huffman
// tables need them all). A baseline photo that is resized counts its output's
// pixels as it streams through the resize (4.9 M for 12 megapixels at full
// width), and half of that where it streams on into the encoder, which then
// holds only the coefficients. At 30 M the 300-image benchmark catalogue peaks
// at 265 to 281 MB at full width on 15 cores, under the 300 MB aim: its photos
// stream into their encoders, so the number of images at once binds first.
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
