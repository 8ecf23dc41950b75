#include "imaging/lanczos.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace norvelle::imaging::detail {

namespace {

using vips::VImage;

// Rows filtered together. The samples of one column of a strip lie side by
// side, so each filter tap is one multiply-add across all of them, which the
// compiler turns into vector instructions.
constexpr int kRows = 16;
constexpr int kWeightBits = 14;
constexpr double kPi = 3.14159265358979323846;

double sinc(double x) {
    if (x == 0.0) return 1.0;
    x *= kPi;
    return std::sin(x) / x;
}

double lanczos3(double x) { return x > -3.0 && x < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }

}  // namespace

// Every output pixel reads `taps` input pixels from `first[x]` on, with
// fixed-point weights that add up to exactly 1 << kWeightBits, so a flat
// image stays flat.
struct Kernel {
    int bands = 0;
    int taps = 0;
    std::vector<int> first;
    std::vector<std::int16_t> weights;  // `taps` per output pixel, zero where the window is shorter
};

namespace {


Kernel make_kernel(int in_width, int out_width, int bands) {
    const double scale = static_cast<double>(in_width) / out_width;
    const double support = 3.0 * scale;
    struct Window {
        int lo, hi;
        std::vector<double> weights;
    };
    std::vector<Window> windows(static_cast<std::size_t>(out_width));
    int taps = 1;
    for (int x = 0; x < out_width; ++x) {
        // Pixel centres sit at half-integers in both images.
        const double centre = (x + 0.5) * scale;
        Window& w = windows[static_cast<std::size_t>(x)];
        w.lo = std::max(0, static_cast<int>(std::floor(centre - support + 0.5)));
        w.hi = std::min(in_width, static_cast<int>(std::floor(centre + support + 0.5)));
        if (w.hi <= w.lo) w.hi = std::min(in_width, w.lo + 1);
        double total = 0.0;
        for (int i = w.lo; i < w.hi; ++i) {
            const double weight = lanczos3((i + 0.5 - centre) / scale);
            w.weights.push_back(weight);
            total += weight;
        }
        if (total == 0.0) {
            w.weights.assign(w.weights.size(), 0.0);
            w.weights[0] = total = 1.0;
        }
        for (double& weight : w.weights) weight /= total;
        taps = std::max(taps, w.hi - w.lo);
    }

    Kernel k;
    k.bands = bands;
    k.taps = taps;
    k.first.resize(static_cast<std::size_t>(out_width));
    k.weights.assign(static_cast<std::size_t>(out_width) * taps, 0);
    for (int x = 0; x < out_width; ++x) {
        const Window& w = windows[static_cast<std::size_t>(x)];
        // A window near the right edge starts early, so that every window has `taps` pixels.
        const int first = std::min(w.lo, in_width - taps);
        k.first[static_cast<std::size_t>(x)] = first;
        std::int16_t* out = &k.weights[static_cast<std::size_t>(x) * taps];
        const int offset = w.lo - first;
        int sum = 0, largest = 0;
        for (std::size_t i = 0; i < w.weights.size(); ++i) {
            const int value = static_cast<int>(std::lround(w.weights[i] * (1 << kWeightBits)));
            out[offset + static_cast<int>(i)] = static_cast<std::int16_t>(value);
            sum += value;
            if (value > out[offset + largest]) largest = static_cast<int>(i);
        }
        out[offset + largest] = static_cast<std::int16_t>(out[offset + largest] + ((1 << kWeightBits) - sum));
    }
    return k;
}

#if defined(__SSE2__) || defined(_M_X64)
#define NORVELLE_LANCZOS_SSE2 1
#endif

// Turns a block of kRows rows of kRows samples into kRows columns of kRows rows:
// out[k * out_stride + r] = rows[r][k]. Four rounds of interleaving each vector
// with the one eight further on move every byte to its transposed place.
void transpose_block(const std::uint8_t* const rows[kRows], std::size_t at, std::uint8_t* out, std::size_t out_stride) {
#ifdef NORVELLE_LANCZOS_SSE2
    __m128i x[kRows];
    for (int r = 0; r < kRows; ++r) x[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + at));
    for (int round = 0; round < 4; ++round) {
        __m128i y[kRows];
        for (int i = 0; i < kRows / 2; ++i) {
            y[2 * i] = _mm_unpacklo_epi8(x[i], x[i + kRows / 2]);
            y[2 * i + 1] = _mm_unpackhi_epi8(x[i], x[i + kRows / 2]);
        }
        for (int r = 0; r < kRows; ++r) x[r] = y[r];
    }
    for (int k = 0; k < kRows; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k * out_stride), x[k]);
