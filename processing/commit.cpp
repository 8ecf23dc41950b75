#include "processing/commit.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/platform.h"
#include "common/text.h"
#include "processing/run_folder.h"
#include "xlsx/cell_reference.h"

namespace norvelle::processing {
namespace {

using Kind = UnitOutcome::Kind;

// A cell's strip of pictures while its units are committed: where each goes,
// the notes of the pieces that failed, and whether the row and column are sized.
struct Strip {
    struct Slot {
        std::uint32_t offset_x = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };
    std::vector<Slot> slots;  // by unit, in order; a unit without a picture has an empty one
    std::uint32_t width = 0;
    // A top-left cell of a range merged across columns: the widths of its columns,
    // their sum, and whether the strip stays within them.
    std::vector<std::uint32_t> merged_cols_px;
    std::uint32_t merged_px = 0;
    bool within_merge = false;
    bool sized = false;
    std::vector<std::string> notes;
};

// Where a picture from `x` to `x + width` of a merged range's columns has its
// corners: the left one at the start of a column, the right one at the end of one.
xlsx::PictureSpec::Corners corners_in(const std::vector<std::uint32_t>& cols_px, std::uint32_t x, std::uint32_t width) {
    xlsx::PictureSpec::Corners corners;
    const std::uint32_t end = x + width;
    std::uint32_t left = 0;
    bool from_found = false;
    for (std::uint32_t k = 0; k < cols_px.size(); ++k) {
        const std::uint32_t right = left + cols_px[k];
        if (!from_found && x < right) {
            corners.from_cols = k;
            corners.from_off_px = x - left;
            from_found = true;
        }
        corners.to_cols = k;
        corners.to_off_px = end - left;
        if (end <= right) break;
        left = right;
    }
    return corners;
}

// The row as high as one picture, the column as wide as the
// widest picture (or strip) of the column so far.
void size_row_and_column(xlsx::Sheet& sheet, const CellContext& cell, SheetState& sheet_state, int img_height,
                         std::uint32_t width_px) {
    sheet.set_row_height(cell.row, img_height * 0.75);
    const double col_width = width_px / 7.0;
    const auto recorded = sheet_state.column_widths.find(cell.column_letter);
    const bool has_recorded = recorded != sheet_state.column_widths.end();
    const double recorded_width = has_recorded ? recorded->second : 0.0;
    const std::string recorded_text = has_recorded ? text::format_double_repr(recorded_width) : "0";
    if (col_width > recorded_width) {
        log::info("更新列 " + cell.column_letter + " 宽度: " + recorded_text + " -> " + text::format_double_repr(col_width));
        sheet_state.column_widths[cell.column_letter] = col_width;
        sheet.set_column_width(cell.col, col_width);
    } else {
        log::info("保持列 " + cell.column_letter + " 现有宽度: " + recorded_text + "，当前图片所需宽度: " +
                  text::format_double_repr(col_width));
    }
}

class Commit {
public:
    Commit(xlsx::Sheet& sheet, const Unit& unit, const RunState& run, SheetState& sheet_state, JobEvents& events,
           Strip* strip = nullptr, std::size_t slot = 0)
        : sheet_(sheet), unit_(unit), cell_(unit.cell), run_(run), sheet_state_(sheet_state), events_(events),
          strip_(strip), slot_(slot) {}

