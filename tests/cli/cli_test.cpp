// norvelle-cli as a batch user runs it.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/http_server.h"
#include "support/test_support.h"
#include "processing/walk_fixtures.h"

namespace {

using norvelle::test::ProcessResult;
using norvelle::test::TempDir;

ProcessResult cli(const std::vector<std::string>& args) {
    return norvelle::test::run_process(std::string(NORVELLE_BIN_DIR) + "/norvelle-cli", args);
}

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

TEST(Cli, UsageErrorsExitWithTwoAndRunNothing) {
    TempDir dir;
    const std::string in = dir.file("in.xlsx");
    const std::string out = dir.file("out");
    const std::vector<std::vector<std::string>> cases{
        {},
        {in},
        {in, out, "extra"},
        {in, out, "--bogus"},
        {in, out, "--height"},
        {in, out, "--height", "0"},
        {in, out, "--height", "-5"},
        {in, out, "--height", "abc"},
        {in, out, "--height", "12.5"},
        {in, out, "--height=99999999999"},
        {in, out, "--jobs"},
        {in, out, "--jobs", "0"},
        {in, out, "--jobs", "-2"},
        {in, out, "--jobs=two"},
        {in, out, "--jobs", "1.5"},
        {in, out, "--jobs", "257"},
        {in, out, "--placement"},
        {in, out, "--placement", "cell"},
        {in, out, "--placement=Excel-Cell"},
        {in, out, "--picture-size"},
        {in, out, "--picture-size", "small"},
        {in, out, "--picture-size=Display"},
        {in, out, "--picture-size="},
        {"--retry"},
        {"--retry="},
        {"--retry", out, in},
        {"--retry", out, "--height", "50"},
        {"--retry", out, "--placement", "wps-cell"},
        {"--retry", out, "--picture-size", "display"},
        {"--retry", out, "--picture-size=full"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        const ProcessResult r = cli(args);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_NE(r.err.find("Usage: norvelle-cli INPUT.xlsx OUTPUT_DIR [--height N] [--jobs N]"), std::string::npos)
            << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(out)));
}

TEST(Cli, HelpExplainsInBothLanguagesAndNamesTheTerms) {
    const ProcessResult r = cli({"--help"});
    EXPECT_EQ(r.exit_code, 0);
    for (const char* part : {"用法", "Usage: norvelle-cli INPUT.xlsx OUTPUT_DIR [--height N] [--jobs N]", "--height N",
                             "图片高度", "picture height", "--jobs N", "同时处理的图片数", "images handled at once",
                             "[--placement floating|excel-cell|wps-cell]", "图片放置方式", "嵌入单元格 (WPS)",
                             "sorts, filters and hides with its row", "免责声明", "disclaimer",
                             "norvelle-cli --retry RUN_FOLDER", "失败清单_{时间}.csv", "also when some images failed",
                             "即使有图片失败", "--no-cache", "下载缓存", "download cache",
                             "[--picture-size full|display]", "图片尺寸", "适合显示",
                             "twice the picture height"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part;
}

TEST(Cli, FailedRunExitsWithOneAndItsMessage) {
    TempDir dir;
    const std::string in = dir.file("notes.xlsx");
    norvelle::test::write_file(in, "no workbook");
    const ProcessResult r = cli({in, dir.file("out")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("处理失败: "), std::string::npos) << r.err;
    const std::vector<std::string> out = lines(r.out);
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
    fs::permissions(fs::u8path(dir.str()), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                               fs::perms::others_read | fs::perms::others_exec);
    const std::string in = dir.file("book.xlsx");
    norvelle::test::make_workbook(R"({"sheets": [{"title": "S", "cells": {"A1": "x"}}]})", in);
    fs::permissions(fs::u8path(in), fs::perms::others_read, fs::perm_options::add);
    const std::string program = std::string(NORVELLE_BIN_DIR) + "/norvelle-cli";

    // Read-only: root writes anywhere, so the command runs as nobody then.
    const std::string read_only = dir.file("只读");
    fs::create_directory(fs::u8path(read_only));
    fs::permissions(fs::u8path(read_only), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                               fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const bool root = geteuid() == 0;
    const ProcessResult denied =
        root ? norvelle::test::run_process("/usr/bin/setpriv",
                                           {"--reuid=65534", "--regid=65534", "--clear-groups", program, in, read_only})
             : cli({in, read_only});
    if (root && denied.err.find("setpriv:") != std::string::npos) GTEST_SKIP() << denied.err;
    EXPECT_EQ(denied.exit_code, 1) << denied.err;
    EXPECT_NE(denied.err.find("：没有写入权限，请选择其他导出位置"), std::string::npos) << denied.err;
    EXPECT_TRUE(norvelle::test::folder_entries(read_only).empty());

    // A full disk: a small file system of its own, filled, in a mount namespace that ends with the command.
    const std::string full = dir.file("full");
    fs::create_directory(fs::u8path(full));
    const ProcessResult no_space = norvelle::test::run_process(
        "/usr/bin/unshare", {"--mount", "/bin/sh", "-c",
                             "mount -t tmpfs -o size=64k tmpfs \"$1\" || exit 99; head -c 60k /dev/zero > \"$1/fill\"; "
                             "exec \"$2\" \"$3\" \"$1\"",
                             "sh", full, program, in});
    if (no_space.exit_code == 99 || no_space.err.find("unshare:") != std::string::npos)
        GTEST_SKIP() << "no mount namespace here: " << no_space.err;
    EXPECT_EQ(no_space.exit_code, 1) << no_space.err;
    EXPECT_NE(no_space.err.find("磁盘空间不足，请清理磁盘或选择其他导出位置"), std::string::npos) << no_space.err;
}

TEST(Cli, RealRunEmbedsThePicture) {
    if (!norvelle::test::corpus_available()) GTEST_SKIP() << "no corpus";
    const auto png = norvelle::test::read_file(norvelle::test::corpus_path("images/png/hopper.png"));
    norvelle::test::HttpServer server;
    server.route("/pic.png", norvelle::test::Reply::ok("image/png", std::string(png.begin(), png.end())));

    TempDir dir;
    const std::string in = dir.file("small.xlsx");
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
    EXPECT_EQ(texts.back().rfind("- 输出目录: ", 0), 0u) << r.out;
    EXPECT_NE(r.err.find(" - INFO - 处理xlsx格式"), std::string::npos) << r.err;

    // The one run folder holds the saved copy with the picture at B2, 50 pixels high.
    std::vector<std::string> runs = norvelle::test::folder_entries(out);
    ASSERT_EQ(runs.size(), 1u);
    const std::string run_dir = (std::filesystem::u8path(out) / std::filesystem::u8path(runs[0])).u8string();
    std::string saved;
    for (const std::string& name : norvelle::test::folder_entries(run_dir))
        if (name.rfind("small_处理完成_", 0) == 0) saved = name;
    ASSERT_FALSE(saved.empty());
    const QJsonObject report = norvelle::test::inspect_workbooks(
        {(std::filesystem::u8path(run_dir) / std::filesystem::u8path(saved)).u8string()})[0].toObject();
    const QJsonArray images = report["sheets"].toArray()[0].toObject()["images"].toArray();
    ASSERT_EQ(images.size(), 1);
    EXPECT_EQ(images[0].toObject()["from_col"].toInt(), 1);  // zero-based B
    EXPECT_EQ(images[0].toObject()["from_row"].toInt(), 1);
    EXPECT_EQ(images[0].toObject()["cy"].toInt(), 50 * 9525);

    // In its cell instead: no floating picture, the cell's value is the picture.
    const std::string in_cell = dir.file("in-cell");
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
    EXPECT_EQ(sheet["cells"].toObject()["B2"].toObject()["value"].toString(), "#VALUE!");
    EXPECT_EQ(sheet["row_heights"].toObject()["2"].toObject()["height"].toDouble(), 37.5);
}

}  // namespace