#else
    for (int k = 0; k < kRows; ++k)
        for (int r = 0; r < kRows; ++r) out[k * out_stride + r] = rows[r][at + k];
#endif
}

// One band of one output pixel for kRows rows, rounded and clamped to 8 bits:
// the sum over the taps of weight x sample, columns[t * stride + row] being
// tap t's sample in that row.
void filter_rows(const std::uint8_t* columns, std::size_t stride, const std::int16_t* weights, int taps,
                 std::uint8_t* out) {
    std::int32_t sums[kRows];
    int t = 0;
#ifdef NORVELLE_LANCZOS_SSE2
    // Two taps per step: the samples of both interleaved, multiplied by both weights
    // and added in pairs (pmaddwd), four rows per instruction.
    const __m128i zero = _mm_setzero_si128();
    __m128i acc[4];
    for (int i = 0; i < 4; ++i) acc[i] = _mm_set1_epi32(1 << (kWeightBits - 1));
    for (; t + 1 < taps; t += 2) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(columns + t * stride));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(columns + (t + 1) * stride));
        // The pair's bits put together unsigned: shifting a negative weight left is undefined.
        const std::uint32_t low = static_cast<std::uint16_t>(weights[t]);
        const std::uint32_t high = static_cast<std::uint16_t>(weights[t + 1]);
        const __m128i pair = _mm_set1_epi32(static_cast<int>(low | (high << 16)));
        const __m128i lo = _mm_unpacklo_epi8(a, b);  // rows 0-7, a and b alternating
        const __m128i hi = _mm_unpackhi_epi8(a, b);  // rows 8-15
        acc[0] = _mm_add_epi32(acc[0], _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), pair));
        acc[1] = _mm_add_epi32(acc[1], _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), pair));
        acc[2] = _mm_add_epi32(acc[2], _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), pair));
        acc[3] = _mm_add_epi32(acc[3], _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), pair));
    }
    if (t == taps) {
        // Saturating packs clamp to 0..255 on the way down to bytes.
        for (int i = 0; i < 4; ++i) acc[i] = _mm_srai_epi32(acc[i], kWeightBits);
        const __m128i words = _mm_packus_epi16(_mm_packs_epi32(acc[0], acc[1]), _mm_packs_epi32(acc[2], acc[3]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), words);
        return;
    }
    for (int i = 0; i < 4; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 4 * i), acc[i]);
#else
    for (int i = 0; i < kRows; ++i) sums[i] = 1 << (kWeightBits - 1);
#endif
    for (; t < taps; ++t) {
        const std::uint8_t* column = columns + t * stride;
        const std::int32_t weight = weights[t];
        for (int i = 0; i < kRows; ++i) sums[i] += weight * column[i];
    }
    for (int i = 0; i < kRows; ++i) out[i] = static_cast<std::uint8_t>(std::clamp(sums[i] >> kWeightBits, 0, 255));
}

// One strip of up to kRows rows narrowed: output pixels `out_left` to
// `out_left + out_width` of each row, from input rows that start at pixel `left`.
void narrow_strip(const Kernel& k, const std::uint8_t* const in_rows_given[], int left, int right,
                  std::uint8_t* const out_rows_given[], int out_left, int out_width, int rows) {
    const int bands = k.bands;
    const std::size_t in_samples = static_cast<std::size_t>(right - left) * bands;
    const std::size_t out_samples = static_cast<std::size_t>(out_width) * bands;
    // Column by column: the samples of one input column and band for kRows rows
    // in a row, and the same for the output before it goes back into rows.
    thread_local std::vector<std::uint8_t> buffer;
    buffer.resize((in_samples + out_samples) * kRows);
    std::uint8_t* const columns = buffer.data();
    std::uint8_t* const results = columns + in_samples * kRows;
    const std::size_t tap_stride = static_cast<std::size_t>(bands) * kRows;
    // Lanes past the last row of a short strip repeat it; they are never written out.
    const std::uint8_t* in_rows[kRows];
    for (int row = 0; row < kRows; ++row) in_rows[row] = in_rows_given[std::min(row, rows - 1)];
    std::size_t s = 0;
    for (; s + kRows <= in_samples; s += kRows) transpose_block(in_rows, s, columns + s * kRows, kRows);
    for (; s < in_samples; ++s)
        for (int row = 0; row < kRows; ++row) columns[s * kRows + row] = in_rows[row][s];

    for (int x = 0; x < out_width; ++x) {
        const std::size_t output = static_cast<std::size_t>(out_left + x);
        const std::int16_t* weights = &k.weights[output * k.taps];
        const std::uint8_t* window = columns + static_cast<std::size_t>(k.first[output] - left) * tap_stride;
        std::uint8_t* result = results + static_cast<std::size_t>(x) * tap_stride;
        for (int band = 0; band < bands; ++band)
            filter_rows(window + band * kRows, tap_stride, weights, k.taps, result + band * kRows);
    }

    // Back into rows: a block's transpose is its own inverse.
    std::uint8_t block[kRows * kRows];
    const std::uint8_t* result_rows[kRows];
    for (s = 0; s < out_samples; s += kRows) {
        const std::size_t n = std::min<std::size_t>(kRows, out_samples - s);
        for (int k2 = 0; k2 < kRows; ++k2) result_rows[k2] = results + (s + std::min<std::size_t>(k2, n - 1)) * kRows;
        transpose_block(result_rows, 0, block, kRows);
        for (int row = 0; row < rows; ++row) std::memcpy(out_rows_given[row] + s, block + row * kRows, n);
    }
}

