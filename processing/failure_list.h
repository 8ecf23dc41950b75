#pragma once
// The failure list of a run: one row per failed cell, in walk order, written
// into the run folder as "失败清单_{stamp}.csv" so that a user can find every
// failed link without scrolling the workbook. UTF-8 with a byte-order mark
// (Excel then keeps the Chinese intact), RFC 4180 quoting, CRLF line ends. A
// field beginning with = + - @ is written with a leading apostrophe, so that
// no spreadsheet takes it for a formula.
#include <string>
#include <vector>

#include "common/expected.h"

namespace norvelle::processing {

enum class FailureKind {
    Download,  // "下载失败"
    Image,     // "图片处理失败": downloaded, but compression or placement failed
    Cell,      // "单元格出错": caught by the walk's per-cell guard
    NotFound,  // "未找到图片": pictures by code, a row without a code or without a match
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
};

// The whole file: byte-order mark, the header row 工作表,单元格,图片地址,类别,原因, the rows.
std::string failure_list_csv(const std::vector<FailureRow>& rows);

// Writes the file through a temporary beside it, so a failure leaves no half list.
Status write_failure_list(const std::string& path, const std::vector<FailureRow>& rows);

}  // namespace norvelle::processing
