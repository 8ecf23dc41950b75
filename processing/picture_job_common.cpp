/*
 * Loads a workbook with its pictures, settles which column names them, and builds the outcomes a
 * picture job ends with. load_pictures comes first, since resolve_name_columns needs the workbook
 * and the sheet indexes it yields; both return either their result or a finished outcome, told
 * apart by the optional. Usage errors differ from failures by a flag and carry an English message
 * as well. run_guarded wraps a whole job body, so that a throw inside it still ends in an outcome.
 */
#include "processing/picture_job_common.h"

#include <algorithm>
#include <exception>

#include "common/log.h"
#include "common/platform.h"
#include "processing/export_names.h"
#include "processing/run_folder.h"
#include "xlsx/cell_reference.h"

namespace norvelle::processing {

namespace {

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& s : items) out += (out.empty() ? "" : ", ") + s;
    return out;
}

// Three letters are the most a column reference has (XFD is the last column of an xlsx sheet), so
// a longer text can only be meant as a header.
bool all_letters(const std::string& s) {
    if (s.empty() || s.size() > 3) return false;
    for (char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    return true;
}

}  // namespace

const image_signatures::ImageSignature* picture_format(std::string_view bytes) {
    // substr clips to what is there, so a part shorter than HEAD_BYTES, even an empty one, is
    // matched on the bytes it has.
    const std::string_view head = bytes.substr(0, image_signatures::HEAD_BYTES);
    if (const auto* format = image_signatures::match(head, image_signatures::Use::Workbook)) return format;
    return image_signatures::match(head, image_signatures::Use::Sniffer);
}

PictureJob::PictureJob(std::string input_file, std::string output_dir, JobEvents& events)
    : input_file_(platform::native_separators(input_file)),
      output_dir_(platform::native_separators(output_dir)),
      events_(events) {}

std::string picture_folder_name(const std::string& input_file, const std::string& kind, const std::string& stamp) {
    return split_file_name(input_file).base + "_" + kind + "_" + stamp;
}

std::string size_text(std::uint32_t w, std::uint32_t h) {
    if (!w || !h) return {};
    return std::to_string(w) + "×" + std::to_string(h);
}

PictureJobOutcome failed_outcome(const std::string& reason, const std::string& output_dir) {
    PictureJobOutcome out;
    out.success = false;
    out.message = "处理失败: " + reason;
    out.output_dir = output_dir;
    return out;
}

PictureJobOutcome run_guarded(const std::function<PictureJobOutcome()>& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        // An outcome made here carries no output folder, because whatever the body knew of it is
        // lost with the exception.
        return failed_outcome(platform::exception_text(e));
    } catch (...) {
        return failed_outcome("未知错误");
    }
}

PictureJobOutcome usage_outcome(const std::string& chinese, const std::string& english) {
    PictureJobOutcome out;
    out.success = false;
    out.usage_error = true;
    out.message = chinese;
    out.usage_message_en = english;
    return out;
}

LoadResult load_pictures(const std::string& input_file, const std::string& sheet_title, JobEvents& events) {
    LoadResult result;
    Expected<xlsx::Workbook> workbook = xlsx::Workbook::load_streamed(input_file);
    if (!workbook) {
        result.outcome = failed_outcome(workbook.error().message);
        return result;
    }
    // Held as a copy, because the picture loop below still reads the titles after the workbook has
    // been moved into the result.
    const std::vector<std::string> titles = workbook->sheet_titles();
    std::vector<std::size_t> sheets;
    for (std::size_t i = 0; i < titles.size(); ++i)
        if (sheet_title.empty() || titles[i] == sheet_title) sheets.push_back(i);
    // An empty title takes every sheet, so only a title that was asked for can be missing.
    if (!sheet_title.empty() && sheets.empty()) {
        result.outcome = usage_outcome("工作簿中没有工作表 " + sheet_title + "；已有的工作表: " + join(titles),
                                       "the workbook has no sheet " + sheet_title + "; its sheets: " + join(titles));
        return result;
    }
    Expected<std::vector<xlsx::WorkbookPicture>> pictures = workbook->pictures();
    if (!pictures) {
        result.outcome = failed_outcome(pictures.error().message);
        return result;
    }
    // The pictures had to be listed before this move; the local workbook must not be asked
    // anything after it.
    LoadedPictures loaded{std::move(*workbook), std::move(sheets), {}};
    for (xlsx::WorkbookPicture& p : *pictures)
        if (sheet_title.empty() || titles[p.sheet] == sheet_title) loaded.pictures.push_back(std::move(p));
    const std::string contents = "工作簿中有 " + std::to_string(loaded.pictures.size()) + " 张图片";
    log::info(contents);
    events.progress(contents);
    result.loaded.emplace(std::move(loaded));
    return result;
}

// Row 1 of each taken sheet is searched first, and a column letter only fills the sheets where no
// header matched. With the spec "B", a sheet whose D1 reads "B" gets column 4 and the others get
// column 2. A longer header found in one sheet leaves the others without a column, which is no
// error.
NameColumnsResult resolve_name_columns(const xlsx::Workbook& workbook, const std::vector<std::size_t>& sheets,
                                       const std::string& spec) {
    NameColumnsResult result;
    NameColumns& columns = result.columns.emplace();
    // Sized for the whole workbook and not just the sheets taken, so that a sheet's own index
    // finds its entry.
    columns.by_sheet.resize(workbook.sheet_count());
    if (spec.empty()) return result;
    bool found = false;
    std::vector<std::string> headers;
    for (std::size_t s : sheets) {
        const xlsx::Sheet& sheet = workbook.sheet(s);
        for (std::uint32_t col = 1; col <= sheet.max_column(); ++col) {
            const xlsx::CellValue value = sheet.value(1, col);
            if (sheet.holds_cell_picture(value) || value.type == xlsx::CellType::Error) continue;
            const std::string header = name_text(value, false, false);
            if (header.empty()) continue;
            // When two columns of a sheet have the same header, the left one wins.
            if (header == spec && !columns.by_sheet[s]) {
                columns.by_sheet[s] = col;
                found = true;
            }
            // Gathered only for the error message, without repeats and 30 at most, so a wide sheet
            // cannot flood it.
            if (headers.size() < 30 && std::find(headers.begin(), headers.end(), header) == headers.end())
                headers.push_back(header);
        }
    }
    if (all_letters(spec)) {
        const std::uint32_t col = xlsx::column_number(spec);
        for (std::size_t s : sheets)
            if (!columns.by_sheet[s]) columns.by_sheet[s] = col;
        return result;
    }
    if (!found) {
        // The columns were filled in at the start and must be cleared here, or the caller would
        // take the result for a success.
        result.columns.reset();
        result.outcome = usage_outcome(
            "名称列 " + spec + " 既不是列字母，也不是第 1 行的表头；第 1 行的表头有: " +
                (headers.empty() ? std::string("（无）") : join(headers)),
            "the name column " + spec + " is neither a column letter nor a header of row 1; the headers of row 1: " +
                (headers.empty() ? std::string("(none)") : join(headers)));
    }
    return result;
}

}  // namespace norvelle::processing