int generate(VipsRegion* out_region, void* sequence, void* /*input*/, void* kernel, gboolean* /*stop*/) {
    auto* in_region = static_cast<VipsRegion*>(sequence);
    const Kernel& k = *static_cast<const Kernel*>(kernel);
    const VipsRect& area = out_region->valid;
    const int left = k.first[static_cast<std::size_t>(area.left)];
    const int right = k.first[static_cast<std::size_t>(area.left + area.width - 1)] + k.taps;
    VipsRect need{left, area.top, right - left, area.height};
    if (vips_region_prepare(in_region, &need)) return -1;

    for (int y0 = 0; y0 < area.height; y0 += kRows) {
        const int rows = std::min(kRows, area.height - y0);
        const std::uint8_t* in_rows[kRows];
        std::uint8_t* out_rows[kRows];
        for (int row = 0; row < rows; ++row) {
            in_rows[row] = VIPS_REGION_ADDR(in_region, left, area.top + y0 + row);
            out_rows[row] = VIPS_REGION_ADDR(out_region, area.left, area.top + y0 + row);
        }
        narrow_strip(k, in_rows, left, right, out_rows, area.left, area.width, rows);
    }
    return 0;
}

// libvips 8.14's vertical Lanczos-3 (reducev through vips_resize, gap 2, 8-bit
// C path: its vector code is off, see global_init), reproduced so that the pixels
// are the ones libvips gives: masks at 1/64-pixel phases in 20.12 fixed point,
// truncated, sums rounded and clipped, edge rows repeated.
constexpr int kPhases = 64;
// A column factor under 4 takes at most 2 * 12 + 1 rows.
constexpr int kMaxColumnTaps = 25;
constexpr double kVipsPi = 3.14159265358979323846;
constexpr int kColumnShift = 12;
constexpr int kColumnScale = 1 << kColumnShift;

void lanczos3_mask(double* c, double shrink, double x) {
    const int n = 2 * static_cast<int>(std::rint(3 * shrink)) + 1;
    const double half = x + n / 2.0 - 1;
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        const double xp = (i - half) / shrink;
        double l;
        if (xp == 0.0)
            l = 1.0;
        else if (xp < -3 || xp > 3)
            l = 0.0;
        else
            l = 3.0 * std::sin(kVipsPi * xp) * std::sin(kVipsPi * xp / 3.0) / (kVipsPi * kVipsPi * xp * xp);
        c[i] = l;
        sum += l;
    }
    for (int i = 0; i < n; ++i) c[i] /= sum;
}

}  // namespace

// The column plan: which rows and which mask each output row takes.
struct RowShrinker::Columns {
    int n = 1, pad = 0;
    double vshrink = 1.0, voffset = 0.0;
    std::vector<int> masks;  // n per phase
};

