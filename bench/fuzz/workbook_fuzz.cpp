// libFuzzer target for the workbook package layer: loads the input as an .xlsx
// from memory, lists its pictures and reads their bytes, reads every sheet, makes
// the edits the job makes, saves, and loads the saved package again.
//
// The custom mutator works on the zip's entries: it unzips the input, mutates
// one part's bytes (or drops, duplicates or swaps parts) and zips the result
// again, so the XML scanners see deep mutations that still pass the zip layer.
// One input in four is mutated as raw bytes instead, for the zip reader itself.
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/log.h"
#include "xlsx/workbook.h"

// Supplied by libFuzzer: mutates the buffer in place and returns the new size, at most max_size.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// A 1x1 RGB PNG.
const std::uint8_t kTinyPng[] = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xDE, 0x00, 0x00, 0x00, 0x0C, 0x49,
    0x44, 0x41, 0x54, 0x08, 0xD7, 0x63, 0x60, 0x60, 0x60, 0x00, 0x00, 0x00, 0x04, 0x00, 0x01, 0x27, 0x34, 0x27, 0x0A,
    0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

// The static makes one folder per process, at the first call. The random suffix keeps fuzzers
// running side by side from overwriting each other's out.xlsx.
const std::string& scratch_dir() {
    static const std::string dir = [] {
        std::random_device rd;
        const auto base = std::filesystem::temp_directory_path() / ("norvelle-fuzz-" + std::to_string(rd()));
        std::filesystem::create_directories(base);
        return base.string();
    }();
    return dir;
}

// Copies each entry's name and bytes into `out`, which may be partly filled when the result is
// false. The source only borrows `data`, so the buffer must stay valid until the archive is
// discarded.
bool unzip(const uint8_t* data, size_t size, Entries& out) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(data, size, 0, &error);
    if (!src) return false;
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (!z) {
        // A failed open leaves the source with the caller; after a successful one the archive owns
        // it and zip_discard frees it.
        zip_source_free(src);
        return false;
    }
    const zip_int64_t n = zip_get_num_entries(z, 0);
    // The limits keep one mutation cheap: 1 to 255 entries of at most 4 MiB each. Anything beyond
    // them counts as not unzippable, and the mutator then works on the raw bytes.
    bool ok = n > 0 && n < 256;
    for (zip_int64_t i = 0; ok && i < n; ++i) {
        zip_stat_t st;
        if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0 || st.size > (4u << 20)) {
            ok = false;
            break;
        }
        zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
        if (!f) {
            ok = false;
            break;
        }
        std::string bytes(static_cast<std::size_t>(st.size), '\0');
        ok = zip_fread(f, bytes.data(), bytes.size()) == static_cast<zip_int64_t>(bytes.size());
        zip_fclose(f);
        out.emplace_back(st.name, std::move(bytes));
    }
    zip_discard(z);
    return ok;
}

// Zips the entries into memory; empty on failure.
std::string zip_entries(const Entries& entries, bool compress) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_error_fini(&error);
    if (!src) return {};
    // The archive gives up its reference when it is closed or discarded. This second one keeps the
    // buffer alive so that the finished zip can be read back from it.
    zip_source_keep(src);
    zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, nullptr);
    if (!z) {
        // The failed open took no reference, so both are dropped here: the one from creation and
        // the one from zip_source_keep.
        zip_source_free(src);
        zip_source_free(src);
        return {};
    }
    for (const auto& [name, bytes] : entries) {
        // The bytes are borrowed, not copied, and are read only in zip_close, so `entries` must
        // not change before then.
        zip_source_t* s = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
        const zip_int64_t idx = s ? zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8) : -1;
        if (idx < 0) {
            // zip_file_add takes the source over only on success. It also refuses a name that is
            // already in the archive, which ends in the empty result.
            if (s) zip_source_free(s);
            zip_discard(z);
            zip_source_free(src);
            return {};
        }
        zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 1);
        // A fixed time makes the output independent of the clock, so the same entries do not yield
        // different bytes on each run.
        zip_file_set_mtime(z, static_cast<zip_uint64_t>(idx), 1262304000, 0);
    }
    if (zip_close(z) != 0) {
        // A failed zip_close leaves the archive open, so it still has to be discarded.
        zip_discard(z);
        zip_source_free(src);
        return {};
    }
    std::string out;
    zip_stat_t st;
    if (zip_source_stat(src, &st) == 0 && zip_source_open(src) == 0) {
        out.resize(static_cast<std::size_t>(st.size));
        if (zip_source_read(src, out.data(), out.size()) != static_cast<zip_int64_t>(out.size())) out.clear();
        zip_source_close(src);
    }
    zip_source_free(src);
    return out;
}

