#pragma once
// The process-wide bound on what compress_image works on at once (see
// set_pixels_in_flight in imaging.h).
#include <condition_variable>
#include <mutex>

namespace norvelle::imaging::detail {

// The images being compressed now and their pixels, against the bounds.
class PixelBudget {
public:
    void set_limits(long long pixels, int images);
    // How many images may be compressed at once; 0 when that is not bounded.
    int image_limit();
    // Before the file is read: a waiting image holds none of its bytes yet.
    void enter();
    void leave();
    // Waits until `pixels` fit (capped at the bound, so a larger image runs alone);
    // returns what was charged, for release.
    long long acquire(long long pixels);
    void release(long long pixels);

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    long long limit_ = 0;
    long long used_ = 0;
    int image_limit_ = 0;
    int images_ = 0;
};

PixelBudget& pixel_budget();

// One image's place among those compressed at once, for its whole call.
class ImageSlot {
public:
    ImageSlot() { pixel_budget().enter(); }
    ~ImageSlot() { pixel_budget().leave(); }
    ImageSlot(const ImageSlot&) = delete;
    ImageSlot& operator=(const ImageSlot&) = delete;
};

// An image's share of the pixel bound while its pixels are decoded.
class PixelsHeld {
public:
    explicit PixelsHeld(long long pixels) : held_(pixel_budget().acquire(pixels)) {}
    ~PixelsHeld() { pixel_budget().release(held_); }
    PixelsHeld(const PixelsHeld&) = delete;
    PixelsHeld& operator=(const PixelsHeld&) = delete;

private:
    long long held_;
};

}  // namespace norvelle::imaging::detail
