/*
 * Turns the failed and skipped rows of a run into plain explanations, grouped counts and a CSV
 * list. failure_explanation walks a fixed table in order and takes the first entry that `fits`
 * accepts. The grouping and the last CSV column both go through it, so the summary and the list
 * use the same words for the same row. Nothing is kept between calls, and the finished list
 * reaches the disk through write_replacing, which serves other texts as well.
 */
#include "processing/failure_list.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "common/platform.h"

namespace norvelle::processing {
namespace {

using fetch::FailureCause;

// Which rows an explanation is for: a network failure of a download or a
// probe whatever the row's kind, or every row of one kind.
enum class Applies { Network, Image, Cell, NotFound, SeveralAddresses };

// One line of the table below. The order of the entries matters: status 404 also lies within
// 400-499 and 0-999, so its own entry has to stand before those ranges, and 0-999 has to stay the
// last of the HttpStatus entries.
struct Explanation {
    Applies applies;
    FailureCause cause;  // Network only
    long first_status;   // HttpStatus only: the statuses covered
    long last_status;
    const char* text;
};

// The first entry that fits is the row's: numbers before their class.
constexpr Explanation EXPLANATIONS[] = {
    {Applies::Image, FailureCause::None, 0, 0, "图片已下载但无法解码，文件损坏或格式不受支持"},
    {Applies::Cell, FailureCause::None, 0, 0, "处理该单元格时出错，稍后用 重试失败项 再试"},
    {Applies::NotFound, FailureCause::None, 0, 0, "没有找到这一行的图片，请检查货号和图片文件夹"},
    {Applies::SeveralAddresses, FailureCause::None, 0, 0, "单元格中有多个链接，每个单元格只能放一个链接"},
    {Applies::Network, FailureCause::HttpStatus, 401, 401, "需要登录才能访问，请在浏览器中确认链接能打开"},
    {Applies::Network, FailureCause::HttpStatus, 403, 403, "拒绝访问，可能有防盗链或需要登录"},
    {Applies::Network, FailureCause::HttpStatus, 404, 404, "图片不存在或链接已失效"},
    {Applies::Network, FailureCause::HttpStatus, 410, 410, "图片不存在或链接已失效"},
    {Applies::Network, FailureCause::HttpStatus, 408, 408, "服务器等待超时，稍后用 重试失败项 再试"},
    {Applies::Network, FailureCause::HttpStatus, 429, 429, "服务器繁忙，稍后用 重试失败项 再试"},
    {Applies::Network, FailureCause::HttpStatus, 400, 499, "服务器拒绝了请求，请检查链接是否完整"},
    {Applies::Network, FailureCause::HttpStatus, 500, 599, "服务器繁忙，稍后用 重试失败项 再试"},
    {Applies::Network, FailureCause::HttpStatus, 300, 399, "链接跳转异常，请在浏览器中打开链接确认"},
    {Applies::Network, FailureCause::HttpStatus, 0, 999, "服务器没有返回图片，请在浏览器中打开链接确认"},
    {Applies::Network, FailureCause::NameNotFound, 0, 0, "找不到服务器（域名无法解析），请检查网络和链接"},
    {Applies::Network, FailureCause::Refused, 0, 0, "无法连接服务器（连接被拒绝），请检查网络或稍后再试"},
    {Applies::Network, FailureCause::TimedOut, 0, 0, "连接超时，网络太慢或服务器无响应，稍后用 重试失败项 再试"},
    {Applies::Network, FailureCause::Certificate, 0, 0, "安全连接失败（证书不受信任），请检查电脑时间和网络"},
    {Applies::Network, FailureCause::CutOff, 0, 0, "连接中断，图片没有下载完整，稍后用 重试失败项 再试"},
    {Applies::Network, FailureCause::TooLarge, 0, 0, "图片超过 100 MB 上限，没有下载"},
    {Applies::Network, FailureCause::NotImage, 0, 0, "网页或登录页，不是图片本身的地址"},
    {Applies::Network, FailureCause::BadAddress, 0, 0, "链接格式不正确或不是 http/https 地址，请检查链接"},
    {Applies::Network, FailureCause::WriteFailed, 0, 0, "无法写入运行文件夹，请检查磁盘空间和写入权限"},
};
// Used when no entry fits, such as a download row whose cause is None or an HttpStatus row with a
// status above 999.
constexpr const char* DOWNLOAD_FAILED = "下载失败，稍后用 重试失败项 再试";

// Image, Cell and NotFound rows are matched by kind alone, whatever cause they carry. Download
// rows, and skipped rows that have a cause, go on to the comparison of cause and status after the
// switch.
bool fits(const Explanation& e, const FailureRow& row) {
    switch (row.kind) {
    case FailureKind::Image: return e.applies == Applies::Image;
    case FailureKind::Cell: return e.applies == Applies::Cell;
    case FailureKind::NotFound: return e.applies == Applies::NotFound;
    case FailureKind::Skipped:
        // Returns for every entry, so a skipped row without a cause can never pick up a network
        // explanation.
        if (row.cause == FailureCause::None) return e.applies == Applies::SeveralAddresses;
        break;
    case FailureKind::Download: break;
    }
    if (e.applies != Applies::Network || e.cause != row.cause) return false;
    // The status range counts for HttpStatus only; other causes fit on the cause alone. Status 418
    // passes over the single-number entries and lands on 400-499, while 204 falls through to
    // 0-999.
    return e.cause != FailureCause::HttpStatus || (row.http_status >= e.first_status && row.http_status <= e.last_status);
}

}  // namespace

// RFC 4180: a field holding a comma, a quote or a line break is quoted, its
// quotes doubled. Leading and trailing blanks are kept as they are. A field
// that a spreadsheet would take for a formula (a sheet title from an untrusted
// workbook, say) gets a leading apostrophe, so opening the list runs nothing.
std::string csv_field(std::string text) {
    // The apostrophe goes in before the quoting, so it ends up inside the quotes: =A1,"x" becomes
    // "'=A1,""x""". A plain negative number such as -5 gets one too.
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
        case FailureKind::Skipped: return "已跳过";
    }
    // Reached only by a value outside the enum. The switch has no default, so compilers that check
    // for it can warn when a new kind is not handled.
    return "";
}

