/*
 * Decodes and encodes plain 8-bit RGB or greyscale JPEGs directly through libjpeg, keeping to what
 * libvips would read and write. The header is parsed first into a PlainJpeg, and both decoders
 * take that together with a shrink factor: one fills a buffer with the whole picture, the other
 * hands over rows from a file one at a time. A picture held whole can then be turned upright, and
 * JpegWriter encodes pixels when called in the order start, write until every row is in, finish.
 * Errors inside libjpeg jump back to the function that armed the jump and come out as false or an
 * empty optional.
 */
#include "imaging/direct_jpeg.h"

#include "common/platform.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

#include <jpeglib.h>
#include <jerror.h>
#include <libexif/exif-data.h>

namespace norvelle::imaging::detail {

namespace {

// Any error or warning of libjpeg ends the attempt: the file goes to libvips instead.
struct Complaint {
    // Must stay the first member: the handlers get only cinfo->err and cast that pointer back to
    // the whole Complaint.
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

// libjpeg's error_exit may not return, and the default one ends the process. The jump lands in the
// function that last called setjmp on this Complaint, so that function must still be running.
void on_error(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<Complaint*>(cinfo->err)->jump, 1); }

// libjpeg passes -1 for a warning about damaged data and 0 or more for trace messages, which are
// ignored here.
void on_message(j_common_ptr cinfo, int level) {
    if (level < 0) std::longjmp(reinterpret_cast<Complaint*>(cinfo->err)->jump, 1);
}

// Replaces the default handler, which prints to stderr.
void quiet(j_common_ptr) {}

// jpeg_std_error fills in all the handlers, so the three replacements have to come after it.
void set_complaints(Complaint& complaint) {
    jpeg_std_error(&complaint.pub);
    complaint.pub.error_exit = on_error;
    complaint.pub.emit_message = on_message;
    complaint.pub.output_message = quiet;
}

// `longer_than` is a strict bound on the marker's length: with 14, "ICC_PROFILE" needs at least 15
// bytes, which is its 11 letters, a zero, two chunk numbers and some profile data. The prefix is
// compared without its terminating zero.
bool has_prefix(const jpeg_saved_marker_ptr marker, const char* prefix, unsigned int longer_than) {
    const std::size_t n = std::strlen(prefix);
    return marker->data_length > longer_than && marker->data_length >= n &&
           std::memcmp(marker->data, prefix, n) == 0;
}

// libvips' reading of an EXIF integer or rational (exif.c), for one-component entries.
bool exif_int(ExifData* ed, ExifIfd ifd, ExifTag tag, int* out) {
    // On false `*out` is untouched, so a default set by the caller survives a missing or unusual
    // entry.
    ExifEntry* entry = exif_content_get_entry(ed->ifd[ifd], tag);
    if (!entry || entry->components != 1) return false;
    const ExifByteOrder order = exif_data_get_byte_order(ed);
    switch (entry->format) {
    case EXIF_FORMAT_SHORT: *out = exif_get_short(entry->data, order); return true;
    case EXIF_FORMAT_SSHORT: *out = exif_get_sshort(entry->data, order); return true;
    case EXIF_FORMAT_LONG: *out = static_cast<int>(exif_get_long(entry->data, order)); return true;
    case EXIF_FORMAT_SLONG: *out = exif_get_slong(entry->data, order); return true;
    default: return false;
    }
}

// Takes only the two rational formats. A zero denominator reads as 0 and still counts as found.
bool exif_double(ExifData* ed, ExifIfd ifd, ExifTag tag, double* out) {
    ExifEntry* entry = exif_content_get_entry(ed->ifd[ifd], tag);
    if (!entry || entry->components != 1) return false;
    const ExifByteOrder order = exif_data_get_byte_order(ed);
    if (entry->format == EXIF_FORMAT_RATIONAL) {
        const ExifRational r = exif_get_rational(entry->data, order);
        *out = r.denominator == 0 ? 0 : static_cast<double>(r.numerator) / r.denominator;
        return true;
    }
    if (entry->format == EXIF_FORMAT_SRATIONAL) {
        const ExifSRational r = exif_get_srational(entry->data, order);
        *out = r.denominator == 0 ? 0 : static_cast<double>(r.numerator) / r.denominator;
        return true;
    }
    return false;
}

// Frees the block on every way out of the function that holds it, early returns included.
struct ExifOwner {
    ExifData* ed;
    ~ExifOwner() { exif_data_free(ed); }
};

// The resolution and orientation libvips takes from an EXIF block; false where
// libvips would warn or where its reading of the orientation is not a plain number.
bool read_exif(const JOCTET* data, unsigned int size, PlainJpeg& header) {
    const ExifOwner exif{exif_data_new()};
    ExifData* ed = exif.ed;
    if (!ed) return false;
    // Read as libvips reads it: libexif's defaults would repair the block while
    // loading, so every option is cleared but ignoring unknown tags.
    exif_data_unset_option(ed, static_cast<ExifDataOption>(~0u));
    exif_data_set_option(ed, EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
    exif_data_load_data(ed, data, size);

    // Both resolutions must be readable, or the density already in `header` stays.
    double xres = 0, yres = 0;
    if (exif_double(ed, EXIF_IFD_0, EXIF_TAG_X_RESOLUTION, &xres) &&
        exif_double(ed, EXIF_IFD_0, EXIF_TAG_Y_RESOLUTION, &yres)) {
        // Inches unless the entry says otherwise. Results are in pixels per millimetre: 300 per
        // inch becomes 300 / 25.4 = 11.81, and 118 per centimetre becomes 11.8.
        int unit = 2;
        (void)exif_int(ed, EXIF_IFD_0, EXIF_TAG_RESOLUTION_UNIT, &unit);
        if (unit == 2) {
            xres /= 25.4;
            yres /= 25.4;
        } else if (unit == 3) {
            xres /= 10.0;
            yres /= 10.0;
        } else if (unit != 1) {
            return false;
        }
        header.xres = 0 > xres ? 0 : xres;  // no negative resolution, as libvips has it
        header.yres = 0 > yres ? 0 : yres;
    }

    // libvips reads the orientation after completing the required fields.
    exif_data_fix(ed);
    ExifEntry* entry = exif_content_get_entry(ed->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
    if (entry) {
        // Any of the four integer formats will do, with one to nine components, of which the first
        // is used.
        const bool integer = entry->format == EXIF_FORMAT_SHORT || entry->format == EXIF_FORMAT_SSHORT ||
                             entry->format == EXIF_FORMAT_LONG || entry->format == EXIF_FORMAT_SLONG;
        if (!integer || entry->components < 1 || entry->components >= 10) return false;
        const ExifByteOrder order = exif_data_get_byte_order(ed);
        int orientation = 1;
        switch (entry->format) {
        case EXIF_FORMAT_SHORT: orientation = exif_get_short(entry->data, order); break;
        case EXIF_FORMAT_SSHORT: orientation = exif_get_sshort(entry->data, order); break;
        case EXIF_FORMAT_LONG: orientation = static_cast<int>(exif_get_long(entry->data, order)); break;
        default: orientation = exif_get_slong(entry->data, order); break;
        }
        // A value outside 1 to 8, such as 0 or 9, counts as upright.
        header.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
    }
    return true;
}

// The header as libvips' loader reads it (jpeg2vips.c); false for what this path leaves to libvips.
bool interpret_header(j_decompress_ptr cinfo, PlainJpeg& header) {
    // Needs jpeg_read_header and jpeg_calc_output_dimensions to have run, since the latter sets
    // output_components. CMYK and YCCK files have CMYK as their output space and so are refused by
    // the colour test.
    if (cinfo->data_precision != 8) return false;
    if (cinfo->out_color_space == JCS_RGB && cinfo->num_components == 3 && cinfo->output_components == 3)
        header.components = 3;
    else if (cinfo->out_color_space == JCS_GRAYSCALE && cinfo->output_components == 1)
        header.components = 1;
    else
        return false;
    // The full stored size, before any shrinking or turning.
    header.width = static_cast<int>(cinfo->image_width);
    header.height = static_cast<int>(cinfo->image_height);

    // The JFIF density, 72 dpi without one; EXIF may override it.
    header.xres = header.yres = 72.0 / 25.4;
    // A density of 1 on either axis counts as none given, so a file with 1 x 1 keeps the 72 dpi
    // default.
    if (cinfo->saw_JFIF_marker && cinfo->X_density != 1U && cinfo->Y_density != 1U) {
        switch (cinfo->density_unit) {
        case 0:
            // Unit 0 gives only the pixel's shape: the horizontal value stays at 72 dpi and the
            // vertical one follows the ratio. Densities of 2 and 4 give 2.835 * 2 / 4 = 1.417.
            if (cinfo->Y_density > 0) header.yres = header.xres * cinfo->X_density / cinfo->Y_density;
            break;
        case 1:
            header.xres = cinfo->X_density / 25.4;
            header.yres = cinfo->Y_density / 25.4;
            break;
        case 2:
            header.xres = cinfo->X_density / 10.0;
            header.yres = cinfo->Y_density / 10.0;
            break;
        default: return false;  // libvips warns
        }
    }

    // Points into memory owned by the decompressor, so it has to be parsed before that is
    // destroyed. Parsing waits until the loop is over, so a colour profile anywhere in the list
    // refuses the picture first.
    jpeg_saved_marker_ptr exif = nullptr;
    for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next) {
        // A colour profile travels with the picture; this path writes none.
        if (m->marker == JPEG_APP0 + 2 && has_prefix(m, "ICC_PROFILE", 14)) return false;
        if (m->marker == JPEG_APP0 + 1 && has_prefix(m, "Exif", 4)) exif = m;  // the last one counts
    }
    if (exif && !read_exif(exif->data, exif->data_length, header)) return false;
    return true;
}

// Where the compressed bytes come from: memory, or a file read a piece at a time.
struct Input {
    // Used only while `file` is null. Nothing in this struct is owned: the bytes or the stream
    // must outlive the decoding.
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::istream* file = nullptr;
};

// libjpeg's source over a stream, which it reads as its memory source reads
// memory: the end of the data is a warning, then an end-of-image marker.
struct StreamSource {
    // First member, because the callbacks cast cinfo->src back to StreamSource.
    jpeg_source_mgr pub;
    std::istream* in;
    JOCTET buffer[1 << 16];
};

// Nothing to prepare: start_reading leaves the buffer empty, so libjpeg's first request for bytes
// calls stream_fill.
void stream_init(j_decompress_ptr) {}

boolean stream_fill(j_decompress_ptr cinfo) {
    auto* s = reinterpret_cast<StreamSource*>(cinfo->src);
    // The last piece of a file is usually shorter than the buffer, which is why gcount decides and
    // not the stream's state. Only a read of no bytes at all means the end.
    s->in->read(reinterpret_cast<char*>(s->buffer), sizeof s->buffer);
    std::size_t got = static_cast<std::size_t>(s->in->gcount());
    if (got == 0) {
        // This warning reaches on_message with level -1, which jumps out: a file that stops short
        // fails the decode.
        WARNMS(cinfo, JWRN_JPEG_EOF);
        s->buffer[0] = 0xFF;
        s->buffer[1] = JPEG_EOI;
        got = 2;
    }
    s->pub.next_input_byte = s->buffer;
    s->pub.bytes_in_buffer = got;
    // TRUE means that more bytes are ready. The source never suspends, so the loop in decode
    // cannot stall waiting for input.
    return TRUE;
}

// A skip may go past the buffer, so whole buffers are read and dropped. With 500 bytes left and
// 100000 to skip, 99500 remain after the first round and 33964 after a full buffer of 65536; the
// pointer then moves 33964 into the next one. A count of zero or less does nothing.
void stream_skip(j_decompress_ptr cinfo, long count) {
    auto* s = reinterpret_cast<StreamSource*>(cinfo->src);
    while (count > static_cast<long>(s->pub.bytes_in_buffer)) {
        count -= static_cast<long>(s->pub.bytes_in_buffer);
        stream_fill(cinfo);
    }
    if (count > 0) {
        s->pub.next_input_byte += count;
        s->pub.bytes_in_buffer -= static_cast<std::size_t>(count);
    }
}

// The stream belongs to the caller, who closes it.
void stream_term(j_decompress_ptr) {}

// The caller must have set cinfo->err and armed the jump already, because any call from here on
// may end in on_error.
void start_reading(j_decompress_ptr cinfo, const Input& input) {
    jpeg_create_decompress(cinfo);
    if (input.file) {
        // Freed with the decompressor's permanent pool.
        auto* source = static_cast<StreamSource*>(
            (*cinfo->mem->alloc_large)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(StreamSource)));
        source->in = input.file;
        source->pub.init_source = stream_init;
        source->pub.fill_input_buffer = stream_fill;
        source->pub.skip_input_data = stream_skip;
        source->pub.resync_to_restart = jpeg_resync_to_restart;
        source->pub.term_source = stream_term;
        source->pub.bytes_in_buffer = 0;
        source->pub.next_input_byte = nullptr;
        cinfo->src = &source->pub;
    } else {
        jpeg_mem_src(cinfo, input.data, static_cast<unsigned long>(input.size));
    }
    // Markers are dropped unless asked for before the header is read. APP1 carries EXIF and APP2
    // the colour profile; 0xffff keeps each of them at full length.
    jpeg_save_markers(cinfo, JPEG_APP0 + 1, 0xffff);
    jpeg_save_markers(cinfo, JPEG_APP0 + 2, 0xffff);
    // TRUE makes a file holding only tables, without a picture, an error.
    jpeg_read_header(cinfo, TRUE);
}

// No C++ object lives across the jumps in these two.
bool read_header(const std::uint8_t* data, std::size_t size, PlainJpeg& header) {
    jpeg_decompress_struct cinfo;
    Complaint complaint;
    cinfo.err = &complaint.pub;
    set_complaints(complaint);
    // setjmp returns 0 when it arms the jump and 1 when a handler comes back through it, so this
    // block is the clean-up for every failing call below.
    if (setjmp(complaint.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    start_reading(&cinfo, Input{data, size, nullptr});
    // Works out output_components without starting the decompression, which interpret_header
    // relies on.
    jpeg_calc_output_dimensions(&cinfo);
    const bool ok = interpret_header(&cinfo, header);
    jpeg_destroy_decompress(&cinfo);
    return ok;
}

// Rows of `stride` bytes, `batch` rows at a time into `pixels` (the same place
// each time), handed to `take` (rows, count) after each batch; the caller cuts
// them to whole pixels.
template <class Take>
bool decode(const Input& input, const PlainJpeg& header, int shrink, int rows_wanted, std::size_t stride,
            std::uint8_t* pixels, int batch, Take&& take) {
    jpeg_decompress_struct cinfo;
    Complaint complaint;
    cinfo.err = &complaint.pub;
    set_complaints(complaint);
    if (setjmp(complaint.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    start_reading(&cinfo, input);
    cinfo.scale_num = 1;
    // Scales by 1 / shrink, rounding up: at 8, a width of 1000 gives 125 and a width of 1001 gives
    // 126.
    cinfo.scale_denom = static_cast<unsigned int>(shrink);
    jpeg_start_decompress(&cinfo);
    // `pixels` was sized from the header given, while the data is read afresh here. If the two
    // disagree, rows could run past the buffer, so the attempt ends through the same clean-up as a
    // libjpeg error.
    if (cinfo.output_components != header.components ||
        static_cast<std::size_t>(cinfo.output_width) * header.components != stride ||
        static_cast<int>(cinfo.output_height) < rows_wanted)
        std::longjmp(complaint.jump, 1);
    // A row's pixels do not depend on how many rows follow it: the rows past the cut are never decoded.
    while (static_cast<int>(cinfo.output_scanline) < rows_wanted) {
        const int start = static_cast<int>(cinfo.output_scanline);
        // The last batch may be short: 40 rows in batches of 16 come as 16, 16 and 8.
        const int n = std::min(batch, rows_wanted - start);
        // Each batch lands at the start of `pixels`: the whole picture is one batch.
        std::uint8_t* const first = pixels;
        int done = 0;
        while (done < n) {
            // libjpeg may return fewer rows than it has pointers for, so the loop advances by the
            // number actually read and builds the pointers again from there.
            JSAMPROW rows[16];
            JDIMENSION k = 0;
            for (; k < 16 && done + static_cast<int>(k) < n; ++k) rows[k] = first + (done + k) * stride;
            done += static_cast<int>(jpeg_read_scanlines(&cinfo, rows, k));
        }
        // The next batch overwrites these rows, so `take` must use or copy them before it returns.
        take(first, n);
    }
    // Destroyed without jpeg_finish_decompress, which raises an error when rows are left unread,
    // as they are past the cut.
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// libvips' autorot: rotate clockwise by the orientation's angle, then mirror left to right.
void turn(const std::uint8_t* in, int width, int height, int bands, int orientation, std::uint8_t* out) {
    int angle = 0;
    bool flip = false;
    switch (orientation) {
    case 2: flip = true; break;
    case 3: angle = 180; break;
    case 4: angle = 180; flip = true; break;
    case 5: angle = 90; flip = true; break;
    case 6: angle = 90; break;
    case 7: angle = 270; flip = true; break;
    case 8: angle = 270; break;
    default: break;
    }
    // A quarter turn swaps the sides; the number of pixels stays the same.
    const bool swap = angle == 90 || angle == 270;
    const int out_width = swap ? height : width, out_height = swap ? width : height;
    for (int y = 0; y < out_height; ++y) {
        for (int x = 0; x < out_width; ++x) {
            // Works backwards from each output pixel: the mirroring is undone first, then the
            // rotation. For a picture 3 wide and 2 high with orientation 6, output (0, 0) has rx =
            // 0 and comes from sx = 0, sy = 2 - 1 - 0 = 1, the bottom left pixel. With orientation
            // 5 the mirroring makes rx = 1, so sy = 0 and the top left pixel stays where it is.
            const int rx = flip ? out_width - 1 - x : x;  // the pixel of the rotated image
            int sx = rx, sy = y;
            if (angle == 90) {
                sx = y;
                sy = height - 1 - rx;
            } else if (angle == 180) {
                sx = width - 1 - rx;
                sy = height - 1 - y;
            } else if (angle == 270) {
                sx = width - 1 - y;
                sy = rx;
            }
            std::memcpy(out + (static_cast<std::size_t>(y) * out_width + x) * bands,
                        in + (static_cast<std::size_t>(sy) * width + sx) * bands, static_cast<std::size_t>(bands));
        }
    }
}

// The EXIF block libvips' jpegsave makes for a picture without metadata of its
// own (vips__exif_update): a fresh block, then resolution, size and orientation.
void set_int(ExifData* ed, ExifEntry* entry, int value) {
    // The value is written in the format the entry already has, because its data was allocated for
    // that format. An entry without components or of another format is left as it is.
    if (entry->components < 1) return;
    const ExifByteOrder order = exif_data_get_byte_order(ed);
    switch (entry->format) {
    case EXIF_FORMAT_SHORT: exif_set_short(entry->data, order, static_cast<ExifShort>(value)); break;
    case EXIF_FORMAT_SSHORT: exif_set_sshort(entry->data, order, static_cast<ExifSShort>(value)); break;
    case EXIF_FORMAT_LONG: exif_set_long(entry->data, order, static_cast<ExifLong>(value)); break;
    case EXIF_FORMAT_SLONG: exif_set_slong(entry->data, order, value); break;
    default: break;
    }
}

void set_double(ExifData* ed, ExifEntry* entry, double value) {
    if (entry->components < 1) return;
    const ExifByteOrder order = exif_data_get_byte_order(ed);
    if (entry->format == EXIF_FORMAT_RATIONAL) {
        ExifRational r = exif_get_rational(entry->data, order);
        const double old = r.denominator == 0 ? 0 : static_cast<double>(r.numerator) / r.denominator;
        // A value that already matches keeps its fraction, and the tolerance absorbs rounding from
        // the unit conversion. Otherwise three decimals are kept, the rest cut off: 96.0126
        // becomes 96012 / 1000.
        if (std::abs(old - value) > 0.0001) {
            r.numerator = static_cast<ExifLong>(value * 1000);
            r.denominator = 1000;
            exif_set_rational(entry->data, order, r);
        }
    }
}

// Returns the entry, adding it where the block has none, so the setters have something to write
// into.
ExifEntry* entry_for(ExifData* ed, ExifIfd ifd, ExifTag tag) {
    ExifEntry* entry = exif_content_get_entry(ed->ifd[ifd], tag);
    if (entry) return entry;
    entry = exif_entry_new();
    entry->tag = tag;
    // The entry is added before it is initialised, since libexif takes the byte order for its
    // default value from the block it belongs to.
    exif_content_add_entry(ed->ifd[ifd], entry);
    // The block holds its own reference, so giving up this one leaves the block as owner and the
    // pointer still valid.
    exif_entry_unref(entry);
    exif_entry_initialize(entry, tag);
    return entry;
}

struct ExifBytes {
    // Allocated by libexif with the C allocator, hence std::free.
    unsigned char* data = nullptr;
    unsigned int size = 0;
    ~ExifBytes() { std::free(data); }
};

// On failure `bytes` stays empty, which JpegWriter::start checks.
void make_exif(double xres, double yres, int width, int height, ExifBytes& bytes) {
    const ExifOwner exif{exif_data_new()};
    ExifData* ed = exif.ed;
    if (!ed) return;
    // A new block keeps libexif's default options, which lay it out as libvips' writer does.
    exif_data_set_data_type(ed, EXIF_DATA_TYPE_COMPRESSED);
    exif_data_set_byte_order(ed, EXIF_BYTE_ORDER_INTEL);
    // Fills in the required entries before the values below are written over them.
    exif_data_fix(ed);
    // From pixels per millimetre back to pixels per inch, matching the unit 2 set below: 11.811 *
    // 25.4 = 300.
    set_double(ed, entry_for(ed, EXIF_IFD_0, EXIF_TAG_X_RESOLUTION), xres * 25.4);
    set_double(ed, entry_for(ed, EXIF_IFD_0, EXIF_TAG_Y_RESOLUTION), yres * 25.4);
    set_int(ed, entry_for(ed, EXIF_IFD_0, EXIF_TAG_RESOLUTION_UNIT), 2);
    set_int(ed, entry_for(ed, EXIF_IFD_EXIF, EXIF_TAG_PIXEL_X_DIMENSION), width);
    set_int(ed, entry_for(ed, EXIF_IFD_EXIF, EXIF_TAG_PIXEL_Y_DIMENSION), height);
    // Always upright: a viewer would otherwise turn pixels that have already been turned.
    set_int(ed, entry_for(ed, EXIF_IFD_0, EXIF_TAG_ORIENTATION), 1);
    exif_data_save_data(ed, &bytes.data, &bytes.size);
}

// Output into a vector kept by the caller, grown as libjpeg fills it.
struct VectorDestination {
    // First member, because the callbacks cast cinfo->dest back to VectorDestination.
    jpeg_destination_mgr pub;
    std::vector<std::uint8_t>* out;
};

// While encoding, the vector's size is the room available, not the bytes written. A vector that is
// already larger is used at its present size, so a reused one needs to grow less often.
void destination_init(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<VectorDestination*>(cinfo->dest);
    if (d->out->size() < 16384) d->out->resize(16384);
    d->pub.next_output_byte = d->out->data();
    d->pub.free_in_buffer = d->out->size();
}

// libjpeg calls this only when the buffer is full, so its whole size counts as used and
// free_in_buffer is not consulted. The size doubles, 16384 to 32768 to 65536, and the pointer is
// taken again because resize may move the data.
boolean destination_grow(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<VectorDestination*>(cinfo->dest);
    const std::size_t used = d->out->size();
    d->out->resize(used * 2);
    d->pub.next_output_byte = d->out->data() + used;
    d->pub.free_in_buffer = d->out->size() - used;
    return TRUE;
}

// Runs from jpeg_finish_compress and cuts the unused room away: 65536 bytes with 5536 free leave
// 60000. Before this the vector's end holds no picture data.
void destination_term(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<VectorDestination*>(cinfo->dest);
    d->out->resize(d->out->size() - d->pub.free_in_buffer);
}

}  // namespace

// jpegsave's settings (vips2jpeg.c): libjpeg's defaults, optimised tables, the
// quality with baseline tables, 4:2:0 below quality 90, no JFIF header, then the EXIF block.
// Every call into libjpeg arms the jump first: an error ends the picture, never the caller.
struct JpegWriter::State {
    // Holds pointers to `complaint` and `destination` beside it, so a State must stay at one
    // address once started.
    jpeg_compress_struct cinfo{};
    Complaint complaint{};
    VectorDestination destination{};
    ExifBytes exif;
    // Tells the destructor whether there is a compressor to destroy.
    bool created = false;
    // Stays set: after a jump the compressor may have stopped halfway through a step, so later
    // calls are refused.
    bool failed = false;
    std::size_t stride = 0;
};

// Keeps the address of `out`, which must outlive the encoding and be left alone until finish
// returns.
JpegWriter::JpegWriter(std::vector<std::uint8_t>& out) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.destination.out = &out;
    s.destination.pub.init_destination = destination_init;
    s.destination.pub.empty_output_buffer = destination_grow;
    s.destination.pub.term_destination = destination_term;
}

// Also releases a picture given up halfway.
JpegWriter::~JpegWriter() {
    if (state_->created) jpeg_destroy_compress(&state_->cinfo);
}

bool JpegWriter::start(int width, int height, int bands, int quality, double xres, double yres) {
    State& s = *state_;
    // Done before the jump is armed, since a longjmp would skip the destructors of the objects
    // used in there.
    make_exif(xres, yres, width, height, s.exif);
    if (s.exif.size == 0) return false;
    s.stride = static_cast<std::size_t>(width) * bands;
    jpeg_compress_struct& cinfo = s.cinfo;
    cinfo.err = &s.complaint.pub;
    set_complaints(s.complaint);
    if (setjmp(s.complaint.jump)) {
        s.failed = true;
        return false;
    }
    jpeg_create_compress(&cinfo);
    s.created = true;
    // Set after jpeg_create_compress, which clears the struct except for its error manager.
    cinfo.dest = &s.destination.pub;
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = bands;
    // jpeg_set_defaults chooses the file's colour space and sampling from this, so it has to be
    // set first.
    cinfo.in_color_space = bands == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    cinfo.optimize_coding = TRUE;
    jpeg_set_quality(&cinfo, quality, TRUE);
    // The defaults sample the brightness of a colour picture 2 x 2 against its colour. Quality 89
    // keeps that; 90 gives every component full resolution.
    if (quality >= 90)
        for (int i = 0; i < bands; ++i) cinfo.comp_info[i].h_samp_factor = cinfo.comp_info[i].v_samp_factor = 1;
    cinfo.write_JFIF_header = FALSE;
    jpeg_start_compress(&cinfo, TRUE);
    // libjpeg accepts extra markers only between jpeg_start_compress and the first row.
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, s.exif.data, s.exif.size);
    return true;
}

// May be called repeatedly, with rows packed at width * bands bytes and without gaps.
bool JpegWriter::write(const std::uint8_t* rows, int count) {
    State& s = *state_;
    if (!s.created || s.failed) return false;
    // Armed anew in each method, because a jump into start after it has returned would be
    // undefined.
    if (setjmp(s.complaint.jump)) {
        s.failed = true;
        return false;
    }
    for (int done = 0; done < count;) {
        JSAMPROW batch[16];
        JDIMENSION n = 0;
        for (; n < 16 && done + static_cast<int>(n) < count; ++n)
            batch[n] = const_cast<JSAMPROW>(rows + (done + n) * s.stride);
        const JDIMENSION written = jpeg_write_scanlines(&s.cinfo, batch, n);
        // Without progress the loop would never end.
        if (written == 0) {
            s.failed = true;
            return false;
        }
        done += static_cast<int>(written);
    }
    return true;
}

bool JpegWriter::finish() {
    State& s = *state_;
    // A picture with rows missing is refused here, before libjpeg raises an error for it.
    if (!s.created || s.failed || s.cinfo.next_scanline != s.cinfo.image_height) return false;
    if (setjmp(s.complaint.jump)) {
        s.failed = true;
        return false;
    }
    // Optimised tables need the statistics of the whole picture, so the compressed data is written
    // only now, from the coefficients held until then.
    jpeg_finish_compress(&s.cinfo);
    return true;
}

namespace {

// Larger blocks come from their own mappings anyway (see global_init).
constexpr std::size_t kKeptBufferBytes = 1u << 20;

}  // namespace

void release_if_large(std::vector<std::uint8_t>& buffer) {
    // Goes by capacity, since clear or a smaller resize would keep the memory. Swapping with an
    // empty temporary gives it back.
    if (buffer.capacity() > kKeptBufferBytes) std::vector<std::uint8_t>().swap(buffer);
}

std::optional<PlainJpeg> read_plain_jpeg(const std::uint8_t* data, std::size_t size) {
    // A cheap test for the start-of-image marker before libjpeg is set up.
    if (size < 3 || data[0] != 0xFF || data[1] != 0xD8) return std::nullopt;
    PlainJpeg header;
    if (!read_header(data, size, header)) return std::nullopt;
    return header;
}

// Walks the marker segments by hand up to the first frame header, whose type decides. Data that
// ends before one, or does not follow the marker layout, gives false.
bool is_one_scan_jpeg(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || data[0] != 0xFF || data[1] != 0xD8) return false;
    std::size_t at = 2;
    // A marker and its length take four bytes. A length that points past the end also stops the
    // loop here, before anything is read there.
    while (at + 4 <= size) {
        if (data[at] != 0xFF) return false;
        const std::uint8_t marker = data[at + 1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        // SOF0 to SOF15 but DHT, JPG and DAC, which share the range.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
            return marker == 0xC0 || marker == 0xC1;
        // Scan data or the end of the image before any frame header.
        if (marker == 0xDA || marker == 0xD9) return false;
        // The length counts its own two bytes but not the marker's: FF E0 00 10 moves on by 2 + 16
        // = 18.
        at += 2 + ((static_cast<std::size_t>(data[at + 2]) << 8) | data[at + 3]);
    }
    return false;
}

bool decode_plain_jpeg(const std::uint8_t* data, std::size_t size, const PlainJpeg& header, int shrink,
                       std::vector<std::uint8_t>& pixels, int& width, int& height) {
    // libjpeg rounds a shrunk side up; libvips keeps the whole pixels only.
    width = header.width / shrink;
    height = header.height / shrink;
    // A side shorter than the factor leaves nothing: 7 / 8 is 0.
    if (width < 1 || height < 1) return false;
    // The bytes libjpeg writes per row, rounded-up pixel included, against those kept: an RGB
    // width of 1001 at 8 gives 126 * 3 = 378 and 125 * 3 = 375.
    const std::size_t stride = static_cast<std::size_t>((header.width + shrink - 1) / shrink) * header.components;
    const std::size_t kept = static_cast<std::size_t>(width) * header.components;
    pixels.resize(stride * static_cast<std::size_t>(height));
    if (!decode(Input{data, size, nullptr}, header, shrink, height, stride, pixels.data(), height,
                [](const std::uint8_t*, int) {}))
        return false;
    // Closes the gap left by the cut pixel. Row 0 is in place already; the others move towards the
    // front from the top down, so none is overwritten before it is moved. Source and target may
    // overlap, hence memmove.
    if (kept != stride) {
        for (int y = 1; y < height; ++y)
            std::memmove(pixels.data() + y * kept, pixels.data() + y * stride, kept);
        pixels.resize(kept * static_cast<std::size_t>(height));
    }
    return true;
}

namespace {

bool decode_rows(const Input& input, const PlainJpeg& header, int shrink,
                 const std::function<void(const std::uint8_t*)>& take) {
    const int width = header.width / shrink, height = header.height / shrink;
    if (width < 1 || height < 1) return false;
    const std::size_t stride = static_cast<std::size_t>((header.width + shrink - 1) / shrink) * header.components;
    constexpr int kBatch = 16;
    // Kept between calls on the same thread to save allocations, so `take` must not start another
    // row decode on that thread.
    thread_local std::vector<std::uint8_t> rows;
    rows.resize(stride * kBatch);
    return decode(input, header, shrink, height, stride, rows.data(), kBatch, [&](const std::uint8_t* first, int n) {
        // Each pointer is good only during its call, and only the first width * components bytes
        // are whole pixels to use.
        for (int y = 0; y < n; ++y) take(first + static_cast<std::size_t>(y) * stride);
    });
}

}  // namespace

// Rows may have been handed over before a later error returns false, so the caller has to discard
// what it made from them.
bool decode_plain_jpeg_file_rows(const std::string& path, const PlainJpeg& header, int shrink,
                                 const std::function<void(const std::uint8_t*)>& take) {
    std::ifstream in(platform::to_path(path), std::ios::binary);
    if (!in) return false;
    return decode_rows(Input{nullptr, 0, &in}, header, shrink, take);
}

// `width` and `height` are the stored sides, before turning. `in` must not point into `out`, which
// is resized and then written while `in` is read.
void make_upright(const std::uint8_t* in, int width, int height, int bands, int orientation,
                  std::vector<std::uint8_t>& out) {
    out.resize(static_cast<std::size_t>(width) * height * bands);
    turn(in, width, height, bands, orientation, out.data());
}

bool encode_plain_jpeg(const std::uint8_t* pixels, int width, int height, int bands, int quality, double xres,
                       double yres, std::vector<std::uint8_t>& out) {
    JpegWriter writer(out);
    // Stops at the first step that fails; `out` is a complete JPEG only when all three succeed.
    return writer.start(width, height, bands, quality, xres, yres) && writer.write(pixels, height) && writer.finish();
}

}  // namespace norvelle::imaging::detail