// Reads first, then edits, then reads again, so both the loaded and the changed state of the sheet
// are covered. Values are discarded: the target looks for crashes, not for wrong results.
void exercise_sheet(norvelle::xlsx::Sheet& sheet) {
    const std::uint32_t max_row = sheet.max_row();
    const std::uint32_t max_col = sheet.max_column();
    const auto positions = sheet.content_positions();
    // Shared by both read loops to bound the time per input. A sheet of 5,000 cells has 2,000 read
    // before the edits and, as the count then stands at 2,001, another 1,999 after them.
    std::size_t read = 0;
    for (const auto& p : positions) {
        if (++read > 2000) break;
        (void)sheet.value(p.row, p.col);
        (void)sheet.hyperlink_target(p.row, p.col);
    }
    // Besides the first and last used cell this probes 0,0, which lies outside the 1-based
    // coordinates, the last cell the format allows, and the row just below the content.
    for (const auto& [r, c] : {std::pair<std::uint32_t, std::uint32_t>{1, 1}, {max_row, max_col}, {0, 0},
                               {1048576, 16384}, {max_row + 1, 1}}) {
        (void)sheet.value(r, c);
        (void)sheet.hyperlink_target(r, c);
    }
    // The text holds something shaped like an _xHHHH_ escape and characters that XML must escape.
    // The next one has a leading and a trailing space and a tab; it needs a second cell, or it
    // would replace this text.
    if (!positions.empty()) sheet.set_cell_text(positions.front().row, positions.front().col, "x_x0041_ <&>");
    if (positions.size() > 1) sheet.set_cell_text(positions.back().row, positions.back().col, " lead\ttrail ");
    sheet.set_cell_text(max_row + 1, 1, "new row");
    // Column 16384 is the format's last, so a sheet that already reaches it gets the text there
    // instead of one column further.
    sheet.set_cell_text(1, max_col + 1 > 16384 ? 16384 : max_col + 1, "new column");
    sheet.set_row_height(1, 75);
    // An empty sheet may report 0 as its last row or column; the fallbacks here and below keep the
    // edits on valid positions.
    sheet.set_row_height(max_row ? max_row : 1, 12.5);
    sheet.set_column_width(1, 20);
    sheet.set_column_width(max_col ? max_col : 3, 8.43);
    std::vector<std::uint8_t> png(std::begin(kTinyPng), std::end(kTinyPng));
    (void)sheet.add_picture_from_bytes({1, 1}, png, {10, 10, "https://example.com/a.png"});
    (void)sheet.add_picture_from_bytes({max_row ? max_row : 2, max_col ? max_col : 2}, png, {0, 5, "b"});
    sheet.reset_view();
    // Reading after the edits goes through the edited rows.
    for (const auto& p : sheet.content_positions()) {
        if (++read > 4000) break;
        (void)sheet.value(p.row, p.col);
    }
}

