// Pictures by product code through norvelle-cli: a folder of pictures and an
// address pattern, the target column, the failure list's 未找到图片 rows, the
// run's settings and --retry looking again only for the rows that failed.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "processing/walk_fixtures.h"
#include "support/http_server.h"
#include "support/cli_support.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using norvelle::test::ProcessResult;
using norvelle::test::TempDir;
using norvelle::test::cli;
using norvelle::test::set_language;
using norvelle::test::unwrapped;

// Both parts pass through u8path, so Chinese names such as 春季 are read as UTF-8 whatever the
// platform's narrow path encoding is. Returning u8string() as std::string relies on C++17; from
// C++20 on it yields std::u8string.
std::string join(const std::string& folder, const std::string& name) {
    return (fs::u8path(folder) / fs::u8path(name)).u8string();
}

std::string text_of(const std::string& path) {
    const auto bytes = norvelle::test::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// Uses EXPECT rather than ASSERT because a fatal assertion cannot be used in a function that
// returns a value. With no run folder it therefore has to hand back an empty string instead of
// indexing runs[0].
std::string only_run(const std::string& out) {
    const std::vector<std::string> runs = norvelle::test::folder_entries(out);
    EXPECT_EQ(runs.size(), 1u);
    return runs.empty() ? std::string() : join(out, runs[0]);
}

// The newest file of the run folder whose name begins with `prefix`.
std::string newest(const std::string& run_dir, const std::string& prefix) {
    // Each match overwrites the one before, so the last match in folder_entries order wins. That
    // is the newest file only as long as the entries come sorted by name and the part after the
    // prefix sorts by time.
    std::string found;
    for (const std::string& name : norvelle::test::folder_entries(run_dir))
        if (name.rfind(prefix, 0) == 0) found = name;
    // An empty result means that no file has the prefix; ATargetCellWithAValueKeepsIt uses this to
    // show that a run wrote no failure list.
    return found.empty() ? std::string() : join(run_dir, found);
}

std::string list_of(const std::string& run_dir) { return text_of(newest(run_dir, "失败清单_")); }

// Where the floating pictures of the first sheet are: "E2" -> its alternative text.
std::map<std::string, std::string> pictures_at(const QJsonObject& sheet) {
    // Keyed by cell, so two pictures anchored at one cell collapse into one entry, and size()
    // counts cells rather than pictures.
    std::map<std::string, std::string> at;
    for (const auto& image : sheet["images"].toArray()) {
        const QJsonObject o = image.toObject();
        // Anchors are zero-based: from_col 4 and from_row 1 give 'E' and 2, hence "E2". The single
        // letter limits this to columns A to Z.
        const std::string cell = std::string(1, static_cast<char>('A' + o["from_col"].toInt())) +
                                 std::to_string(o["from_row"].toInt() + 1);
        at[cell] = o["descr"].toString().toStdString();
    }
    return at;
}

std::string picture_bytes() {
    const auto png = norvelle::test::read_file(norvelle::test::corpus_path("images/png/hopper.png"));
    return std::string(png.begin(), png.end());
}

// Each data row stands for one outcome: a plain code, a code whose picture comes later, no code at
// all, a code whose file is not a picture, a full-width lower-case code, and a code holding a
// path. C has a header but no values, which makes D the first empty column. Changing a row shifts
// the counts and cell names expected below.
constexpr const char* CATALOGUE =
    R"({"sheets": [{"title": "商品", "cells": {"A1": "货号", "B1": "名称", "C1": "价格",
        "A2": "K1", "B2": "甲", "A3": "K2", "B3": "乙", "B4": "无货号", "A5": "K3", "B5": "丙",
        "A6": "ｋ１", "B6": "丁", "A7": "../K1", "B7": "戊"}}]})";

