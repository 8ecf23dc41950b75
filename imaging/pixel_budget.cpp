/*
 * Blocks callers in enter() and acquire() until the image count or the pixel sum fits its bound.
 * One mutex guards both, and leave(), release() and set_limits() wake every waiter, because
 * waiters with different conditions share the one condition variable. A bound of zero or less
 * admits everyone.
 */
#include "imaging/pixel_budget.h"

#include <algorithm>

#include "imaging/imaging.h"

namespace norvelle::imaging {

namespace detail {

void PixelBudget::set_limits(long long pixels, int images) {
    std::lock_guard<std::mutex> lock(mutex_);
    limit_ = pixels;
    image_limit_ = images;
    freed_.notify_all();
}

int PixelBudget::image_limit() {
    std::lock_guard<std::mutex> lock(mutex_);
    return image_limit_;
}

void PixelBudget::enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [&] { return image_limit_ <= 0 || images_ < image_limit_; });
    ++images_;
}

void PixelBudget::leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    --images_;
    freed_.notify_all();
}

long long PixelBudget::acquire(long long pixels) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (limit_ <= 0) return 0;
    pixels = std::min(pixels, limit_);
    // With a limit of 100, a request for 250 is cut to 100 and so waits until used_ is 0.
    freed_.wait(lock, [&] { return limit_ <= 0 || used_ + pixels <= limit_; });
    used_ += pixels;
    return pixels;
}

void PixelBudget::release(long long pixels) {
    // Zero is what acquire() returns without a bound: nothing was charged.
    if (pixels == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    used_ -= pixels;
    freed_.notify_all();
}

PixelBudget& pixel_budget() {
    static PixelBudget budget;
    return budget;
}

}  // namespace detail

void set_pixels_in_flight(long long pixels, int images) { detail::pixel_budget().set_limits(pixels, images); }

}  // namespace norvelle::imaging
