// What a run folder keeps besides the workbook: the failure list, the
// download journal and the run's settings, each read back by independent code.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/platform.h"
#include "processing/failure_list.h"
#include "processing/run_folder.h"
#include "processing/run_journal.h"
#include "support/test_support.h"
#include "support/xlsx_check.h"

using namespace norvelle;
using namespace norvelle::processing;
using norvelle::test::TempDir;

namespace {

// Returns the file's bytes unchanged, so comparisons see the byte order mark and the exact line
// endings.
std::string text_of(const std::string& path) {
    const auto bytes = norvelle::test::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// Each row carries something that could break a CSV file: commas and quotes, a line break inside a
// field, leading and trailing spaces, or text starting with = or -. Only the first row sets a
// cause and an HTTP status; the rest leave both at their defaults. The expected table below
// follows this order.
const std::vector<FailureRow> awkward_rows = {
    {"Sheet1", "B3", "https://img.example.com/a.png", FailureKind::Download,
     "下载图片时出错: The requested URL returned error: 404", fetch::FailureCause::HttpStatus, 404},
    {"销售, \"一季度\"", "AA10", "https://x.test/b.jpg?a=1,2", FailureKind::Image, "图片处理出错: 第一行\n第二行"},
    {" 空格 ", "C1", "http://x.test/c", FailureKind::Cell, "处理图片时出错 \"引号\" "},
    {"=HYPERLINK(\"http://evil.test\")", "D2", "http://x.test/d", FailureKind::Download, "-1"},
    {"Sheet1", "E5", "http://x.test/e http://x.test/f", FailureKind::Skipped, "检测到单元格含有多个图片链接，跳过处理"},
};

}  // namespace

TEST(FailureList, ReadBackByPythonAndLibreOffice) {
    TempDir dir;
    const std::string path = dir.file(failure_list_file_name("20261218_201500"));
    EXPECT_EQ(std::filesystem::u8path(path).filename().u8string(), "失败清单_20261218_201500.csv");
    ASSERT_TRUE(norvelle::test::succeeded(write_failure_list(path, awkward_rows)));
    // Once the write has succeeded, no temporary sibling may be left beside the list.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(path + ".tmp")));

    const std::string bytes = text_of(path);
    // rfind with position 0 can match only at the start, so this is a prefix test. The three
    // leading bytes are the UTF-8 byte order mark, by which spreadsheet programs recognise the
    // encoding.
    ASSERT_EQ(bytes.rfind("\xEF\xBB\xBF工作表,单元格,图片地址,类别,原因,说明\r\n", 0), 0u);
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");

    // The category column is worded from the kind, and the last column from the cause where there
    // is one. So the 404 row says the picture is missing or its link has expired, while the other
    // download failure, which has no cause, gets the general advice to retry. The leading
    // apostrophe goes on the two fields that start with = or -.
    const std::vector<std::vector<std::string>> expected = {
        {"工作表", "单元格", "图片地址", "类别", "原因", "说明"},
        {"Sheet1", "B3", "https://img.example.com/a.png", "下载失败",
         "下载图片时出错: The requested URL returned error: 404", "图片不存在或链接已失效"},
        {"销售, \"一季度\"", "AA10", "https://x.test/b.jpg?a=1,2", "图片处理失败", "图片处理出错: 第一行\n第二行",
         "图片已下载但无法解码，文件损坏或格式不受支持"},
        {" 空格 ", "C1", "http://x.test/c", "单元格出错", "处理图片时出错 \"引号\" ",
         "处理该单元格时出错，稍后用 重试失败项 再试"},
        // Read as text, never as a formula.
        {"'=HYPERLINK(\"http://evil.test\")", "D2", "http://x.test/d", "下载失败", "'-1",
         "下载失败，稍后用 重试失败项 再试"},
        {"Sheet1", "E5", "http://x.test/e http://x.test/f", "已跳过", "检测到单元格含有多个图片链接，跳过处理",
         "单元格中有多个链接，每个单元格只能放一个链接"},
    };
    const auto rows = norvelle::test::python_csv_rows(path);
    ASSERT_TRUE(norvelle::test::succeeded(rows));
    EXPECT_EQ(*rows, expected);

    // LibreOffice, told only "UTF-8, comma, double quote", sees the same table.
    const auto cells = norvelle::test::libreoffice_read_csv(path);
    ASSERT_TRUE(norvelle::test::succeeded(cells));
    const char* columns = "ABCDEF";
    // The header takes sheet row 1, so r = 1 with c = 2 gives C2, the address of the first
    // failure.
    for (std::size_t r = 0; r < expected.size(); ++r) {
        for (std::size_t c = 0; c < 6; ++c) {
            const QString ref = QString(QChar(columns[c])) + QString::number(r + 1);
            EXPECT_EQ(cells->value(ref).toString().toStdString(), expected[r][c]) << ref.toStdString();
        }
    }
}

TEST(FailureList, EmptyListIsTheHeaderAlone) {
    EXPECT_EQ(failure_list_csv({}), "\xEF\xBB\xBF工作表,单元格,图片地址,类别,原因,说明\r\n");
}

TEST(RunJournal, LinesSurviveAnyTextAndATornLastLineIsSkipped) {
    TempDir dir;
    test::write_file(dir.file("a.png"), std::string("\x89PNG fake image bytes"));
    // The content is one byte for \x89 plus 20 characters, hence size 21. A SHA-256 is 32 bytes,
    // written as 64 hex digits.
    const Expected<FileDigest> digest = digest_file(dir.file("a.png"));
    ASSERT_TRUE(test::succeeded(digest));
    EXPECT_EQ(digest->size, 21u);
    EXPECT_EQ(digest->sha256.size(), 64u);

    // The second entry holds a real tab, a real line break and a backslash followed by the letter
    // n. Tabs separate fields and line breaks end entries, so all three must be escaped, and in a
    // way that keeps the last two apart when read back.
    const std::vector<JournalEntry> entries = {
        {"Sheet1", "B3", "https://x.test/a.png", "a.png", digest->size, digest->sha256},
        {"Tab\there\\n", "C4", "https://x.test/b\n.png", "sub/b.png", 7, std::string(64, 'f')},
    };
    {
        // The inner scope destroys the journal before the test appends to the same file by hand.
        // Constructing it creates no file; the first append does.
        RunJournal journal(dir.str());
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(dir.file(JOURNAL_FILE_NAME))));
        for (const auto& e : entries) ASSERT_TRUE(test::succeeded(journal.append(e)));
    }
    // A process killed in the middle of a line, and a line that is no entry.
    {
        // Binary mode keeps the bytes as written. The second piece has all six fields, but its
        // hash stops after two digits and no line break follows, so counting fields alone would
        // not expose it.
        std::ofstream out(std::filesystem::u8path(dir.file(JOURNAL_FILE_NAME)), std::ios::binary | std::ios::app);
        out << "garbage without fields\n" << "Sheet1\tD5\thttps://x.test/d.png\t原图/d.png\t12\tab";
    }
    auto same = [](const JournalEntry& a, const JournalEntry& b) {
        return a.sheet == b.sheet && a.cell == b.cell && a.address == b.address && a.file == b.file &&
               a.size == b.size && a.sha256 == b.sha256;
    };
    std::vector<JournalEntry> read = read_journal(dir.str());
    ASSERT_EQ(read.size(), 2u);
    EXPECT_TRUE(same(read[0], entries[0]));
    EXPECT_TRUE(same(read[1], entries[1]));

    // A later pass appends after the torn line without running into it.
    {
        RunJournal journal(dir.str());
        ASSERT_TRUE(test::succeeded(journal.append(entries[0])));
    }
    read = read_journal(dir.str());
    // Had the new entry been joined to the torn text, both would be lost and the count would stay
    // at 2. The new entry repeats the first one, which also shows that reading keeps duplicates.
    ASSERT_EQ(read.size(), 3u);
    EXPECT_TRUE(same(read[2], entries[0]));
    // A folder that does not exist reads as an empty journal, not as a failure.
    EXPECT_TRUE(read_journal(dir.file("nowhere")).empty());
}

