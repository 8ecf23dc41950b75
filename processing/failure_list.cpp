#include "processing/failure_list.h"

#include <cstring>
#include <fstream>

#include "common/platform.h"

namespace norvelle::processing {

// RFC 4180: a field holding a comma, a quote or a line break is quoted, its
// quotes doubled. Leading and trailing blanks are kept as they are. A field
// that a spreadsheet would take for a formula (a sheet title from an untrusted
// workbook, say) gets a leading apostrophe, so opening the list runs nothing.
std::string csv_field(std::string text) {
    if (!text.empty() && std::strchr("=+-@\t\r", text[0]) != nullptr) text.insert(0, 1, '\'');
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

const char* failure_kind_text(FailureKind kind) {
    switch (kind) {
        case FailureKind::Download: return "下载失败";
        case FailureKind::Image: return "图片处理失败";
        case FailureKind::Cell: return "单元格出错";
        case FailureKind::NotFound: return "未找到图片";
    }
    return "";
}

std::string failure_list_csv(const std::vector<FailureRow>& rows) {
    std::string out = "\xEF\xBB\xBF工作表,单元格,图片地址,类别,原因\r\n";
    for (const FailureRow& row : rows) {
        out += csv_field(row.sheet) + "," + csv_field(row.cell) + "," + csv_field(row.address) + "," +
               failure_kind_text(row.kind) + "," + csv_field(row.reason) + "\r\n";
    }
    return out;
}

Status write_replacing(const std::string& path, const std::string& text, const std::string& what) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(platform::to_path(temporary), std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out) return Error{"无法写入" + what + " " + path};
    }
    if (const Status replaced = platform::replace_file(temporary, path); !replaced)
        return Error{"无法写入" + what + " " + path + ": " + replaced.error().message};
    return {};
}

Status write_failure_list(const std::string& path, const std::vector<FailureRow>& rows) {
    return write_replacing(path, failure_list_csv(rows), "失败清单");
}

}  // namespace norvelle::processing