const char* failure_explanation(const FailureRow& row) {
    for (const Explanation& e : EXPLANATIONS)
        if (fits(e, row)) return e.text;
    return DOWNLOAD_FAILED;
}

// Groups by the text, not by cause or status, so entries that share a sentence are counted
// together. Rows with 404, a timeout, 410, a timeout and 403 give 2, 2 and 1, with the 404/410
// group first because it came first.
std::vector<FailureGroup> group_failures(const std::vector<FailureRow>& rows) {
    std::vector<FailureGroup> groups;
    for (const FailureRow& row : rows) {
        if (row.kind == FailureKind::Skipped) continue;
        const std::string text = failure_explanation(row);
        auto found = std::find_if(groups.begin(), groups.end(), [&](const FailureGroup& g) { return g.explanation == text; });
        if (found == groups.end())
            groups.push_back({text, 1});
        else
            ++found->count;
    }
    // Has to be a stable sort: the groups stand in order of first appearance here, and that order
    // decides between equal counts.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const FailureGroup& a, const FailureGroup& b) { return a.count > b.count; });
    return groups;
}

// Gives no lines at all when there are no rows or only skipped ones.
std::vector<std::string> failure_group_lines(const std::vector<FailureRow>& rows) {
    std::vector<std::string> lines;
    for (const FailureGroup& group : group_failures(rows))
        lines.push_back(group.explanation + ": " + std::to_string(group.count) + " 张");
    return lines;
}

// Together with the counts of group_failures this adds up to the number of rows, since each row
// falls on one side or the other.
int skipped_count(const std::vector<FailureRow>& rows) {
    return static_cast<int>(
        std::count_if(rows.begin(), rows.end(), [](const FailureRow& row) { return row.kind == FailureKind::Skipped; }));
}

std::string failure_list_csv(const std::vector<FailureRow>& rows) {
    // The \xBF escape ends where it should only because the next character is no hexadecimal
    // digit; a header starting with a letter from A to F would be drawn into it.
    std::string out = "\xEF\xBB\xBF工作表,单元格,图片地址,类别,原因,说明\r\n";
    for (const FailureRow& row : rows) {
        // The kind's text is the one field written without csv_field: it comes from the fixed
        // words above, which hold no comma, quote or line break.
        out += csv_field(row.sheet) + "," + csv_field(row.cell) + "," + csv_field(row.address) + "," +
               failure_kind_text(row.kind) + "," + csv_field(row.reason) + "," + csv_field(failure_explanation(row)) +
               "\r\n";
    }
    return out;
}

// An existing file at `path` is not touched until the whole new text has been written and closed
// without error; a failure before that returns early and leaves it as it was.
Status write_replacing(const std::string& path, const std::string& text, const std::string& what) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(platform::to_path(temporary), std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closed before the test so that errors from the final flush are seen, and before the
        // replacement because Windows may refuse to move a file that is still open.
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