    TallyChange take(UnitOutcome& outcome) {
        if (outcome.named) sheet_state_.sheet_name = blanks_to_underscores(sheet_.title());
        if (outcome.from_cache && outcome.kind != Kind::Cancelled) {
            change_.cache_hits = 1;
            events_.cache_hit();
        }
        switch (outcome.kind) {
        case Kind::NotImage:
            // Not counted, but listed: the list says why the cell kept its address.
            change_.failure = row(FailureKind::Skipped, "非图片URL，跳过处理", &outcome);
            keep_address();
            break;
        case Kind::DownloadMissing:
            keep_address();
            break;
        case Kind::Cancelled:
            break;
        case Kind::CellFailed: {
            const std::string message = "处理图片时出错 " + unit_.address + ": " + outcome.error;
            note("处理图片时出错 " + outcome.error + " " + unit_.address);
            log::error(message);
            fail(FailureKind::Cell, message, message);
            break;
        }
        case Kind::NotFound:
            change_.not_found = 1;
            fail(FailureKind::NotFound, outcome.error, std::nullopt);
            break;
        case Kind::Refused:
            fail(FailureKind::Cell, outcome.error, outcome.error);
            break;
        case Kind::DownloadFailed:
            // A target cell by code that holds a value keeps it; the failure list has the reason.
            if (!unit_.by_code || !unit_.by_code->keeps_value)
                note("[下载图片失败], 原因: " + outcome.error + "，请添加客服微信获取本地处理工具，可无限制处理" +
                     unit_.address);
            fail(FailureKind::Download, outcome.error,
                 "工作表 [" + sheet_state_.sheet_name + "] 单元格 [" + std::to_string(cell_.row) + ", " +
                     std::to_string(cell_.col) + "] 下载图片失败: " + outcome.error,
                 &outcome);
            break;
        case Kind::ImageFailed:  // logged when it happened
            fail(FailureKind::Image, outcome.error, outcome.error);
            keep_address();
            break;
        case Kind::Placed:
            if (Status placed = place(outcome.picture); !placed) {
                const std::string message = "图片处理出错: " + placed.error().message;
                log::error(message);
                fail(FailureKind::Image, message, message);
                keep_address();
            }
            break;
        }
        return std::move(change_);
    }

private:
    // A cell of one address takes the note as its text; a strip's piece adds it to the cell's notes.
    void note(const std::string& text) {
        if (strip_)
            strip_->notes.push_back(text);
        else
            sheet_.set_cell_text(cell_.row, cell_.col, text);
    }
    // A cell of one address keeps its text as it is; a strip's piece keeps its address among the notes.
    void keep_address() {
        if (strip_) strip_->notes.push_back(unit_.address);
    }

    int placed() const { return run_.processed_images + change_.placed; }
    int failed() const { return run_.error_images + change_.failed; }

    void report() {
        StatusRecord record;
        record.row = std::to_string(cell_.row) + "/" + std::to_string(sheet_state_.total_rows);
        record.sheet = sheet_state_.sheet_name;
        record.success = placed();
        record.failed = failed();
        record.total = placed() + failed();
        events_.status(record);
    }

    // `fetched`: the outcome of a download or probe, whose cause the row keeps for its 说明.
    FailureRow row(FailureKind kind, const std::string& reason, const UnitOutcome* fetched = nullptr) const {
        FailureRow row{unit_.sheet_title, unit_position(unit_), unit_.address, kind, reason};
        if (fetched) {
            row.cause = fetched->cause;
            row.http_status = fetched->http_status;
        }
        return row;
    }

    void fail(FailureKind kind, const std::string& reason, std::optional<std::string> problem,
              const UnitOutcome* fetched = nullptr) {
        change_.failed = 1;
        change_.problem = std::move(problem);
        change_.failure = row(kind, reason, fetched);
        report();
    }