RowShrinker::RowShrinker(int width, int height, int bands, int out_width, int out_height,
                         std::vector<std::uint8_t>& out, RowSink sink)
    : width_(width), height_(height), bands_(bands), out_width_(out_width), out_height_(out_height), out_(out),
      sink_(std::move(sink)) {
    if (width <= 0 || height <= 0 || bands <= 0 || out_width <= 0 || out_height <= 0 || out_width > width ||
        out_height > height)
        throw std::invalid_argument("RowShrinker only shrinks");
    stride_ = static_cast<std::size_t>(width) * bands;
    if (out_height != height) {
        auto columns = std::make_unique<Columns>();
        Columns& c = *columns;
        c.vshrink = 1.0 / (static_cast<double>(out_height) / height);
        // libvips takes another route here: a box shrink first (a factor of 4 or more),
        // or an output height other than the one asked for.
        if (static_cast<int>(height / c.vshrink + 0.5) != out_height) return;
        if (std::floor(static_cast<double>(height) / out_height / 2.0) > 1) return;
        c.n = 2 * static_cast<int>(std::rint(3 * c.vshrink)) + 1;
        if (c.n > kMaxColumnTaps) return;
        c.voffset = (1 + (out_height * c.vshrink - height)) / 2.0 - 1;
        c.pad = static_cast<int>(std::ceil(c.n / 2.0)) - 1;
        c.masks.resize(static_cast<std::size_t>(kPhases + 1) * c.n);
        std::vector<double> mask(static_cast<std::size_t>(c.n));
        for (int phase = 0; phase <= kPhases; ++phase) {
            lanczos3_mask(mask.data(), c.vshrink, static_cast<float>(phase) / kPhases);
            for (int t = 0; t < c.n; ++t)
                c.masks[static_cast<std::size_t>(phase) * c.n + t] = static_cast<int>(mask[t] * kColumnScale);
        }
        columns_ = std::move(columns);
    }
    window_rows_ = columns_ ? columns_->n + 1 : 1;
    window_.resize(stride_ * static_cast<std::size_t>(window_rows_));
    strip_.resize(stride_ * kRows);
    if (out_width != width) kernel_ = std::make_unique<Kernel>(make_kernel(width, out_width, bands));
    out_.resize(static_cast<std::size_t>(out_width) * bands * (sink_ ? std::min(kRows, out_height) : out_height));
    ok_ = true;
}

RowShrinker::~RowShrinker() = default;

void RowShrinker::push(const std::uint8_t* row) {
    const int index = received_++;
    std::memcpy(&window_[static_cast<std::size_t>(index % window_rows_) * stride_], row, stride_);
    // Every output row whose last input row is here now.
    while (next_ < out_height_) {
        int first = next_, last = next_;
        if (columns_) {
            const double Y = (next_ + 0.5) * columns_->vshrink - 0.5 - columns_->voffset;
            first = static_cast<int>(Y) - columns_->pad;
            last = std::min(first + columns_->n - 1, height_ - 1);
        }
        if (last > index) break;
        emit_row(first);
        ++next_;
    }
}

const std::uint8_t* RowShrinker::held(int index) const {
    index = std::clamp(index, 0, height_ - 1);
    return &window_[static_cast<std::size_t>(index % window_rows_) * stride_];
}

void RowShrinker::emit_row(int first) {
    std::uint8_t* target = &strip_[static_cast<std::size_t>(next_ % kRows) * stride_];
    if (!columns_) {
        std::memcpy(target, held(first), stride_);
    } else {
        const Columns& c = *columns_;
        const double Y = (next_ + 0.5) * c.vshrink - 0.5 - c.voffset;
        const int phase = ((static_cast<int>(Y * kPhases * 2) & (kPhases * 2 - 1)) + 1) >> 1;
        const int* mask = &c.masks[static_cast<std::size_t>(phase) * c.n];
        const std::uint8_t* rows[kMaxColumnTaps + 1];
        std::int16_t weights[kMaxColumnTaps + 1];
        int taps = 0;
        for (int t = 0; t < c.n; ++t) {
            if (mask[t] == 0) continue;
            rows[taps] = held(first + t);
            weights[taps++] = static_cast<std::int16_t>(mask[t]);
        }
        // An odd tap count gets a last tap of weight 0, so that taps go in pairs.
        if (taps % 2) {
            rows[taps] = rows[taps - 1];
            weights[taps++] = 0;
        }
        std::size_t i = 0;
#ifdef NORVELLE_LANCZOS_SSE2
        // Two taps at a time: their samples interleaved, each pair multiplied and summed in 32 bits.
        const __m128i zero = _mm_setzero_si128();
        const __m128i round = _mm_set1_epi32(kColumnScale / 2);
        for (; i + 16 <= stride_; i += 16) {
            __m128i sum[4] = {round, round, round, round};
            for (int t = 0; t < taps; t += 2) {
                const __m128i w = _mm_set1_epi32(static_cast<int>(static_cast<std::uint16_t>(weights[t])) |
                                                 static_cast<int>(static_cast<std::uint32_t>(
                                                     static_cast<std::uint16_t>(weights[t + 1])) << 16));
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[t] + i));
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[t + 1] + i));
                const __m128i a_lo = _mm_unpacklo_epi8(a, zero), a_hi = _mm_unpackhi_epi8(a, zero);
                const __m128i b_lo = _mm_unpacklo_epi8(b, zero), b_hi = _mm_unpackhi_epi8(b, zero);
                sum[0] = _mm_add_epi32(sum[0], _mm_madd_epi16(_mm_unpacklo_epi16(a_lo, b_lo), w));
                sum[1] = _mm_add_epi32(sum[1], _mm_madd_epi16(_mm_unpackhi_epi16(a_lo, b_lo), w));
                sum[2] = _mm_add_epi32(sum[2], _mm_madd_epi16(_mm_unpacklo_epi16(a_hi, b_hi), w));
                sum[3] = _mm_add_epi32(sum[3], _mm_madd_epi16(_mm_unpackhi_epi16(a_hi, b_hi), w));
            }
            const __m128i lo = _mm_packs_epi32(_mm_srai_epi32(sum[0], kColumnShift), _mm_srai_epi32(sum[1], kColumnShift));
            const __m128i hi = _mm_packs_epi32(_mm_srai_epi32(sum[2], kColumnShift), _mm_srai_epi32(sum[3], kColumnShift));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(target + i), _mm_packus_epi16(lo, hi));
        }
