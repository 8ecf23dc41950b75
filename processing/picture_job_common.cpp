#include "processing/picture_job_common.h"

#include "common/log.h"
#include "processing/export_names.h"
#include "xlsx/cell_reference.h"

namespace norvelle::processing {

namespace {

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& s : items) out += (out.empty() ? "" : ", ") + s;
    return out;
}

bool all_letters(const std::string& s) {
    if (s.empty() || s.size() > 3) return false;
    for (char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    return true;
}

}  // namespace

PictureJobOutcome failed_outcome(const std::string& reason, const std::string& output_dir) {
    PictureJobOutcome out;
    out.success = false;
    out.message = "处理失败: " + reason;
    out.output_dir = output_dir;
    return out;
}

PictureJobOutcome usage_outcome(const std::string& message) {
    PictureJobOutcome out;
    out.success = false;
    out.usage_error = true;
    out.message = message;
    return out;
}

LoadResult load_pictures(const std::string& input_file, const std::string& sheet_title, JobEvents& events) {
    LoadResult result;
    Expected<xlsx::Workbook> workbook = xlsx::Workbook::load(input_file);
    if (!workbook) {
        result.outcome = failed_outcome(workbook.error().message);
        return result;
    }
    const std::vector<std::string> titles = workbook->sheet_titles();
    std::vector<std::size_t> sheets;
    for (std::size_t i = 0; i < titles.size(); ++i)
        if (sheet_title.empty() || titles[i] == sheet_title) sheets.push_back(i);
    if (!sheet_title.empty() && sheets.empty()) {
        result.outcome = usage_outcome("工作表 " + sheet_title + " 不存在 / no sheet " + sheet_title +
                                       "; 工作簿中的工作表 / sheets: " + join(titles));
        return result;
    }
    Expected<std::vector<xlsx::WorkbookPicture>> pictures = workbook->pictures();
    if (!pictures) {
        result.outcome = failed_outcome(pictures.error().message);
        return result;
    }
    LoadedPictures loaded{std::move(*workbook), std::move(sheets), {}};
    for (xlsx::WorkbookPicture& p : *pictures)
        if (sheet_title.empty() || titles[p.sheet] == sheet_title) loaded.pictures.push_back(std::move(p));
    const std::string contents = "工作簿中有 " + std::to_string(loaded.pictures.size()) + " 张图片";
    log::info(contents);
    events.progress(contents);
    result.loaded.emplace(std::move(loaded));
    return result;
}

Expected<NameColumns> resolve_name_columns(const xlsx::Workbook& workbook, const std::vector<std::size_t>& sheets,
                                           const std::string& spec) {
    NameColumns columns;
    columns.by_sheet.resize(workbook.sheet_count());
    if (spec.empty()) return columns;
    bool found = false;
    std::vector<std::string> headers;
    for (std::size_t s : sheets) {
        const xlsx::Sheet& sheet = workbook.sheet(s);
        for (std::uint32_t col = 1; col <= sheet.max_column(); ++col) {
            const std::string header = name_text(sheet.value(1, col), false, false);
            if (header.empty()) continue;
            if (header == spec && !columns.by_sheet[s]) {
                columns.by_sheet[s] = col;
                found = true;
            }
            if (headers.size() < 30 && std::find(headers.begin(), headers.end(), header) == headers.end())
                headers.push_back(header);
        }
    }
    if (all_letters(spec)) {
        const std::uint32_t col = xlsx::column_number(spec);
        for (std::size_t s : sheets)
            if (!columns.by_sheet[s]) columns.by_sheet[s] = col;
        return columns;
    }
    if (!found)
        return Error{"名称列 " + spec + " 既不是列字母也不是第 1 行的表头 / name column " + spec +
                     " is neither a column letter nor a header of row 1; 第 1 行的表头 / headers of row 1: " +
                     (headers.empty() ? std::string("(无 / none)") : join(headers))};
    return columns;
}

}  // namespace norvelle::processing
