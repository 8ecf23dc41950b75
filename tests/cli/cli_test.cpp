// norvelle-cli as a batch user runs it.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cli/command_line.h"
#include "common/text.h"
#include "support/http_server.h"
#include "support/cli_support.h"
#include "support/test_support.h"
#include "processing/walk_fixtures.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using norvelle::test::ProcessResult;
using norvelle::test::TempDir;
using norvelle::test::cli;
using norvelle::test::set_language;
using norvelle::test::unwrapped;

// Splits at line feeds. A final line feed adds no empty line, but a last piece without one is
// kept: "a\nb\n" and "a\nb" both give two lines, and "a\n\n" gives "a" and an empty line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

// Measures columns rather than bytes, because a Chinese character takes three bytes in UTF-8 but
// two columns on a terminal.
void expect_within_columns(const std::string& text) {
    for (const std::string& line : lines(text))
        EXPECT_LE(norvelle::text::display_width(line), norvelle::cli::TEXT_COLUMNS) << line;
}

TEST(Cli, UsageErrorsExitWithTwoAndRunNothing) {
    // The arguments stand for LC_ALL, LC_MESSAGES and LANG. The expected messages below are
    // English, so the language must not depend on the machine that runs the test.
    set_language("", "", "en_US.UTF-8");
    TempDir dir;
    const std::string in = dir.file("in.xlsx");
    const std::string out = dir.file("out");
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // Each text is a part of the message, so later cases of a kind can leave out what an earlier
    // one has pinned down. The height limit follows from the row limit: 545 pixels are 408.75 pt
    // and still fit, 546 are 409.5 pt and do not. A number too long for a 32-bit integer is
    // reported as no whole number, not as above the limit.
    const std::vector<Case> cases{
        {{}, "missing arguments"},
        {{in}, "missing arguments"},
        {{in, out, "extra"}, "too many arguments: extra"},
        {{in, out, "--bogus"}, "unknown option: --bogus"},
        {{in, out, "--height"}, "--height needs a value"},
        {{in, out, "--height", "0"}, "--height must be a positive whole number: 0"},
        {{in, out, "--height", "-5"}, "positive whole number: -5"},
        {{in, out, "--height", "abc"}, "positive whole number: abc"},
        {{in, out, "--height", "12.5"}, "positive whole number: 12.5"},
        {{in, out, "--height=99999999999"}, "positive whole number: 99999999999"},
        // Rows are 0.75 pt per pixel and Excel's are at most 409 pt.
        {{in, out, "--height", "546"}, "--height must be at most 545 (Excel's rows are at most 409 pt high): 546"},
        {{in, out, "--height=5000"}, "at most 545"},
        {{in, out, "--jobs"}, "--jobs needs a value"},
        {{in, out, "--jobs", "0"}, "--jobs must be a positive whole number: 0"},
        {{in, out, "--jobs", "-2"}, "positive whole number"},
        {{in, out, "--jobs=two"}, "positive whole number: two"},
        {{in, out, "--jobs", "1.5"}, "positive whole number"},
        {{in, out, "--jobs", "257"}, "--jobs must be at most 256: 257"},
        {{in, out, "--placement"}, "--placement needs a value"},
        {{in, out, "--placement", "cell"}, "--placement must be floating, excel-cell, wps-cell or floating-sized: cell"},
        {{in, out, "--several-links", "some"}, "--several-links must be skip, first or all: some"},
        {{in, out, "--placement", "wps-cell", "--several-links", "all"},
         "--several-links all needs floating pictures (floating or floating-sized)"},
        {{in, out, "--placement=Excel-Cell"}, "Excel-Cell"},
        {{in, out, "--picture-size"}, "--picture-size needs a value"},
        {{in, out, "--picture-size", "small"}, "--picture-size must be full or display: small"},
        {{in, out, "--picture-size=Display"}, "Display"},
        {{in, out, "--picture-size="}, "full or display"},
        {{in, out, "--verbose=yes"}, "--verbose takes no value"},
        {{"--retry"}, "--retry needs a value"},
        {{"--retry="}, "--retry needs a run folder"},
        {{"--retry", out, in}, "--retry takes no other file"},
        {{"--retry", out, "--height", "50"}, "--height cannot be given with --retry"},
        {{"--retry", out, "--placement", "wps-cell"}, "--placement cannot be given with --retry"},
        {{"--retry", out, "--picture-size", "display"}, "--picture-size cannot"},
        {{"--retry", out, "--picture-size=full"}, "--picture-size cannot"},
    };
    // Every case must show the same shape on standard error: the prefixed message first, the usage
    // after it and the pointer to --help last, with nothing on standard output.
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const ProcessResult r = cli(c.args);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        const std::vector<std::string> err = lines(r.err);
        // An ASSERT, since front() and back() below need lines to exist; it ends the whole test,
        // not just this case.
        ASSERT_GE(err.size(), 3u) << r.err;
        EXPECT_EQ(err.front().rfind("norvelle-cli: ", 0), 0u) << r.err;
        // A long message may be wrapped to the column limit, which could split the expected text,
        // so the search runs on the unwrapped form.
        EXPECT_NE(unwrapped(r.err).find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Usage: norvelle-cli INPUT.xlsx OUTPUT_DIR [--height N] [--jobs N]"), std::string::npos)
            << r.err;
        EXPECT_EQ(err.back(), "Run norvelle-cli --help to see every option explained.");
        expect_within_columns(r.err);
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // Checked once after all cases, as they share one output path: none of them may have got as
    // far as creating it.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(out)));

    // The same in Chinese.
    set_language("", "", "zh_CN.UTF-8");
    const ProcessResult r = cli({in, out, "--height", "546"});
    EXPECT_EQ(r.exit_code, 2);
    // Short enough to stay on one line, so the message is compared whole and not in parts.
    EXPECT_EQ(lines(r.err).front(), "norvelle-cli: --height 不能大于 545（Excel 的行高最多 409 磅）: 546") << r.err;
    EXPECT_NE(r.err.find("\n用法: norvelle-cli INPUT.xlsx OUTPUT_DIR"), std::string::npos) << r.err;
    EXPECT_EQ(lines(r.err).back(), "运行 norvelle-cli --help 查看全部选项和说明。");
    expect_within_columns(r.err);
}

// Runs --help under several language settings and checks the language chosen, the line width and
// that the main options and topics are explained.
TEST(Cli, HelpSpeaksTheUsersLanguageWithinEightyColumns) {
    struct Case {
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        bool chinese;
    };
    // The first non-empty value in the order LC_ALL, LC_MESSAGES, LANG decides, and an empty one
    // counts as unset. So "C" in LC_ALL gives English although LANG asks for Chinese. Any zh
    // locale gets the same Chinese text, whatever its region or character set, and everything
    // else, including no setting at all, gets English.
    const std::vector<Case> cases{
        {"", "", "zh_CN.UTF-8", true},
        {"", "", "zh_TW.Big5", true},
        {"", "zh_CN.UTF-8", "en_US.UTF-8", true},
        {"zh_CN.GB18030", "en_US.UTF-8", "en_US.UTF-8", true},
        // The first one set decides.
        {"C", "", "zh_CN.UTF-8", false},
        {"", "en_GB.UTF-8", "zh_CN.UTF-8", false},
        {"", "", "de_DE.UTF-8", false},
        {"", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lc_all) + "|" + c.lc_messages + "|" + c.lang);
        set_language(c.lc_all, c.lc_messages, c.lang);
        const ProcessResult r = cli({"--help"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_TRUE(r.err.empty()) << r.err;
        // rfind with position 0 matches only at the very start, so nothing may be printed before
        // the usage line.
        EXPECT_EQ(r.out.rfind(c.chinese ? "用法: norvelle-cli INPUT.xlsx OUTPUT_DIR" : "Usage: norvelle-cli INPUT.xlsx OUTPUT_DIR", 0),
                  0u)
            << r.out;
        expect_within_columns(r.out);
        const std::vector<const char*> chinese{"图片高度", "545", "同时处理的图片数", "图片放置方式", "嵌入单元格 (WPS)",
                                               "免责声明", "norvelle-cli --retry RUN_FOLDER", "“失败清单_{时间}.csv”",
                                               "即使有图片失败", "--no-cache", "下载缓存", "适合显示",
                                               "“运行日志.txt”", "标准输出被关闭时也照常处理并保存"};
        // File names stay Chinese in the English help because the command writes its files under
        // those names. That is why the language check at the end looks for the usage word alone
        // and not for any Chinese character.
        const std::vector<const char*> english{"picture height", "545", "images handled at once",
                                               "sorts, filters and hides with its row", "disclaimer",
                                               "norvelle-cli --retry RUN_FOLDER", "\"失败清单_{time}.csv\"",
                                               "also when some images failed", "--no-cache", "download cache",
                                               "twice the picture height", "\"运行日志.txt\"",
                                               "standard output was closed"};
        // Phrases may cross a line break in the wrapped help, so they are looked up in the joined
        // text.
        const std::string flat = unwrapped(r.out);
        for (const char* part : c.chinese ? chinese : english) EXPECT_NE(flat.find(part), std::string::npos) << part;
        // Option names and their values are the same in both languages, so they are checked in
        // every case.
        for (const char* option : {"--height N", "--jobs N", "--placement P", "--picture-size S", "--retry RUN_FOLDER",
                                   "--verbose", "--help", "[--placement floating|excel-cell|wps-cell|floating-sized]", "[--several-links skip|first|all]",
                                   "[--picture-size full|display]"})
            EXPECT_NE(flat.find(option), std::string::npos) << option;
        // One language only.
        EXPECT_EQ(r.out.find(c.chinese ? "Usage" : "用法"), std::string::npos);
    }
}

// The numbers passed to wrap are the column where the first line begins, the indent of the lines
// after it and the width in columns.
TEST(Cli, WrapBreaksAtBlanksAndBesideChineseCharacters) {
    using norvelle::cli::wrap;
    // "one two" takes 7 of 9 columns and "three" would make it 13, so it moves down. With its
    // indent of 2 it takes 7, and "four" would make 12, so that moves down as well.
    EXPECT_EQ(wrap("one two three four", 0, 2, 9), "one two\n  three\n  four");
    // A word longer than the line stays whole.
    EXPECT_EQ(wrap("abcdefghijk xy", 0, 0, 5), "abcdefghijk\nxy");
    // Chinese breaks between characters, never before a closing mark or after an opening one.
    EXPECT_EQ(wrap("图片高度，像素", 0, 0, 8), "图片高\n度，像素");
    // Three characters fill 6 of 7 columns and the opening bracket would need an eighth. It moves
    // down together with the character it opens, so no line ends in a bare opening bracket.
    EXPECT_EQ(wrap("一二三（四）", 0, 0, 7), "一二三\n（四）");
    // A quoted name is never broken.
    EXPECT_EQ(wrap("一个“运行日志.txt”", 0, 0, 10), "一个\n“运行日志.txt”");
    // The first line begins where the caller left off; a line break starts a new line.
    EXPECT_EQ(wrap("ab cd\nef", 8, 1, 10), "ab\n cd\n ef");
}

// A run that starts and then fails exits with 1, unlike a usage error, which exits with 2. The
// reason goes to standard error, while standard output keeps the progress lines.
TEST(Cli, FailedRunExitsWithOneAndItsMessage) {
    TempDir dir;
    const std::string in = dir.file("notes.xlsx");
    norvelle::test::write_file(in, "no workbook");
    const ProcessResult r = cli({in, dir.file("out")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("处理失败: "), std::string::npos) << r.err;
    const std::vector<std::string> out = lines(r.out);
    // Exactly three lines: the run gets as far as creating its folder, then stops at the
    // unreadable workbook, so no summary follows.
    ASSERT_EQ(out.size(), 3u) << r.out;
    EXPECT_EQ(out[0], "开始处理Excel文件: " + in);
    EXPECT_EQ(out[1], "输出目录: " + dir.file("out"));
    EXPECT_EQ(out[2].rfind("创建输出目录: ", 0), 0u);
}

// Where the run cannot write, the reason says what to do, the output folder keeps nothing of it.
TEST(Cli, AnOutputFolderThatTakesNothingSaysWhatToDo) {
    // A folder every user may read, for the user the command runs as.
    TempDir dir;
    namespace fs = std::filesystem;
    // The command may run as user 65534 below. That user needs the execute bit on this folder to
    // reach the workbook in it, and the read bit on the workbook itself.
    fs::permissions(fs::u8path(dir.str()), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                               fs::perms::others_read | fs::perms::others_exec);
    const std::string in = dir.file("book.xlsx");
    norvelle::test::make_workbook(R"({"sheets": [{"title": "S", "cells": {"A1": "x"}}]})", in);
    fs::permissions(fs::u8path(in), fs::perms::others_read, fs::perm_options::add);
    // The path is needed on its own here because setpriv and the shell start the program, not the
    // cli helper.
    const std::string program = norvelle::test::cli_program();

    // Read-only: root writes anywhere, so the command runs as nobody then.
    const std::string read_only = dir.file("只读");
    fs::create_directory(fs::u8path(read_only));
    // No write bit for anyone, so the result does not depend on which user owns the folder.
    fs::permissions(fs::u8path(read_only), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                               fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const bool root = geteuid() == 0;
    // Root ignores the permission bits, so setpriv first drops the user, the group and the extra
    // groups, then turns into the command. The exit code is therefore the command's own.
    const ProcessResult denied =
        root ? norvelle::test::run_process("/usr/bin/setpriv",
                                           {"--reuid=65534", "--regid=65534", "--clear-groups", program, in, read_only})
             : cli({in, read_only});
    // A message from setpriv itself means the switch of user failed, which says nothing about the
    // command. The skip leaves the test here, so the full-disk part is not run either.
    if (root && denied.err.find("setpriv:") != std::string::npos) GTEST_SKIP() << denied.err;
    EXPECT_EQ(denied.exit_code, 1) << denied.err;
    EXPECT_NE(denied.err.find("：没有写入权限，请选择其他导出位置"), std::string::npos) << denied.err;
    // The failed run must not leave a half-made run folder behind.
    EXPECT_TRUE(norvelle::test::folder_entries(read_only).empty());

    // A full disk: a small file system of its own, filled, in a mount namespace that ends with the command.
    const std::string full = dir.file("full");
    fs::create_directory(fs::u8path(full));
    // The word "sh" fills $0, so $1 is the mount point and also the output folder, $2 the program
    // and $3 the workbook. Filling 60 of 64 KiB leaves too little for a run's output. exec puts
    // the command in the shell's place, so its exit code comes through. The mount is seen only
    // inside the namespace and goes away with it.
    const ProcessResult no_space = norvelle::test::run_process(
        "/usr/bin/unshare", {"--mount", "/bin/sh", "-c",
                             "mount -t tmpfs -o size=64k tmpfs \"$1\" || exit 99; head -c 60k /dev/zero > \"$1/fill\"; "
                             "exec \"$2\" \"$3\" \"$1\"",
                             "sh", full, program, in});
    // 99 is kept for a failed mount, as the command's own codes in these tests are 0, 1 and 2.
    // Creating a mount namespace usually needs privileges, so a refusal skips the test and does
    // not fail it.
    if (no_space.exit_code == 99 || no_space.err.find("unshare:") != std::string::npos)
        GTEST_SKIP() << "no mount namespace here: " << no_space.err;
    EXPECT_EQ(no_space.exit_code, 1) << no_space.err;
    EXPECT_NE(no_space.err.find("磁盘空间不足，请清理磁盘或选择其他导出位置"), std::string::npos) << no_space.err;
}

std::string text_of(const std::string& path) {
    const std::vector<unsigned char> bytes = norvelle::test::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

#ifndef _WIN32
// The command with its standard output on a pipe whose reader has gone
// (`| head -1` once it has its line); its log to `err_file`. Returns its exit status.
int run_into_closed_pipe(const std::vector<std::string>& args, const std::string& err_file) {
    // All strings are in place before any pointer to them is taken, since a growing vector could
    // move them and leave the pointers dangling. Preparing the arguments before the fork also
    // leaves the child with little more than system calls.
    std::vector<std::string> argv_text{norvelle::test::cli_program()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    int fds[2];
    // -1 cannot be mistaken for an exit status, which lies between 0 and 255.
    if (pipe(fds) != 0) return -1;
    // The reading end is closed before the fork, so neither process holds a copy. The child's very
    // first write then meets a pipe without a reader; closing it later would leave a moment in
    // which writes still succeed.
    close(fds[0]);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        // Truncated on each call, so the file holds the log of the latest run only.
        const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, STDERR_FILENO);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and the buffers copied from
        // the test process, which would otherwise be flushed twice; 127 is the shell's code for a
        // command not found.
        _exit(127);
    }
    // The parent drops its own copy of the writing end, so repeated calls do not use up
    // descriptors.
    close(fds[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A death by signal is given as a shell gives it: SIGPIPE is 13, so it becomes 141.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Nobody reads the command's output here, yet the job must finish and save its files, with the log
// going to standard error as usual.
TEST(Cli, ClosedStandardOutputNeverStopsTheJob) {
    if (!norvelle::test::corpus_available()) GTEST_SKIP() << "no corpus";
    const auto png = norvelle::test::read_file(norvelle::test::corpus_path("images/png/hopper.png"));
    norvelle::test::HttpServer server;
    server.route("/pic.png", norvelle::test::Reply::ok("image/png", std::string(png.begin(), png.end())));
    TempDir dir;
    const std::string in = dir.file("in.xlsx");
    // /missing.png has no route, so one picture succeeds and one fails; the failure is what makes
    // the run write a failure list.
    norvelle::test::make_workbook(R"({"sheets": [{"title": "S", "cells": {"B2": ")" + server.url("/pic.png") +
                                      R"(", "B3": ")" + server.url("/missing.png") + R"("}}]})",
                                  in);
    const std::string out = dir.file("out");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{in, out}, std::vector<std::string>{in, out, "--verbose"}}) {
        SCOPED_TRACE(args.back());
        // Each round starts without the output folder, so exactly one run folder is expected
        // afterwards.
        std::filesystem::remove_all(std::filesystem::u8path(out));
        // Exit 0 as the run completed (one image failed), not 141 from SIGPIPE.
        EXPECT_EQ(run_into_closed_pipe(args, dir.file("err.txt")), 0) << text_of(dir.file("err.txt"));
        const std::vector<std::string> runs = norvelle::test::folder_entries(out);
        ASSERT_EQ(runs.size(), 1u);
        std::vector<std::string> saved;
        for (const std::string& name : norvelle::test::folder_entries(out + "/" + runs[0]))
            if (name.rfind("in_处理完成_", 0) == 0 || name.rfind("失败清单_", 0) == 0) saved.push_back(name);
        // Two files prove that the run went on to its end: the processed workbook and the failure
        // list.
        EXPECT_EQ(saved.size(), 2u);
    }
}
#endif