// Reads every cell of the reloaded workbook, without the count limit and the edits of
// exercise_sheet.
void read_all(norvelle::xlsx::Workbook& wb) {
    for (std::size_t i = 0; i < wb.sheet_count(); ++i) {
        auto& sheet = wb.sheet(i);
        (void)sheet.title();
        (void)sheet.max_row();
        for (const auto& p : sheet.content_positions()) (void)sheet.value(p.row, p.col);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    norvelle::log::set_min_level(norvelle::log::Level::Error);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto loaded = norvelle::xlsx::Workbook::load_bytes(std::string(reinterpret_cast<const char*>(data), size), "fuzz.xlsx");
    if (!loaded) return 0;
    norvelle::xlsx::Workbook& wb = *loaded;
    // The picture jobs' reading: every picture with its cell, and its media part's bytes.
    if (auto pictures = wb.pictures(); pictures) {
        for (const auto& picture : *pictures)
            if (!picture.media_part.empty()) (void)wb.read_part(picture.media_part);
    }
    for (std::size_t i = 0; i < wb.sheet_count(); ++i) exercise_sheet(wb.sheet(i));
    wb.reset_all_views();
    wb.activate_first_sheet();
    const std::string out = (std::filesystem::path(scratch_dir()) / "out.xlsx").string();
    if (auto saved = wb.save(out); saved) {
        // What we wrote must load again: its workbook, sheets and strings are ours or copied.
        auto again = norvelle::xlsx::Workbook::load(out);
        if (!again) {
            if (std::getenv("NORVELLE_FUZZ_STRICT_RELOAD")) {
                fprintf(stderr, "saved workbook does not load: %s\n", again.error().message.c_str());
                std::error_code copy_error;  // kept beside the crash for a look
                std::filesystem::copy_file(out, "unloadable-output.xlsx",
                                           std::filesystem::copy_options::overwrite_existing, copy_error);
                abort();
            }
        } else {
            read_all(*again);
        }
    }
    std::error_code ec;
    std::filesystem::remove(out, ec);
    return 0;
}

// All choices made here come from `seed`, so the same input and seed pick the same part and the
// same kind of change.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
    std::minstd_rand rng(seed);
    Entries entries;
    // The raw draw comes first, so those inputs are not unzipped at all. The empty check protects
    // the modulo in the next line.
    if (rng() % 4 == 0 || !unzip(data, size, entries) || entries.empty()) return LLVMFuzzerMutate(data, size, max_size);
    const std::size_t pick = rng() % entries.size();
    switch (rng() % 16) {
    case 0:  // drop a part
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(pick));
        break;
    case 1: {  // one part's bytes under another's name
        const std::size_t other = rng() % entries.size();
        entries[pick].second = entries[other].second;
        break;
    }
    case 2:  // a part twice, under a name differing in case only
        entries.push_back(entries[pick]);
        // If the name has no lower-case letters the copy is an exact duplicate, zip_entries fails,
        // and the raw mutation below takes over.
        for (char& c : entries.back().first) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        break;
    // Thirteen of the sixteen draws end here, one in sixteen in each case above.
    default: {  // mutate the bytes of a part, mostly an XML one
        std::size_t target = pick;
        // Four names are checked at most, and the part drawn after the fourth miss is taken
        // unchecked, so a package without XML parts still ends the loop.
        for (int tries = 0; tries < 4; ++tries) {
            const std::string& name = entries[target].first;
            if (name.size() > 4 && (name.compare(name.size() - 4, 4, ".xml") == 0 ||
                                    name.compare(name.size() - 5, 5, ".rels") == 0))
                break;
            target = rng() % entries.size();
        }
        std::string& bytes = entries[target].second;
        if (bytes.empty()) bytes = "<";
        // Gives the part room to grow by up to 256 bytes: one of 1,000 bytes is enlarged to 1,256
        // for the call, then cut to the size the mutator returns.
        const std::size_t cap = bytes.size() + 256;
        bytes.resize(cap);
        const std::size_t n =
            LLVMFuzzerMutate(reinterpret_cast<uint8_t*>(bytes.data()), cap - 256, cap);
        bytes.resize(n);
        break;
    }
    }
    std::string zipped = zip_entries(entries, true);
    // `data` still holds the original input here, because the entries are copies. A result that
    // failed or would not fit the buffer can therefore be replaced by a raw mutation.
    if (zipped.empty() || zipped.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
    std::memcpy(data, zipped.data(), zipped.size());
    return zipped.size();
}
