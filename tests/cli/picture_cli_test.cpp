// norvelle-cli export and convert as a batch user runs them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "common/text.h"
#include "support/cli_support.h"
#include "support/test_support.h"

namespace {

using norvelle::test::ProcessResult;
using norvelle::test::TempDir;
using norvelle::test::cli;
using norvelle::test::reference_workbook;
using norvelle::test::set_language;
using norvelle::test::unwrapped;

// The line that gives a failed run's reason.
std::string failure_line(const std::string& text) {
    // Returns the text from the prefix up to the end of its line, or an empty string without the
    // prefix. If no newline follows, find gives npos and substr stops at the end of the text.
    const std::size_t start = text.find("处理失败: ");
    if (start == std::string::npos) return {};
    return text.substr(start, text.find('\n', start) - start);
}

TEST(PictureCli, UsageErrorsSayWhatTheWorkbookHasAndWriteNothing) {
    NORVELLE_REQUIRE_REFERENCES();
    TempDir dir;
    // Besides its two sheets, this workbook matters for having no headers in row 1, which is why
    // the name column case expects "(none)" as the list.
    const std::string book = reference_workbook("embed_image04.xlsx");  // Sheet1 and Sheet2
    const std::string out = dir.file("out");
    struct Case {
        const char* lang;
        std::vector<std::string> args;
        const char* says;
    };
    // Every case must fail before any output is made. The unknown sheet is tried in both
    // languages, with --sheet as two arguments and with an equals sign, and for both jobs. Options
    // that belong to one job must be refused by the other instead of being ignored.
    const std::vector<Case> cases{
        {"en_US.UTF-8", {"export", book, out, "--sheet", "Nope"}, "the workbook has no sheet Nope; its sheets: Sheet1, Sheet2"},
        {"zh_CN.UTF-8", {"export", book, out, "--sheet=Nope"}, "工作簿中没有工作表 Nope；已有的工作表: Sheet1, Sheet2"},
        {"en_US.UTF-8", {"convert", book, out, "--placement", "floating", "--sheet", "X"}, "its sheets: Sheet1, Sheet2"},
        {"en_US.UTF-8", {"export", book, out, "--name-column", "货号"},
         "the name column 货号 is neither a column letter nor a header of row 1; the headers of row 1: (none)"},
        {"en_US.UTF-8", {"convert", book, out}, "convert needs --placement"},
        {"en_US.UTF-8", {"convert", book, out, "--placement", "cell"}, "--placement must be floating, excel-cell, wps-cell or floating-sized"},
        {"en_US.UTF-8", {"export", book, out, "--placement", "floating"}, "--placement does not apply to export"},
        {"en_US.UTF-8", {"convert", book, out, "--placement", "floating", "--name-column", "A"},
         "--name-column does not apply to convert"},
        {"en_US.UTF-8", {"export", book}, "missing arguments"},
        {"en_US.UTF-8", {"export", book, out, "--height", "50"}, "--height does not apply to export"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        set_language(c.lang);
        const ProcessResult r = cli(c.args);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_NE(unwrapped(r.err).find(c.says), std::string::npos) << r.err;
        // `out` itself must not appear, not even as an empty folder. As the cases share it, one
        // that creates it also fails those that follow.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(out)));
    }
}

// Takes the plain command without a job name as the reference: export and convert must give the
// same failure line for the same bad input. These failures exit with 1, while the usage errors
// above exit with 2.
TEST(PictureCli, AnUnreadableWorkbookFailsWithTheMainJobsReason) {
    set_language("zh_CN.UTF-8");
    TempDir dir;
    // Three ways to be unreadable: a file of zero bytes, plain text under an .xlsx name, and a
    // path with no file, which is why missing.xlsx is not written.
    norvelle::test::write_file(dir.file("empty.xlsx"), std::string());
    norvelle::test::write_file(dir.file("table.xlsx"), std::string("a,b\n1,2\n"));
    for (const std::string& name : {"empty.xlsx", "table.xlsx", "missing.xlsx"}) {
        SCOPED_TRACE(name);
        // The reference run gets a folder of its own, so that the check on `out` sees only what
        // export and convert did.
        const ProcessResult main_job = cli({dir.file(name), dir.file("main")});
        ASSERT_EQ(main_job.exit_code, 1);
        // The vector type is spelled out because the loop could not deduce an element type from
        // nested bare braces.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"export", dir.file(name), dir.file("out")},
              std::vector<std::string>{"convert", dir.file(name), dir.file("out"), "--placement", "wps-cell"}}) {
            const ProcessResult r = cli(args);
            EXPECT_EQ(r.exit_code, 1) << r.err;
            // Checked first because two outputs that both lack the line would give equal empty
            // strings and pass the comparison below.
            EXPECT_FALSE(failure_line(r.err).empty()) << r.err;
            EXPECT_EQ(failure_line(r.err), failure_line(main_job.err));
        }
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(dir.file("out"))));
    }
}