// Follows one picture through the whole command: the summary on standard output, the log and the
// saved workbook, first as a floating picture and then inside its cell.
TEST(Cli, RealRunEmbedsThePicture) {
    if (!norvelle::test::corpus_available()) GTEST_SKIP() << "no corpus";
    const auto png = norvelle::test::read_file(norvelle::test::corpus_path("images/png/hopper.png"));
    norvelle::test::HttpServer server;
    server.route("/pic.png", norvelle::test::Reply::ok("image/png", std::string(png.begin(), png.end())));

    TempDir dir;
    const std::string in = dir.file("small.xlsx");
    // A1 holds plain text and B2 the link, so the summary must count one picture and not two
    // cells.
    norvelle::test::make_workbook(R"({"sheets": [{"title": "Sheet 1", "cells": {"A1": "图片", "B2": ")" +
                                      server.url("/pic.png") + R"("}}]})",
                                  in);
    const std::string out = dir.file("输出");
    const ProcessResult r = cli({in, out, "--height", "50", "--jobs", "3"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    const std::vector<std::string> texts = lines(r.out);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "开始处理Excel文件: " + in);
    EXPECT_NE(r.out.find("\n- 成功处理图片: 1 张\n"), std::string::npos) << r.out;
    // The two last lines are read by index from the end, so there must be at least two.
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[texts.size() - 2].rfind("- 输出目录: ", 0), 0u) << r.out;
    EXPECT_NE(r.err.find(" - INFO - 处理xlsx格式"), std::string::npos) << r.err;
    // The summary names the run's own log, which holds every record of standard error.
    const std::string run_log = texts.back().substr(std::string("- 运行日志: ").size());
    // The log lies in the run folder named on the line above, so its path is that folder plus the
    // file name.
    EXPECT_EQ(texts.back(), "- 运行日志: " + texts[texts.size() - 2].substr(std::string("- 输出目录: ").size()) +
                                "/运行日志.txt");
    // Compared byte for byte, so the file may neither drop a record nor hold one that standard
    // error did not show.
    EXPECT_EQ(text_of(run_log), r.err);

    // The one run folder holds the saved copy with the picture at B2, 50 pixels high.
    std::vector<std::string> runs = norvelle::test::folder_entries(out);
    ASSERT_EQ(runs.size(), 1u);
    const std::string run_dir = (std::filesystem::u8path(out) / std::filesystem::u8path(runs[0])).u8string();
    std::string saved;
    // The rest of the file name differs from run to run, so the saved copy is found by its fixed
    // beginning.
    for (const std::string& name : norvelle::test::folder_entries(run_dir))
        if (name.rfind("small_处理完成_", 0) == 0) saved = name;
    ASSERT_FALSE(saved.empty());
    // The inspector takes a list of workbooks and returns an array, so the only report is entry 0.
    const QJsonObject report = norvelle::test::inspect_workbooks(
        {(std::filesystem::u8path(run_dir) / std::filesystem::u8path(saved)).u8string()})[0].toObject();
    const QJsonArray images = report["sheets"].toArray()[0].toObject()["images"].toArray();
    ASSERT_EQ(images.size(), 1);
    EXPECT_EQ(images[0].toObject()["from_col"].toInt(), 1);  // zero-based B
    EXPECT_EQ(images[0].toObject()["from_row"].toInt(), 1);
    // Drawing sizes are in EMU: 914400 to the inch and 96 pixels to the inch make 9525 per pixel,
    // so 50 pixels are 476250.
    EXPECT_EQ(images[0].toObject()["cy"].toInt(), 50 * 9525);

    // In its cell instead: no floating picture, the cell's value is the picture.
    const std::string in_cell = dir.file("in-cell");
    // A separate output folder keeps the first run out of the way, so the one-folder check holds
    // here too. The value is joined with "=", the other form the command takes.
    const ProcessResult placed = cli({in, in_cell, "--height", "50", "--placement=excel-cell"});
    ASSERT_EQ(placed.exit_code, 0) << placed.out << placed.err;
    runs = norvelle::test::folder_entries(in_cell);
    ASSERT_EQ(runs.size(), 1u);
    const std::string in_cell_run = (std::filesystem::u8path(in_cell) / std::filesystem::u8path(runs[0])).u8string();
    for (const std::string& name : norvelle::test::folder_entries(in_cell_run))
        if (name.rfind("small_处理完成_", 0) == 0) saved = name;
    const QJsonObject sheet = norvelle::test::inspect_workbooks(
        {(std::filesystem::u8path(in_cell_run) / std::filesystem::u8path(saved)).u8string()})[0].toObject()["sheets"].toArray()[0].toObject();
    EXPECT_TRUE(sheet["images"].toArray().isEmpty());
    // Excel stores a picture in a cell as a rich value and writes this error as the plain value
    // beside it, so a reader that does not know rich values sees "#VALUE!".
    EXPECT_EQ(sheet["cells"].toObject()["B2"].toObject()["value"].toString(), "#VALUE!");
    // Row heights are in points: 50 pixels at 0.75 pt each are 37.5. The row grows with the
    // picture although nothing floats above it.
    EXPECT_EQ(sheet["row_heights"].toObject()["2"].toObject()["height"].toDouble(), 37.5);
}

}  // namespace