TEST(RunJournal, AFileMatchesItsLineOnlyWithItsSizeAndHash) {
    TempDir dir;
    test::write_file(dir.file("a.png"), std::string("0123456789"));
    std::filesystem::create_directories(std::filesystem::u8path(dir.file("原图")));
    test::write_file(platform::join_path(dir.file("原图"), "c.png"), std::string("0123456789"));
    // Both files hold the same ten bytes, so this one digest serves a.png and the copy in the
    // subfolder.
    const FileDigest digest = *digest_file(dir.file("a.png"));
    std::string other_hash = digest.sha256;
    // Changing one digit keeps the hash well formed and 64 digits long, so only the comparison
    // with the file's content can reject it.
    other_hash[0] = other_hash[0] == '0' ? '1' : '0';
    // Apart from the wrong size and wrong hash rows, the cases vary only the path. Both separators
    // must lead into the subfolder on either platform, although POSIX treats a backslash as an
    // ordinary name character. Paths that climb out, start at a root or name a drive are refused.
    struct Case {
        const char* name;
        JournalEntry entry;
        bool matches;
    } const cases[] = {
        {"intact", {"S", "A1", "u", "a.png", 10, digest.sha256}, true},
        {"wrong size", {"S", "A1", "u", "a.png", 11, digest.sha256}, false},
        {"wrong hash", {"S", "A1", "u", "a.png", 10, other_hash}, false},
        {"missing file", {"S", "A1", "u", "b.png", 10, digest.sha256}, false},
        {"outside the run folder", {"S", "A1", "u", "../a.png", 10, digest.sha256}, false},
        // A run folder written on Windows and resumed elsewhere, and the other way round.
        {"in a folder, Windows separator", {"S", "A1", "u", "原图\\c.png", 10, digest.sha256}, true},
        {"in a folder, POSIX separator", {"S", "A1", "u", "原图/c.png", 10, digest.sha256}, true},
        {"outside, Windows separator", {"S", "A1", "u", "..\\a.png", 10, digest.sha256}, false},
        {"rooted, Windows separator", {"S", "A1", "u", "\\a.png", 10, digest.sha256}, false},
        {"drive letter", {"S", "A1", "u", "C:a.png", 10, digest.sha256}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(entry_matches(dir.str(), c.entry), c.matches) << c.name;
}

TEST(RunSettings, RoundTripAndRefuseWhatIsIncomplete) {
    TempDir dir;
    // The tab in the input path matters because a tab also separates key from value in the
    // settings file.
    const RunSettings written{"/data/商品\t表.xlsx", "/data/输出", {200, 0, Placement::WpsCell, PictureSize::Display}};
    ASSERT_TRUE(test::succeeded(write_run_settings(dir.str(), written)));
    const Expected<RunSettings> read = read_run_settings(dir.str());
    ASSERT_TRUE(test::succeeded(read));
    EXPECT_EQ(read->input_file, written.input_file);
    EXPECT_EQ(read->output_file, written.output_file);
    EXPECT_EQ(read->settings.img_height, 200);
    EXPECT_EQ(read->settings.placement, Placement::WpsCell);
    EXPECT_EQ(read->settings.picture_size, PictureSize::Display);

    // The header and the input file are there, but the output and the image height are not, so the
    // read must fail.
    test::write_file(dir.file(SETTINGS_FILE_NAME), std::string("norvelle-settings\t1\ninput_file\tx.xlsx\n"));
    EXPECT_FALSE(read_run_settings(dir.str()));
    // Unlike a missing journal, missing settings are an error.
    EXPECT_FALSE(read_run_settings(dir.file("nowhere")));
}

TEST(RunSettings, TheFileNamesEachSettingByItsKeyAndRefusesWhatNamesNothing) {
    TempDir dir;
    // The 7 appears nowhere in the expected text, whereas the picture size, not given here, is
    // still written out as full.
    ASSERT_TRUE(test::succeeded(write_run_settings(dir.str(), {"in.xlsx", "out", {50, 7, Placement::ExcelCell}})));
    // The workers change no result, so a later pass takes its own.
    EXPECT_EQ(text_of(dir.file(SETTINGS_FILE_NAME)),
              "norvelle-settings\t1\ninput_file\tin.xlsx\noutput_file\tout\nimg_height\t50\nplacement\texcel-cell\n"
              "picture_size\tfull\n");

    const std::string head = "norvelle-settings\t1\ninput_file\tin.xlsx\noutput_file\tout\n";
    // Two kinds of refusal are told apart. An unknown word for placement or picture size is quoted
    // in the message, and case counts, so Display fails where display passes. A height that is
    // missing, zero or not a number makes the settings incomplete, and the message names the file.
    const struct {
        std::string rest;
        std::string error;  // empty: read
        PictureSize size = PictureSize::Full;
    } cases[] = {
        {"img_height\t20\n", ""},  // no placement line: floating; no picture size (an older run): full
        {"img_height\t20\npicture_size\tdisplay\n", "", PictureSize::Display},
        {"img_height\t20\npicture_size\tfull\n", ""},
        {"img_height\t20\nplacement\tcell\n", "运行设置中的图片放置方式无效: cell"},
        {"img_height\t20\npicture_size\tDisplay\n", "运行设置中的图片尺寸无效: Display"},
        {"img_height\t0\nplacement\tfloating\n", "运行设置不完整: " + dir.file(SETTINGS_FILE_NAME)},
        {"img_height\tabc\n", "运行设置不完整: " + dir.file(SETTINGS_FILE_NAME)},
        {"placement\tfloating\n", "运行设置不完整: " + dir.file(SETTINGS_FILE_NAME)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rest);
        test::write_file(dir.file(SETTINGS_FILE_NAME), head + c.rest);
        const Expected<RunSettings> read = read_run_settings(dir.str());
        if (c.error.empty()) {
            ASSERT_TRUE(test::succeeded(read));
            EXPECT_EQ(read->settings.img_height, 20);
            EXPECT_EQ(read->settings.placement, Placement::Floating);
            EXPECT_EQ(read->settings.picture_size, c.size);
        } else {
            // This must stop the test if the read succeeded, since there is an error to look at
            // only after a failure.
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message, c.error);
        }
    }
}

// A second pass has something to do only where the first left its settings
// and either a failure list or, having ended early, some downloads.
TEST(RunFolder, ASecondPassIsOfferedOnlyWhereItHasSomethingToDo) {
    // The journal counts only together with an early end: a run that completed without failures
    // has one too, yet is not offered again. The failure list and the early end are passed in as
    // flags, while settings and journal are looked up in the folder.
    const struct {
        const char* name;
        bool settings, journal, failure_list, ended_early, offered;
    } cases[] = {
        {"failures listed", true, false, true, false, true},
        {"stopped after downloads", true, true, false, true, true},
        {"completed without failures", true, true, false, false, false},
        {"stopped before any download", true, false, false, true, false},
        {"no settings", false, true, true, true, false},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case keeps files from an earlier one from affecting the answer.
        TempDir dir;
        // A lone x is neither valid settings nor a journal entry, so the cases that expect an
        // offer show that the files' presence decides, not their content.
        if (c.settings) test::write_file(dir.file(SETTINGS_FILE_NAME), std::string("x"));
        if (c.journal) test::write_file(dir.file(JOURNAL_FILE_NAME), std::string("x"));
        EXPECT_EQ(can_pass_again(dir.str(), c.failure_list, c.ended_early), c.offered) << c.name;
    }
    // An empty folder path is refused even when both flags speak for another pass.
    EXPECT_FALSE(can_pass_again("", true, true));
}
