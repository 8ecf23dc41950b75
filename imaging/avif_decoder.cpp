/*
 * Turns an encoded buffer into tightly packed 8-bit RGB or RGBA rows through libheif. Data passes
 * from context to image handle to decoded image, and each stage is owned by a smart pointer, so a
 * throw at any step releases what was already obtained. Failed libheif calls become ImageError
 * through one helper.
 */
#include "imaging/avif_decoder.h"

#include <libheif/heif.h>

#include <cstring>
#include <memory>
#include <string>

#include "imaging/imaging.h"

namespace norvelle::imaging::detail {

namespace {

// One owner per libheif handle kind; move-only through unique_ptr.
struct HeifFree {
    void operator()(heif_context* p) const { heif_context_free(p); }
    void operator()(heif_image_handle* p) const { heif_image_handle_release(p); }
    void operator()(heif_image* p) const { heif_image_release(p); }
};
template <class T>
using HeifPtr = std::unique_ptr<T, HeifFree>;

// Trailing line breaks and blanks are cut from the message, so "bad data\n" is thrown as "bad
// data"; a null message gets a fixed text.
void check(const heif_error& error) {
    if (error.code == heif_error_Ok) return;
    std::string message = error.message ? error.message : "libheif error";
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    throw ImageError(message);
}

}  // namespace

DecodedImage decode_avif(const std::uint8_t* data, std::size_t size) {
    HeifPtr<heif_context> context(heif_context_alloc());
    if (!context) throw ImageError("libheif: cannot allocate a context");
    // The context refers to the caller's bytes instead of copying them, so `data` must stay valid
    // until this function returns.
    check(heif_context_read_from_memory_without_copy(context.get(), data, size, nullptr));

    heif_image_handle* raw_handle = nullptr;
    check(heif_context_get_primary_image_handle(context.get(), &raw_handle));
    HeifPtr<heif_image_handle> handle(raw_handle);

    // Held as long long so that the product below cannot overflow int; the limit is tested before
    // decoding, which is what allocates the pixels.
    const long long width = heif_image_handle_get_width(handle.get());
    const long long height = heif_image_handle_get_height(handle.get());
    if (width * height > MAX_IMAGE_PIXELS)
        throw ImageError("image of " + std::to_string(width) + "x" + std::to_string(height) +
                         " pixels is above the limit of " + std::to_string(MAX_IMAGE_PIXELS) + " pixels");

    const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
    heif_image* raw_image = nullptr;
    check(heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB,
                            alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr));
    HeifPtr<heif_image> image(raw_image);

    DecodedImage out;
    out.width = heif_image_get_width(image.get(), heif_channel_interleaved);
    out.height = heif_image_get_height(image.get(), heif_channel_interleaved);
    out.bands = alpha ? 4 : 3;
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    if (!plane || out.width <= 0 || out.height <= 0) throw ImageError("libheif: the decoded image has no pixels");
    // The decoder's rows may be padded, so they are copied one by one: at width 101 in RGB, 303
    // bytes are taken per row and the source advances by `stride`.
    const std::size_t row_bytes = static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.bands);
    out.pixels.resize(row_bytes * static_cast<std::size_t>(out.height));
    for (int y = 0; y < out.height; ++y)
        std::memcpy(out.pixels.data() + row_bytes * static_cast<std::size_t>(y),
                    plane + static_cast<std::ptrdiff_t>(stride) * y, row_bytes);
    return out;
}

}  // namespace norvelle::imaging::detail
