#pragma once
// The failure list of a run: one row per failed or skipped cell, in walk order, written
// into the run folder as "失败清单_{stamp}.csv" so that a user can find every
// failed link without scrolling the workbook. UTF-8 with a byte-order mark
// (Excel then keeps the Chinese intact), RFC 4180 quoting, CRLF line ends. A
// field beginning with = + - @ is written with a leading apostrophe, so that
// no spreadsheet takes it for a formula.
#include <string>
#include <vector>

#include "common/expected.h"
#include "fetch/failure_cause.h"

namespace norvelle::processing {

enum class FailureKind {
    Download,  // "下载失败"
    Image,     // "图片处理失败": downloaded, but compression or placement failed
    Cell,      // "单元格出错": caught by the walk's per-cell guard
    NotFound,  // "未找到图片": pictures by code, a row without a code or without a match
    Skipped,   // "已跳过": several addresses in the cell, or an answer that is no picture; not counted as failed
};

const char* failure_kind_text(FailureKind kind);

// One CSV field as these lists write it: quoted when it must be, a leading
// apostrophe where a spreadsheet would read a formula.
std::string csv_field(std::string text);
// Writes `text` to `path` through a temporary beside it, so a failure leaves no half
// file; `what` names the file in the error ("失败清单").
Status write_replacing(const std::string& path, const std::string& text, const std::string& what);

struct FailureRow {
    std::string sheet;    // the sheet's title as stored
    std::string cell;     // "B3"
    std::string address;
    FailureKind kind = FailureKind::Download;
    std::string reason;
    // Of a download's or a probe's failure: what ended it, and the answer's
    // status when that says it. A skipped row without one held several addresses.
    fetch::FailureCause cause = fetch::FailureCause::None;
    long http_status = 0;
};

// The row's 说明: what happened and what to do, in the user's words.
const char* failure_explanation(const FailureRow& row);

// The failed rows (skipped ones apart) by their 说明, the most frequent first,
// ties in the order they first came.
struct FailureGroup {
    std::string explanation;
    int count = 0;
};
std::vector<FailureGroup> group_failures(const std::vector<FailureRow>& rows);
// "{说明}: {n} 张", one line per group.
std::vector<std::string> failure_group_lines(const std::vector<FailureRow>& rows);
// The rows of kind Skipped.
int skipped_count(const std::vector<FailureRow>& rows);

// The whole file: byte-order mark, the header row 工作表,单元格,图片地址,类别,原因,说明, the rows.
std::string failure_list_csv(const std::vector<FailureRow>& rows);

// Writes the file through a temporary beside it, so a failure leaves no half list.
Status write_failure_list(const std::string& path, const std::vector<FailureRow>& rows);

}  // namespace norvelle::processing