    // The row, the column, the picture, the cell text, the counts
    // and the status record. A failure is the image's own; nothing is counted then.
    Status place(Picture& picture) {
        const int img_height = run_.img_height;
        std::uint32_t width = picture.new_width;
        std::uint32_t height = static_cast<std::uint32_t>(img_height);
        std::uint32_t offset_x = 0;
        if (!strip_) {
            size_row_and_column(sheet_, cell_, sheet_state_, img_height, picture.new_width);
        } else {
            if (!strip_->sized) size_for_strip(img_height);
            strip_->sized = true;
            const Strip::Slot& slot = strip_->slots[slot_];
            width = slot.width;
            height = slot.height;
            offset_x = slot.offset_x;
        }
        const bool sized_with_cell = run_.placement == Placement::FloatingSized;

        if (!picture.png) return picture.png.error();
        xlsx::PictureSpec spec{width, height, unit_.address};
        spec.offset_x_px = offset_x;
        spec.sized_with_cell = sized_with_cell;
        // Past the cell's own column the corners go in the merged range's columns.
        if (sized_with_cell && strip_ && strip_->within_merge) spec.corners = corners_in(strip_->merged_cols_px, offset_x, width);
        const xlsx::CellPos at{cell_.row, cell_.col};
        const bool floating = !in_cell(run_.placement);
        const auto form = run_.placement == Placement::WpsCell ? xlsx::CellPictureForm::Wps : xlsx::CellPictureForm::Excel;
        std::vector<std::uint8_t>& png = *picture.png;
        Status added;
        if (png.empty()) {
            // Added from its file: the package reads the bytes at save time, so a long
            // run never holds its images in memory.
            added = floating ? sheet_.add_picture_from_file(at, picture.file_to_embed, spec)
                             : sheet_.add_cell_picture_from_file(at, picture.file_to_embed, spec, form);
        } else {
            added = floating ? sheet_.add_picture_from_bytes(at, std::move(png), spec)
                             : sheet_.add_cell_picture_from_bytes(at, std::move(png), spec, form);
        }
        if (!added) return added;

        // A picture in the cell is the cell's value already; a target cell by code keeps its value.
        // A strip's cell text is written once all its pieces are in.
        if (floating && !unit_.by_code && !strip_) sheet_.set_cell_text(cell_.row, cell_.col, "");

        change_.placed = 1;
        log::info("成功处理图片(" + std::to_string(placed()) + "/" + std::to_string(run_.total_cells) +
                  "): " + unit_.address + ", 显示尺寸: " + std::to_string(width) + "x" +
                  std::to_string(height) + ", 原始尺寸: " + std::to_string(picture.width) + "x" +
                  std::to_string(picture.height));
        log::info("当前处理行数" + std::to_string(cell_.row) + "/" + std::to_string(sheet_state_.total_rows) +
                  "，当前sheet名称" + sheet_state_.sheet_name + "，成功数量" + std::to_string(placed()) +
                  "，失败数量" + std::to_string(failed()) + "，共计" + std::to_string(placed() + failed()));

        report();
        return {};
    }

    // A merged range that already holds the strip keeps its columns; they count as
    // that wide for the later pictures of the run, so none narrows them under it.
    void size_for_strip(int img_height) {
        if (strip_->merged_px == 0 || strip_->width > strip_->merged_px) {
            size_row_and_column(sheet_, cell_, sheet_state_, img_height, strip_->width);
            return;
        }
        strip_->within_merge = true;
        sheet_.set_row_height(cell_.row, img_height * 0.75);
        for (std::uint32_t k = 0; k < strip_->merged_cols_px.size(); ++k)
            sheet_state_.column_widths.emplace(xlsx::column_letter(cell_.col + k), strip_->merged_cols_px[k] / 7.0);
        log::info("合并单元格 " + cell_.coordinate + " 宽度 " + std::to_string(strip_->merged_px) +
                  " 像素，放得下图片所需宽度 " + std::to_string(strip_->width) + " 像素，保持列宽");
    }

    xlsx::Sheet& sheet_;
    const Unit& unit_;
    const CellContext& cell_;
    const RunState& run_;
    SheetState& sheet_state_;
    JobEvents& events_;
    Strip* strip_;
    std::size_t slot_;
    TallyChange change_;
};

// Pixels between two pictures of a strip.
constexpr std::uint32_t STRIP_GAP_PX = 4;
// The widest column Excel allows, 255 characters, in the pixels a column width counts (7 per character).
constexpr std::uint32_t MAX_COLUMN_PX = 255 * 7;

// Where each picture of the cell goes: side by side in the order of the units,
// each as wide as its height makes it, shrunk together when the strip would be
// wider than `limit_px`.
Strip lay_out(const std::vector<PreparedUnit>& prepared, int img_height, std::uint32_t limit_px) {
    Strip strip;
    strip.slots.resize(prepared.size());
    std::uint64_t widths = 0;
    std::uint32_t count = 0;
    for (const PreparedUnit& p : prepared) {
        if (p.outcome.kind != Kind::Placed || !p.outcome.picture.png) continue;
        widths += p.outcome.picture.new_width;
        ++count;
    }
    if (count == 0) return strip;
    const std::uint64_t gaps = static_cast<std::uint64_t>(STRIP_GAP_PX) * (count - 1);
    double scale = 1.0;
    if (widths + gaps > limit_px && widths > 0)
        scale = std::max(0.0, static_cast<double>(limit_px) - static_cast<double>(gaps)) / static_cast<double>(widths);
    std::uint32_t x = 0;
    for (std::size_t i = 0; i < prepared.size(); ++i) {
        const UnitOutcome& o = prepared[i].outcome;
        if (o.kind != Kind::Placed || !o.picture.png) continue;
        Strip::Slot& slot = strip.slots[i];
        slot.offset_x = x;
        slot.width = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::trunc(o.picture.new_width * scale)));
        slot.height = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::trunc(img_height * scale)));
        x += slot.width + STRIP_GAP_PX;
        strip.width = slot.offset_x + slot.width;
    }
    return strip;
}

}  // namespace