TEST(CodeCli, AFolderOfPicturesFillsANewColumnAndRetryLooksAgainForTheRest) {
    NORVELLE_REQUIRE_CORPUS();
    TempDir dir;
    const std::string in = dir.file("商品表.xlsx");
    norvelle::test::make_workbook(CATALOGUE, in);
    const std::string pictures = dir.file("照片 文件夹");
    fs::create_directories(fs::u8path(join(pictures, "春季")));
    // One file has to serve both K1 in row 2 and the full-width ｋ１ in row 6. The match must
    // therefore look into subfolders, ignore case and character width, and accept the -2 after the
    // code.
    norvelle::test::write_file(join(pictures, "春季/k1-2.png"), picture_bytes());
    // The name matches K3 but the content is HTML, so row 5 fails on what the file holds and not
    // on a missing name.
    norvelle::test::write_file(join(pictures, "K3.jpg"), "<html>no picture</html>");
    const std::string out = dir.file("out");

    const ProcessResult r = cli({in, out, "--code-column", "货号", "--image-folder", pictures, "--jobs", "2"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // Six data rows: 2 and 6 get a picture, while 3, 4, 5 and 7 do not. All four failures count as
    // not found, including K3, whose file exists but is no picture.
    EXPECT_NE(r.out.find("\n- 成功处理图片: 2 张\n- 处理失败: 4 张\n- 其中未找到图片: 4 行\n"), std::string::npos) << r.out;
    const std::string run_dir = only_run(out);

    const QJsonObject sheet = norvelle::test::inspect_workbooks({newest(run_dir, "商品表_处理完成_")})[0]
                                  .toObject()["sheets"].toArray()[0].toObject();
    const QJsonObject cells = sheet["cells"].toObject();
    // The codes stay; the pictures go into D, the first empty column, under 图片.
    EXPECT_EQ(cells["D1"].toObject()["value"].toString(), "图片");
    EXPECT_EQ(cells["A2"].toObject()["value"].toString(), "K1");
    EXPECT_EQ(cells["A6"].toObject()["value"].toString(), "ｋ１");
    // Comparing the whole map also proves that no other cell received a picture. The alternative
    // text is the file's path relative to the picture folder, with its subfolder.
    EXPECT_EQ(pictures_at(sheet), (std::map<std::string, std::string>{{"D2", "春季/k1-2.png"}, {"D6", "春季/k1-2.png"}}));
    EXPECT_EQ(sheet["row_heights"].toObject()["2"].toObject()["height"].toDouble(), 75.0);

    // One row per row without a picture, with its code in the reason.
    const std::string list = text_of(newest(run_dir, "失败清单_"));
    // The third field is the picture's source. It stays empty where no file was found, and holds
    // K3.jpg for row 5, where a file was found and rejected.
    EXPECT_NE(list.find("商品,D3,,未找到图片,图片文件夹中没有货号 K2 的图片,没有找到这一行的图片，请检查货号和图片文件夹\r\n"), std::string::npos) << list;
    // D4 is the cell the picture was meant for; A4 in the reason is the empty code cell the user
    // has to fill.
    EXPECT_NE(list.find("商品,D4,,未找到图片,该行没有货号（A4 为空）,没有找到这一行的图片，请检查货号和图片文件夹\r\n"), std::string::npos) << list;
    EXPECT_NE(list.find("商品,D5,K3.jpg,未找到图片,文件内容不是图片: "), std::string::npos) << list;
    // A code with a path separator is refused as a whole. It is not reduced to its last part,
    // which would have matched K1's picture.
    EXPECT_NE(list.find("商品,D7,,未找到图片,货号含有路径分隔符: ../K1,没有找到这一行的图片，请检查货号和图片文件夹\r\n"), std::string::npos) << list;
    const std::string settings = text_of(join(run_dir, "运行设置.txt"));
    // Settings are stored one to a line, as name, tab and value; the trailing newline in each
    // expected string makes sure that the value ends there.
    for (const std::string& line : std::vector<std::string>{"image_source\tfolder\n", "code_column\t货号\n",
                                                             "image_folder\t" + pictures + "\n"})
        EXPECT_NE(settings.find(line), std::string::npos) << settings;
    // The column was not named on the command line, so the settings do not record the one that was
    // picked. The address pattern test below checks the opposite case.
    EXPECT_EQ(settings.find("target_column"), std::string::npos);

    // The missing picture arrives; the second pass copies only that one.
    norvelle::test::write_file(join(pictures, "K2 (1).png"), picture_bytes());
    // Only the run folder is given: the source, the code column and the picture folder have to
    // come from what the first run left there.
    const ProcessResult again = cli({"--retry", run_dir, "--verbose"});
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    // The totals cover the whole workbook, not just the second pass: D3 moves from one side to the
    // other, so 2 + 1 = 3 succeed and 4 - 1 = 3 still fail.
    EXPECT_NE(again.out.find("- 成功处理图片: 3 张\n- 处理失败: 3 张\n"), std::string::npos) << again.out;
    // Counts the copy messages in the output. D2 and D6 already have their pictures, and rows 4
    // and 7 have no file to copy, which leaves rows 3 and 5.
    std::size_t copies = 0;
    for (std::size_t at = again.out.find("复制本地图片: "); at != std::string::npos; at = again.out.find("复制本地图片: ", at + 1))
        ++copies;
    EXPECT_EQ(copies, 2u) << again.out;  // K2's new file, and K3's file looked at again
    const QJsonObject retried = norvelle::test::inspect_workbooks({newest(run_dir, "商品表_处理完成_")})[0]
                                    .toObject()["sheets"].toArray()[0].toObject();
    EXPECT_EQ(pictures_at(retried).count("D3"), 1u);
    EXPECT_EQ(pictures_at(retried).at("D3"), "K2 (1).png");
    // The header is written once, in the same column.
    EXPECT_EQ(retried["cells"].toObject()["D1"].toObject()["value"].toString(), "图片");
    // The first run's own header now occupies D1. A retry that searched for an empty column afresh
    // would take E and put a second header there.
    EXPECT_FALSE(retried["cells"].toObject().contains("E1"));
}

TEST(CodeCli, AnAddressPatternTakesEachRowsCodeEncoded) {
    NORVELLE_REQUIRE_CORPUS();
    norvelle::test::HttpServer server;
    const std::string png = picture_bytes();
    // %E7%94%B2 is 甲 from B2 in UTF-8. Only rows 2 and 6 get a route, so the other rows with a
    // code end as failed downloads.
    server.route("/sku/K1/%E7%94%B2.png", norvelle::test::Reply::ok("image/png", png));
    // %EF%BD%8B%EF%BC%91 is the full-width ｋ１ as typed in A6. An address takes the code unchanged,
    // unlike the folder search, which treats it as equal to K1.
    server.route("/sku/%EF%BD%8B%EF%BC%91/%E4%B8%81.png", norvelle::test::Reply::ok("image/png", png));
    TempDir dir;
    const std::string in = dir.file("商品表.xlsx");
    norvelle::test::make_workbook(CATALOGUE, in);
    const std::string out = dir.file("out");
    // Mixes both ways to name a column, by header and by letter, and uses the code twice because
    // the path and the query encode differently.
    const std::string pattern = server.url("/sku/{货号}/{B}.png?c={货号}");
    // The code column is given by letter and with an equals sign here, where the first test uses
    // the header and a separate argument.
    const ProcessResult r = cli({in, out, "--code-column=A", "--url-template", pattern, "--target-column", "价格",
                                 "--jobs", "1"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // A set, because only which paths were asked for matters, not how often or in what order.
    std::set<std::string> asked;
    for (const auto& request : server.requests()) asked.insert(request.path);
    // "../K1" is a path segment's value: its slash and dots are encoded, never a way up.
    EXPECT_TRUE(asked.count("/sku/..%2FK1/%E6%88%8A.png")) << r.err;
    // In the query the slash and dots of ../K1 stay as they are, since they have no path meaning
    // there; in the path the same slash becomes %2F.
    EXPECT_NE(list_of(only_run(out)).find("/sku/..%2FK1/%E6%88%8A.png?c=../K1,下载失败,"), std::string::npos);
    const std::string run_dir = only_run(out);
    const QJsonObject sheet = norvelle::test::inspect_workbooks({newest(run_dir, "商品表_处理完成_")})[0]
                                  .toObject()["sheets"].toArray()[0].toObject();
    // Into the 价格 column, which had no prices: C keeps its header.
    EXPECT_EQ(pictures_at(sheet), (std::map<std::string, std::string>{
                                   {"C2", server.url("/sku/K1/%E7%94%B2.png?c=K1")},
                                   {"C6", server.url("/sku/%EF%BD%8B%EF%BC%91/%E4%B8%81.png?c=%EF%BD%8B%EF%BC%91")}}));
    EXPECT_EQ(sheet["cells"].toObject()["C1"].toObject()["value"].toString(), "价格");
    const std::string list = text_of(newest(run_dir, "失败清单_"));
    // A row with a code always yields an address, so K2 is listed as a failed download with that
    // address. Row 4 has no code, hence no address to try, and is listed as not found.
    EXPECT_NE(list.find("商品,C3," + server.url("/sku/K2/%E4%B9%99.png?c=K2") + ",下载失败,"), std::string::npos) << list;
    EXPECT_NE(list.find("商品,C4,,未找到图片,该行没有货号"), std::string::npos) << list;
    const std::string settings = text_of(join(run_dir, "运行设置.txt"));
    // The pattern is stored with its placeholders unfilled, so that it can be applied to the rows
    // again.
    EXPECT_NE(settings.find("url_template\t" + pattern + "\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("target_column\t价格\n"), std::string::npos) << settings;
}

TEST(CodeCli, ATargetCellWithAValueKeepsIt) {
    NORVELLE_REQUIRE_CORPUS();
    TempDir dir;
    const std::string in = dir.file("t.xlsx");
    // Both rows have the code K1, so one picture file serves both. They differ only in the target
    // cell: B2 holds text and B3 is empty.
    norvelle::test::make_workbook(
        R"({"sheets": [{"title": "S", "cells": {"A1": "货号", "B1": "图片", "A2": "K1", "B2": "旧的说明", "A3": "K1"}}]})", in);
    const std::string pictures = dir.file("p");
    fs::create_directories(fs::u8path(pictures));
    norvelle::test::write_file(join(pictures, "K1.png"), picture_bytes());
    for (const char* placement : {"floating", "wps-cell"}) {
        SCOPED_TRACE(placement);
        // Each placement writes to its own folder, because only_run expects to find exactly one
        // run.
        const std::string out = dir.file(std::string("out-") + placement);
        const ProcessResult r = cli({in, out, "--code-column", "货号", "--image-folder", pictures, "--target-column",
                                     "图片", "--placement", placement});
        // The run succeeds under both placements: a single refused cell does not change the exit
        // code.
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const std::string run_dir = only_run(out);
        const QJsonObject sheet = norvelle::test::inspect_workbooks({newest(run_dir, "t_处理完成_")})[0]
                                      .toObject()["sheets"].toArray()[0].toObject();
        const QJsonObject cells = sheet["cells"].toObject();
        if (std::string(placement) == "floating") {
            // Drawn over the text, which stays.
            EXPECT_EQ(cells["B2"].toObject()["value"].toString(), "旧的说明");
            // B2 and B3 both carry a floating picture, the former on top of its text.
            EXPECT_EQ(pictures_at(sheet).size(), 2u);
            EXPECT_TRUE(newest(run_dir, "失败清单_").empty());
        } else {
            // Refused for that cell alone, with a note in the list.
            EXPECT_EQ(cells["B2"].toObject()["value"].toString(), "旧的说明");
            // This placement stores the picture as a DISPIMG formula, which is the cell's content
            // and would have replaced the text in B2. The empty B3 takes it.
            EXPECT_NE(cells["B3"].toObject()["value"].toString().toStdString().find("DISPIMG"), std::string::npos);
            const std::string list = text_of(newest(run_dir, "失败清单_"));
            EXPECT_NE(list.find("S,B2,K1.png,单元格出错,目标单元格 B2 已有内容"), std::string::npos) << list;
        }
    }
}

TEST(CodeCli, BadSourcesAndColumnsAreUsageErrorsThatLeaveNoRunFolder) {
    // The English phrases and the usage line expected below depend on the language. Messages about
    // the workbook, the folder and the pattern are expected in Chinese even here.
    set_language("C.UTF-8");
    TempDir dir;
    const std::string in = dir.file("in.xlsx");
    norvelle::test::make_workbook(CATALOGUE, in);
    const std::string pictures = dir.file("p");
    // The folder exists but is empty, so the cases that pass it fail on their columns or options
    // and not on a missing folder.
    fs::create_directories(fs::u8path(pictures));
    const std::string out = dir.file("out");
    // `args` follows the input and output paths, and `says` is a part of the expected message. The
    // lone --code-column has to be the last argument, or the next one would be taken as its value.
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } const cases[] = {
        {{"--code-column", "货号"}, "need --image-folder or --url-template"},
        {{"--target-column", "D"}, "need --image-folder or --url-template"},
        {{"--image-folder", pictures}, "need --code-column"},
        {{"--code-column", "货号", "--image-folder", pictures, "--url-template", "https://h/{货号}"}, "cannot be used together"},
        {{"--code-column", "货号", "--url-template", "https://h/a.jpg"}, "没有占位符"},
        {{"--code-column", "货号", "--url-template", "https://{货号}/a.jpg"}, "主机名"},
        {{"--code-column", "货号", "--url-template", "img/{货号}.jpg"}, "http://"},
        {{"--code-column", "货号", "--image-folder", dir.file("nothing")}, "图片文件夹不存在"},
        {{"--code-column", "SKU", "--image-folder", pictures}, "工作表 [商品] 的表头: 货号, 名称, 价格"},
        {{"--code-column", "货号", "--image-folder", pictures, "--target-column", "主图"}, "找不到图片列 主图"},
        {{"--code-column", "货号", "--url-template", "https://h/{尺码}.jpg"}, "找不到链接模板中的列 {尺码}"},
        {{"--code-column", "货号", "--image-folder", pictures, "--target-column", "货号"}, "不能与货号列相同"},
        {{"--code-column"}, "--code-column needs a value: COL"},
        {{"--retry", out, "--code-column", "货号"}, "--code-column cannot be given with --retry"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{in, out};
        // A retry takes a run folder in place of an input and output pair, so its case supplies
        // the complete command line.
        if (c.args[0] == "--retry") args.clear();
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        const ProcessResult r = cli(args);
        EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
        // Long messages are wrapped over several lines; without unwrapped() a phrase split by a
        // line break would not be found.
        EXPECT_NE(unwrapped(r.err).find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Usage: norvelle-cli"), std::string::npos) << r.err;
        // All cases share `out`, so a folder left by one case would also fail the cases after it;
        // the first failing case is the one to look at.
        EXPECT_TRUE(norvelle::test::folder_entries(out).empty()) << shown;
    }
}

TEST(CodeCli, HelpExplainsTheCodeOptionsInBothLanguages) {
    struct Case {
        const char* lang;
        std::vector<const char*> parts;
    } const cases[] = {
        {"zh_CN.UTF-8", {"按货号插入图片", "“未找到图片”", "A1001-2.jpg", "A1001（2）.jpg", "百分号编码", "“图片”",
                         "“运行设置.txt”", "--image-folder", "D:\\商品图", "\"https://img.example.com/sku/{货号}.jpg\""}},
        {"C.UTF-8", {"pictures", "未找到图片", "A1001-2.jpg", "percent-encoded", "full-width", "Example:",
                     "\"https://img.example.com/sku/{货号}.jpg\"", "D:\\photos"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang);
        set_language(c.lang);
        const ProcessResult r = cli({"--help"});
        EXPECT_EQ(r.exit_code, 0);
        // Option names are the same in both languages and are searched in the raw output, so none
        // may be broken across lines. The explanations in c.parts may wrap and are searched in the
        // flattened text.
        for (const char* part : {"--code-column COL", "--image-folder DIR", "--url-template TEXT", "--target-column COL",
                                 "[--code-column COL]"})
            EXPECT_NE(r.out.find(part), std::string::npos) << part;
        const std::string flat = unwrapped(r.out);
        for (const char* part : c.parts) EXPECT_NE(flat.find(part), std::string::npos) << part << "\n" << r.out;
    }
    set_language("C.UTF-8");
}

}  // namespace
