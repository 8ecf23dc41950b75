#include "processing/memory_policy.h"

#include <algorithm>

#include "common/platform.h"
#include "imaging/imaging.h"

namespace norvelle::processing {
namespace {

// Peak memory follows the photos being compressed at once: their decoded
// pixels, their outputs and their encoders' coefficients (optimised Huffman
// tables need them all). A landscape 12-megapixel photo decoded at reduced size
// counts 3 M pixels, a portrait one that shrinks by less than 2 its whole 12 M.
// At 48 M the 300-image benchmark catalogue peaks near 265 MB at full width on
// 15 cores, under the 300 MB aim with room to spare; 60 M already reaches 305 MB,
// and 36 M or less only makes the run slower (24 M: twice the time).
constexpr long long MAX_PIXELS_IN_FLIGHT = 48'000'000;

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