void apply(const TallyChange& change, RunState& run) {
    run.processed_images += change.placed;
    run.error_images += change.failed;
    run.cache_hits += change.cache_hits;
    run.not_found += change.not_found;
    if (change.problem) run.error_messages.push_back(*change.problem);
    if (change.failure) run.failures.push_back(*change.failure);
}

TallyChange commit_unit(xlsx::Sheet& sheet, const Unit& unit, PreparedUnit prepared, const RunState& run,
                        SheetState& sheet_state, JobEvents& events) {
    replay(prepared.events, sheet_state.sheet_name, events);
    return Commit(sheet, unit, run, sheet_state, events).take(prepared.outcome);
}

void commit_strip(xlsx::Sheet& sheet, const std::vector<Unit>& units, std::vector<PreparedUnit> prepared,
                  const std::vector<std::string>& left_over, RunState& run, SheetState& sheet_state, JobEvents& events) {
    // At the top-left of a range merged across columns the strip may be as wide as
    // the range is now, or as a column can be when that is wider.
    const CellContext& cell = units.front().cell;
    std::vector<std::uint32_t> cols_px;
    std::uint32_t merged_px = 0;
    const std::optional<std::uint32_t> last_col = sheet.merge_last_column(cell.row, cell.col);
    if (last_col && *last_col > cell.col) {
        for (std::uint32_t c = cell.col; c <= *last_col; ++c) cols_px.push_back(sheet.column_width_px(c));
        for (const std::uint32_t px : cols_px) merged_px += px;
    }
    Strip strip = lay_out(prepared, run.img_height, std::max(MAX_COLUMN_PX, merged_px));
    strip.merged_cols_px = std::move(cols_px);
    strip.merged_px = merged_px;
    for (std::size_t i = 0; i < units.size(); ++i) {
        replay(prepared[i].events, sheet_state.sheet_name, events);
        apply(Commit(sheet, units[i], run, sheet_state, events, &strip, i).take(prepared[i].outcome), run);
    }
    // Past the limit: each address is kept in the cell and listed, counted as failed.
    const std::string limit = "每个单元格最多放 " + std::to_string(MAX_GALLERY_PICTURES) + " 张图片，未处理";
    for (std::size_t k = 0; k < left_over.size(); ++k) {
        TallyChange change;
        change.failed = 1;
        const std::string position = units.front().cell.coordinate + " 第" +
                                     std::to_string(MAX_GALLERY_PICTURES + 1 + k) + "张";
        change.failure = FailureRow{units.front().sheet_title, position, left_over[k], FailureKind::Cell, limit};
        change.problem = limit + ": " + position + " " + left_over[k];
        log::warning(*change.problem);
        strip.notes.push_back(limit + " " + left_over[k]);
        apply(change, run);
    }
    // No address is lost: the cell keeps a line for each one without its picture.
    // A target cell by code keeps its value, and its notes are in the failure list.
    std::string text;
    for (std::size_t i = 0; i < strip.notes.size(); ++i) text += (i ? "\n" : "") + strip.notes[i];
    const Unit& first = units.front();
    if (!first.by_code) sheet.set_cell_text(first.cell.row, first.cell.col, text);
    else if (!text.empty() && !first.by_code->keeps_value) sheet.set_cell_text(first.cell.row, first.cell.col, text);
    ++run.gallery_cells;
}

}  // namespace norvelle::processing
