#include "imaging/lanczos.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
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

// Every output pixel reads `taps` input pixels from `first[x]` on, with
// fixed-point weights that add up to exactly 1 << kWeightBits, so a flat
// image stays flat.
struct Kernel {
    int bands = 0;
    int taps = 0;
    std::vector<int> first;
    std::vector<std::int16_t> weights;  // `taps` per output pixel, zero where the window is shorter
};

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

int generate(VipsRegion* out_region, void* sequence, void* /*input*/, void* kernel, gboolean* /*stop*/) {
    auto* in_region = static_cast<VipsRegion*>(sequence);
    const Kernel& k = *static_cast<const Kernel*>(kernel);
    const VipsRect& area = out_region->valid;
    const int left = k.first[static_cast<std::size_t>(area.left)];
    const int right = k.first[static_cast<std::size_t>(area.left + area.width - 1)] + k.taps;
    VipsRect need{left, area.top, right - left, area.height};
    if (vips_region_prepare(in_region, &need)) return -1;

    const int bands = k.bands;
    const std::size_t in_samples = static_cast<std::size_t>(right - left) * bands;
    const std::size_t out_samples = static_cast<std::size_t>(area.width) * bands;
    // Column by column: the samples of one input column and band for kRows rows
    // in a row, and the same for the output before it goes back into rows.
    thread_local std::vector<std::uint8_t> buffer;
    buffer.resize((in_samples + out_samples) * kRows);
    std::uint8_t* const columns = buffer.data();
    std::uint8_t* const results = columns + in_samples * kRows;
    const std::size_t tap_stride = static_cast<std::size_t>(bands) * kRows;
    for (int y0 = 0; y0 < area.height; y0 += kRows) {
        const int rows = std::min(kRows, area.height - y0);
        const VipsPel* in_rows[kRows];
        VipsPel* out_rows[kRows];
        for (int row = 0; row < kRows; ++row) {
            // Lanes past the last row of a short strip repeat it; they are never written out.
            const int y = area.top + y0 + std::min(row, rows - 1);
            in_rows[row] = VIPS_REGION_ADDR(in_region, left, y);
            out_rows[row] = VIPS_REGION_ADDR(out_region, area.left, y);
        }
        std::size_t s = 0;
        for (; s + kRows <= in_samples; s += kRows) transpose_block(in_rows, s, columns + s * kRows, kRows);
        for (; s < in_samples; ++s)
            for (int row = 0; row < kRows; ++row) columns[s * kRows + row] = in_rows[row][s];

        for (int x = 0; x < area.width; ++x) {
            const std::size_t output = static_cast<std::size_t>(area.left + x);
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
            for (int k2 = 0; k2 < kRows; ++k2)
                result_rows[k2] = results + (s + std::min<std::size_t>(k2, n - 1)) * kRows;
            transpose_block(result_rows, 0, block, kRows);
            for (int row = 0; row < rows; ++row) std::memcpy(out_rows[row] + s, block + row * kRows, n);
        }
    }
    return 0;
}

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

}  // namespace norvelle::imaging::detail
