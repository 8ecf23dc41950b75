#pragma once
// Horizontal Lanczos-3 reduction of 8-bit images, several rows at a time.
// libvips 8.14 reduces across a row one sample at a time, and that was the
// largest single cost of shrinking a photo; down a column it costs far less.
#include <vips/vips8>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace norvelle::imaging::detail {

// `image` (8 bits per sample, any number of bands) narrowed to `width` pixels,
// `width` no larger than its own; the height and the metadata stay. The result
// is computed as it is read, from top to bottom, like any libvips image.
vips::VImage reduce_width_lanczos3(const vips::VImage& image, int width);

// Rows shrunk as they arrive, top to bottom, to `out_width` x `out_height` in
// `out`, without libvips: down the columns with the numbers of libvips' own
// vertical reduction (so the result is the pixels of resizing with libvips,
// then the function above), then across the rows as above. Only the rows the
// column filter still needs are held. Not ok(), having produced nothing, where
// libvips would first box-shrink the columns (a factor of 4 or more).
struct Kernel;

class RowShrinker {
public:
    // Output rows handed on as they are made: `count` rows of `out_width` x `bands`, packed.
    using RowSink = std::function<void(const std::uint8_t* rows, int count)>;

    // Neither side larger than its own; 8 bits per sample. With a sink, `out`
    // holds only the rows being handed on, not the whole picture.
    RowShrinker(int width, int height, int bands, int out_width, int out_height, std::vector<std::uint8_t>& out,
                RowSink sink = {});
    ~RowShrinker();
    RowShrinker(const RowShrinker&) = delete;
    RowShrinker& operator=(const RowShrinker&) = delete;

    bool ok() const { return ok_; }
    // The next input row, `width` x `bands` samples.
    void push(const std::uint8_t* row);
    // Every output row written; the rows after the last one it needs may be left unread.
    bool done() const;

private:
    struct Columns;
    const std::uint8_t* held(int index) const;
    void emit_row(int first);
    void flush_strip(int top, int rows);

    int width_, height_, bands_, out_width_, out_height_;
    std::vector<std::uint8_t>& out_;
    RowSink sink_;
    std::size_t stride_ = 0;
    bool ok_ = false;
    int received_ = 0, next_ = 0, window_rows_ = 1;
    std::unique_ptr<Columns> columns_;
    std::unique_ptr<Kernel> kernel_;
    std::vector<std::uint8_t> window_, strip_;
};

// The same for pixels in memory (rows packed); false where the above is not ok().
bool shrink_lanczos3(const std::uint8_t* in, int width, int height, int bands, int out_width, int out_height,
                     std::vector<std::uint8_t>& out);

}  // namespace norvelle::imaging::detail
