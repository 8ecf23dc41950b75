#include "processing/commit.h"

#include <utility>

#include "common/log.h"
#include "common/platform.h"
#include "common/text.h"
#include "processing/run_folder.h"

namespace norvelle::processing {
namespace {

using Kind = UnitOutcome::Kind;

std::string blanks_to_underscores(std::string title) {
    for (char& c : title) {
        if (c == ' ') c = '_';
    }
    return title;
}

class Commit {
public:
    Commit(xlsx::Sheet& sheet, const Unit& unit, const RunState& run, SheetState& sheet_state, JobEvents& events)
        : sheet_(sheet), unit_(unit), cell_(unit.cell), run_(run), sheet_state_(sheet_state), events_(events) {}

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
            break;
        case Kind::DownloadMissing:
        case Kind::Cancelled:
            break;
        case Kind::CellFailed: {
            const std::string message = "处理图片时出错 " + unit_.address + ": " + outcome.error;
            sheet_.set_cell_text(cell_.row, cell_.col, "处理图片时出错 " + outcome.error + " " + unit_.address);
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
                sheet_.set_cell_text(cell_.row, cell_.col,
                                     "[下载图片失败], 原因: " + outcome.error +
                                         "，请添加客服微信获取本地处理工具，可无限制处理" + unit_.address);
            fail(FailureKind::Download, outcome.error,
                 "工作表 [" + sheet_state_.sheet_name + "] 单元格 [" + std::to_string(cell_.row) + ", " +
                     std::to_string(cell_.col) + "] 下载图片失败: " + outcome.error,
                 &outcome);
            break;
        case Kind::ImageFailed:  // logged when it happened
            fail(FailureKind::Image, outcome.error, outcome.error);
            break;
        case Kind::Placed:
            if (Status placed = place(outcome.picture); !placed) {
                const std::string message = "图片处理出错: " + placed.error().message;
                log::error(message);
                fail(FailureKind::Image, message, message);
            }
            break;
        }
        return std::move(change_);
    }

private:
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
        FailureRow row{unit_.sheet_title, cell_.coordinate, unit_.address, kind, reason};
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

    void journal(const Picture& picture) {
        if (!run_.journal || picture.journal_file.empty()) return;
        JournalEntry entry;
        entry.sheet = unit_.sheet_title;
        entry.cell = cell_.coordinate;
        entry.address = unit_.address;
        entry.file = platform::join_path(ORIGINALS_FOLDER,
                                         platform::to_utf8(platform::to_path(picture.journal_file).filename()));
        entry.size = picture.journal_digest.size;
        entry.sha256 = picture.journal_digest.sha256;
        // A journal that cannot be written only costs a later pass a download.
        if (Status written = run_.journal->append(entry); !written) log::warning(written.error().message);
    }

    // Steps 21 to 27: the row, the column, the picture, the cell text, the counts
    // and the status record. A failure is the image's own; nothing is counted then.
    Status place(Picture& picture) {
        const int img_height = run_.img_height;
        sheet_.set_row_height(cell_.row, img_height * 0.75);

        const double col_width = picture.new_width / 7.0;
        const auto recorded = sheet_state_.column_widths.find(cell_.column_letter);
        const bool has_recorded = recorded != sheet_state_.column_widths.end();
        const double recorded_width = has_recorded ? recorded->second : 0.0;
        const std::string recorded_text = has_recorded ? text::format_double_repr(recorded_width) : "0";
        if (col_width > recorded_width) {
            log::info("更新列 " + cell_.column_letter + " 宽度: " + recorded_text + " -> " +
                      text::format_double_repr(col_width));
            sheet_state_.column_widths[cell_.column_letter] = col_width;
            sheet_.set_column_width(cell_.col, col_width);
        } else {
            log::info("保持列 " + cell_.column_letter + " 现有宽度: " + recorded_text +
                      "，当前图片所需宽度: " + text::format_double_repr(col_width));
        }

        if (!picture.png) return picture.png.error();
        const xlsx::PictureSpec spec{picture.new_width, static_cast<std::uint32_t>(img_height), unit_.address};
        const xlsx::CellPos at{cell_.row, cell_.col};
        const bool floating = run_.placement == Placement::Floating;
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
        if (floating && !unit_.by_code) sheet_.set_cell_text(cell_.row, cell_.col, "");

        change_.placed = 1;
        log::info("成功处理图片(" + std::to_string(placed()) + "/" + std::to_string(run_.total_cells) +
                  "): " + unit_.address + ", 显示尺寸: " + std::to_string(picture.new_width) + "x" +
                  std::to_string(img_height) + ", 原始尺寸: " + std::to_string(picture.width) + "x" +
                  std::to_string(picture.height));
        log::info("当前处理行数" + std::to_string(cell_.row) + "/" + std::to_string(sheet_state_.total_rows) +
                  "，当前sheet名称" + sheet_state_.sheet_name + "，成功数量" + std::to_string(placed()) +
                  "，失败数量" + std::to_string(failed()) + "，共计" + std::to_string(placed() + failed()));

        journal(picture);
        report();
        return {};
    }

    xlsx::Sheet& sheet_;
    const Unit& unit_;
    const CellContext& cell_;
    const RunState& run_;
    SheetState& sheet_state_;
    JobEvents& events_;
    TallyChange change_;
};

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

}  // namespace norvelle::processing