#endif
        for (; i < stride_; ++i) {
            int sum = kColumnScale / 2;
            for (int t = 0; t < taps; ++t) sum += weights[t] * rows[t][i];
            target[i] = static_cast<std::uint8_t>(std::clamp(sum >> kColumnShift, 0, 255));
        }
    }
    if (next_ % kRows == kRows - 1 || next_ == out_height_ - 1) flush_strip(next_ - next_ % kRows, next_ % kRows + 1);
}

void RowShrinker::flush_strip(int top, int rows) {
    const std::size_t out_stride = static_cast<std::size_t>(out_width_) * bands_;
    std::uint8_t* const first = &out_[sink_ ? 0 : static_cast<std::size_t>(top) * out_stride];
    if (!kernel_) {
        std::memcpy(first, strip_.data(), out_stride * rows);
    } else {
        const std::uint8_t* in_rows[kRows];
        std::uint8_t* out_rows[kRows];
        for (int row = 0; row < rows; ++row) {
            in_rows[row] = &strip_[static_cast<std::size_t>(row) * stride_];
            out_rows[row] = first + static_cast<std::size_t>(row) * out_stride;
        }
        narrow_strip(*kernel_, in_rows, 0, width_, out_rows, 0, out_width_, rows);
    }
    if (sink_) sink_(first, rows);
}

bool RowShrinker::done() const { return ok_ && next_ == out_height_; }

namespace {

void free_kernel(VipsImage* /*image*/, void* kernel) { delete static_cast<Kernel*>(kernel); }

}  // namespace

VImage reduce_width_lanczos3(const VImage& image, int width) {
    if (image.format() != VIPS_FORMAT_UCHAR) throw std::invalid_argument("reduce_width_lanczos3 takes 8-bit images");
    if (width <= 0 || width > image.width()) throw std::invalid_argument("reduce_width_lanczos3 only narrows");
    if (width == image.width()) return image;

    VipsImage* in = image.get_image();
    VipsImage* out = vips_image_new();
    auto* kernel = new Kernel(make_kernel(image.width(), width, image.bands()));
    // The output holds its input and its kernel until it closes.
    g_object_ref(in);
    vips_object_local(out, in);
    g_signal_connect(out, "close", G_CALLBACK(free_kernel), kernel);
    if (vips_image_pipelinev(out, VIPS_DEMAND_STYLE_THINSTRIP, in, nullptr)) {
        g_object_unref(out);
        throw vips::VError();
    }
    out->Xsize = width;
    if (vips_image_generate(out, vips_start_one, generate, vips_stop_one, in, kernel)) {
        g_object_unref(out);
        throw vips::VError();
    }
    return VImage(out);
}

bool shrink_lanczos3(const std::uint8_t* in, int width, int height, int bands, int out_width, int out_height,
                     std::vector<std::uint8_t>& out) {
    RowShrinker shrinker(width, height, bands, out_width, out_height, out);
    if (!shrinker.ok()) return false;
    const std::size_t stride = static_cast<std::size_t>(width) * bands;
    for (int y = 0; y < height && !shrinker.done(); ++y) shrinker.push(in + static_cast<std::size_t>(y) * stride);
    return shrinker.done();
}

}  // namespace norvelle::imaging::detail