TEST(PictureCli, ExportAndConvertEndWithTheirSummaries) {
    NORVELLE_REQUIRE_REFERENCES();
    set_language("zh_CN.UTF-8");
    TempDir dir;
    // Limited to one sheet, which gives 3 pictures; the conversion below names no sheet and counts
    // 9 from the same workbook.
    const ProcessResult exported = cli({"export", reference_workbook("embed_image13.xlsx"), dir.file("out"), "--sheet", "Sheet2"});
    ASSERT_EQ(exported.exit_code, 0) << exported.err;
    EXPECT_NE(exported.out.find("- 导出图片: 3 张"), std::string::npos) << exported.out;
    // Writes to the same output folder as the export, to show that each job makes a folder of its
    // own beside the other.
    const ProcessResult converted =
        cli({"convert", reference_workbook("embed_image13.xlsx"), dir.file("out"), "--placement=wps-cell"});
    ASSERT_EQ(converted.exit_code, 0) << converted.err;
    EXPECT_NE(converted.out.find("- 转换图片: 9 张"), std::string::npos) << converted.out;
    std::vector<std::string> folders;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::u8path(dir.file("out"))))
        folders.push_back(e.path().filename().u8string());
    // Directory iteration has no fixed order. Sorted by UTF-8 bytes, 导 (E5...) comes before 转
    // (E8...), so the export is folders[0] and the conversion folders[1].
    std::sort(folders.begin(), folders.end());
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0].rfind("embed_image13_导出图片_", 0), 0u);
    EXPECT_EQ(folders[1].rfind("embed_image13_转换_", 0), 0u);
    // The converted workbook has the same name as its folder, with .xlsx added.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::u8path(dir.file("out")) / std::filesystem::u8path(folders[1]) /
                                        std::filesystem::u8path(folders[1] + ".xlsx")));
}

TEST(PictureCli, HelpExplainsBothJobsWithAnExampleInBothLanguages) {
    for (const char* lang : {"zh_CN.UTF-8", "en_US.UTF-8"}) {
        SCOPED_TRACE(lang);
        set_language(lang);
        const ProcessResult r = cli({"--help"});
        ASSERT_EQ(r.exit_code, 0);
        // The usage lines, both examples and the list's file name are the same in either language,
        // so one set of parts serves both. The examples are matched with indent and newline, so
        // each must stand unbroken on a line of its own.
        for (const char* part : {"norvelle-cli export INPUT.xlsx OUTPUT_DIR [--name-column COL]",
                                 "norvelle-cli convert INPUT.xlsx OUTPUT_DIR --placement P",
                                 "  norvelle-cli export 商品.xlsx 导出 --name-column 货号\n",
                                 "  norvelle-cli convert 商品.xlsx 转换 --placement wps-cell\n", "图片清单.csv", "--sheet TITLE"})
            EXPECT_NE(r.out.find(part), std::string::npos) << part;
        // Measures each line that ends in a newline. display_width counts terminal columns rather
        // than bytes: a Chinese character takes three bytes in UTF-8 but two columns, so size()
        // would reject lines that fit.
        std::size_t start = 0, end;
        while ((end = r.out.find('\n', start)) != std::string::npos) {
            EXPECT_LE(norvelle::text::display_width(r.out.substr(start, end - start)), norvelle::cli::TEXT_COLUMNS);
            // Steps past the newline; otherwise find would return the same position again and the
            // loop would not end.
            start = end + 1;
        }
    }
}

}  // namespace
