// Pictures by product code: the folder's index and its matching, what is never
// read from outside the folder, the address pattern's encoding, and which
// column holds the codes and which takes the pictures.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "processing/code_source.h"
#include "processing/image_folder.h"
#include "processing/local_picture.h"
#include "processing/settings.h"
#include "processing/url_template.h"
#include "processing/walk_fixtures.h"
#include "support/test_support.h"
#include "xlsx/workbook.h"

using namespace norvelle::processing;
namespace fs = std::filesystem;
using norvelle::test::TempDir;
using norvelle::Expected;

namespace {

const std::string JPEG_BYTES = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(60, 'j');
const std::string PNG_BYTES = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(60, 'p');

void put(const TempDir& dir, const std::string& relative, const std::string& bytes = JPEG_BYTES) {
    const fs::path path = fs::u8path(dir.file(relative));
    fs::create_directories(path.parent_path());
    norvelle::test::write_file(path.u8string(), bytes);
}

std::string chosen(const ImageFolder& folder, const std::string& code) {
    const std::vector<FolderMatch> matches = folder.find(code);
    return matches.empty() ? "-" : matches.front().relative;
}

TEST(ImageFolder, MatchesByCodeWithSeparatorsNumbersCaseAndFullWidthForms) {
    TempDir dir;
    for (const char* name : {"A1001.jpg", "A1001-2.jpg", "A1001_3.png", "sub/a1002-2.JPG", "A1002_1.jpeg",
                             "A1003 (2).jpg", "A1003（1）.gif", "B 200.webp", "C300-2.jpg", "C300.txt",
                             "D400.pdf", "E500-x.jpg", "F600(7).bmp", "G-7.jpg", "深层/货号/Ｈ８００.png", ".jpg",
                             "SKU-12.jpg"})
        put(dir, name);
    const Expected<ImageFolder> folder = ImageFolder::index(dir.str());
    ASSERT_TRUE(folder) << folder.error().message;
    EXPECT_EQ(folder->file_count(), 14u);  // C300.txt and D400.pdf are no pictures by name, ".jpg" has none

    struct Case {
        const char* code;
        const char* file;  // "-": none
    } const cases[] = {
        {"A1001", "A1001.jpg"},          // the plain name before any number
        {"a1001", "A1001.jpg"},          // without case
        {"Ａ１００１", "A1001.jpg"},     // full-width letters and digits
        {"  A1001　", "A1001.jpg"},      // blanks and the ideographic space at the ends
        {"A1002", "A1002_1.jpeg"},       // no plain name: the lowest number, in any subfolder
        {"A1003", "A1003（1）.gif"},    // full-width brackets, then " (2)"
        {"B 200", "B 200.webp"},         // a blank inside the code is part of it
        {"C300", "C300-2.jpg"},          // C300.txt is no picture
        {"D400", "-"},
        {"E500", "-"},                   // "-x" is no number
        {"F600", "F600(7).bmp"},
        {"G", "G-7.jpg"},
        {"H800", "深层/货号/Ｈ８００.png"},
        {"SKU-12", "SKU-12.jpg"},        // a code with a separator of its own is its plain name
        {"SKU", "SKU-12.jpg"},           // ...and also that code numbered
        {"A100", "-"},                   // a prefix is no match
        {"A1001-2", "A1001-2.jpg"},
        {"", "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(chosen(*folder, c.code), c.file);
    }
    // Every match in order: plain name, then by number.
    std::vector<std::string> all;
    for (const FolderMatch& m : folder->find("A1001")) all.push_back(m.relative + "#" + std::to_string(m.number));
    EXPECT_EQ(all, (std::vector<std::string>{"A1001.jpg#0", "A1001-2.jpg#2", "A1001_3.png#3"}));
}

TEST(ImageFolder, TwoFilesMatchingEquallyGoInPathOrder) {
    TempDir dir;
    put(dir, "z/K1.jpg");
    put(dir, "a/K1.png", PNG_BYTES);
    put(dir, "K1.JPG");
    const Expected<ImageFolder> folder = ImageFolder::index(dir.str());
    ASSERT_TRUE(folder);
    std::vector<std::string> order;
    for (const FolderMatch& m : folder->find("k1")) order.push_back(m.relative);
    EXPECT_EQ(order, (std::vector<std::string>{"K1.JPG", "a/K1.png", "z/K1.jpg"}));
}

TEST(ImageFolder, CodesThatCouldNameAPathAreRefused) {
    TempDir dir;
    put(dir, "ok.jpg");
    const Expected<ImageFolder> folder = ImageFolder::index(dir.str());
    ASSERT_TRUE(folder);
    for (const std::string code : std::vector<std::string>{"../ok", "..", ".", "a/b", "a\\b", "C:ok", "C:\\ok", std::string("ok\0x", 4),
                                   std::string("o\tk"), "／ok", "＼ok", "．．"}) {
        SCOPED_TRACE(code);
        EXPECT_FALSE(code_refusal(code).empty());
        EXPECT_TRUE(folder->find(code).empty());
    }
    for (const std::string code : {"ok", "A..1", "a-b", "货号 1"}) EXPECT_TRUE(code_refusal(code).empty()) << code;
}

TEST(ImageFolder, LinksOutOfTheFolderAreNeverRead) {
    TempDir outside;
    put(outside, "secret.jpg");
    put(outside, "dir/L3.jpg");
    TempDir dir;
    put(dir, "real/photo.jpg");
    fs::create_symlink(fs::u8path(outside.file("secret.jpg")), fs::u8path(dir.file("L1.jpg")));
    fs::create_symlink(fs::u8path(outside.file("dir")), fs::u8path(dir.file("linked")));
    fs::create_symlink(fs::u8path(dir.file("real/photo.jpg")), fs::u8path(dir.file("L2.jpg")));
    fs::create_symlink(fs::u8path(dir.file("missing.jpg")), fs::u8path(dir.file("L4.jpg")));
    const Expected<ImageFolder> folder = ImageFolder::index(dir.str());
    ASSERT_TRUE(folder);
    EXPECT_EQ(chosen(*folder, "L1"), "-");        // a file link out
    EXPECT_EQ(chosen(*folder, "L3"), "-");        // a folder link out is not descended
    EXPECT_EQ(chosen(*folder, "L4"), "-");        // a link to nothing
    EXPECT_EQ(chosen(*folder, "L2"), "L2.jpg");   // a link that stays inside names its file
    EXPECT_EQ(folder->links_refused(), 3u);

    // A file swapped for a link out after indexing is not taken, and nothing is left behind.
    put(dir, "M1.jpg");
    const Expected<ImageFolder> again = ImageFolder::index(dir.str());
    ASSERT_TRUE(again);
    const std::string source = again->find("M1").at(0).path;
    fs::remove(fs::u8path(source));
    fs::create_symlink(fs::u8path(outside.file("secret.jpg")), fs::u8path(source));
    TempDir run;
    const std::string target = run.file("2_3_Sheet1.jpg");
    const auto taken = take_local_picture(*again, source, target);
    EXPECT_FALSE(taken.success());
    EXPECT_FALSE(fs::exists(fs::u8path(target)));

    EXPECT_FALSE(ImageFolder::index(dir.file("nothing-here")));
    EXPECT_FALSE(ImageFolder::index(dir.file("real/photo.jpg")));
}

TEST(ImageFolder, ATakenPictureIsACopyCheckedByItsContent) {
    TempDir dir;
    put(dir, "P1.jpg");
    put(dir, "P2.jpg", "<html>not found</html>");
    put(dir, "P3.png", PNG_BYTES);
    const Expected<ImageFolder> folder = ImageFolder::index(dir.str());
    ASSERT_TRUE(folder);
    TempDir run;
    const std::string target = run.file("2_3_S.jpg");
    const auto taken = take_local_picture(*folder, folder->find("P1")[0].path, target);
    ASSERT_TRUE(taken.success()) << taken.error_msg;
    EXPECT_EQ(taken.body_size, JPEG_BYTES.size());
    EXPECT_EQ(taken.body_sha256.size(), 64u);
    // Its own bytes: rewriting the copy leaves the user's file alone.
    EXPECT_EQ(fs::hard_link_count(fs::u8path(target)), 1u);
    norvelle::test::write_file(target, "changed");
    const auto original = norvelle::test::read_file(folder->find("P1")[0].path);
    EXPECT_EQ(std::string(original.begin(), original.end()), JPEG_BYTES);

    const std::string other = run.file("3_3_S.jpg");
    const auto not_image = take_local_picture(*folder, folder->find("P2")[0].path, other);
    EXPECT_EQ(not_image.kind, norvelle::fetch::DownloadResult::Kind::NotImage);
    EXPECT_FALSE(fs::exists(fs::u8path(other)));
    const auto too_big = take_local_picture(*folder, folder->find("P3")[0].path, other, 10);
    EXPECT_FALSE(too_big.success());
    EXPECT_NE(too_big.error_msg.find("100 MB"), std::string::npos);
    EXPECT_FALSE(fs::exists(fs::u8path(other)));
}

TEST(UrlTemplate, ValuesAreEncodedForWhereTheyStand) {
    struct Case {
        const char* value;
        const char* path;
        const char* query;
    } const cases[] = {
        {"A1001", "A1001", "A1001"},
        {"a b", "a%20b", "a%20b"},
        {"a/b", "a%2Fb", "a/b"},
        {"a?b#c", "a%3Fb%23c", "a?b%23c"},
        {"a&b=c+d;e", "a&b=c+d;e", "a%26b%3Dc%2Bd%3Be"},
        {"100%", "100%25", "100%25"},
        {"..", "%2E%2E", "%2E%2E"},
        {".", "%2E", "%2E"},
        {"a..b", "a..b", "a..b"},
        {"货号", "%E8%B4%A7%E5%8F%B7", "%E8%B4%A7%E5%8F%B7"},
        {"Ａ１", "%EF%BC%A1%EF%BC%91", "%EF%BC%A1%EF%BC%91"},
        {"a\\b", "a%5Cb", "a%5Cb"},
        {"x:y@z", "x:y@z", "x:y@z"},
        {"~_-.", "~_-.", "~_-."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(encode_path_segment(c.value), c.path);
        EXPECT_EQ(encode_query_value(c.value), c.query);
    }
    const Expected<UrlTemplate> t = UrlTemplate::parse("https://img.example.com/sku/{货号}/{B}.jpg?w={ 尺寸 }&c={货号}#{B}");
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->names(), (std::vector<std::string>{"货号", "B", "尺寸"}));
    const Expected<std::string> address = t->expand({"A/1", "x y", "1&2"});
    ASSERT_TRUE(address);
    EXPECT_EQ(*address, "https://img.example.com/sku/A%2F1/x%20y.jpg?w=1%262&c=A/1#x%20y");
    EXPECT_FALSE(t->expand({"", "x", "1"}));
    EXPECT_FALSE(t->expand({std::string("a\0b", 3), "x", "1"}));
    const Expected<UrlTemplate> braces = UrlTemplate::parse("http://h/{{raw}}/{A}");
    ASSERT_TRUE(braces);
    EXPECT_EQ(*braces->expand({"1"}), "http://h/{raw}/1");
}

TEST(UrlTemplate, PatternsThatMakeNoAddressAreRefused) {
    for (const char* text : {"", "{货号}.jpg", "ftp://h/{A}", "HTTP://h/{A}", "https://h/a.jpg", "https://h/{A",
                             "https://h/A}", "https://h/{}", "https://{A}.example.com/x.jpg", "https://h/{A} b",
                             "https:///{A}", "https://h/\t{A}"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(UrlTemplate::parse(text));
    }
}

class CodePlanTest : public ::testing::Test {
protected:
    // Sheet1: 货号 in A, 名称 in B, a value in D5; Other: no 货号 column.
    void SetUp() override {
        path_ = dir_.file("codes.xlsx");
        norvelle::test::make_workbook(
            R"({"sheets": [{"title": "Sheet1", "cells": {"A1": "货号", "B1": "名称", "C1": "备注",
                "A2": "K1", "B2": "甲", "A3": "K2", "A4": "", "B4": "无货号", "A5": "K1", "D5": "旧图",
                "A6": 1001, "C7": "只有备注"}},
                {"title": "Other", "cells": {"A1": "名称", "A2": "K1"}}]})",
            path_);
        put(pictures_, "K1.jpg");
        put(pictures_, "1001-1.png", PNG_BYTES);
    }
    Expected<CodePlan> plan(JobSettings settings) {
        auto workbook = norvelle::xlsx::Workbook::load(path_);
        EXPECT_TRUE(workbook);
        folder_ = ImageFolder::index(pictures_.str());
        if (settings.image_source == ImageSource::Folder) return plan_code_rows(*workbook, settings, &**folder_, nullptr);
        pattern_ = UrlTemplate::parse(settings.url_template);
        return plan_code_rows(*workbook, settings, nullptr, &**pattern_);
    }
    static JobSettings folder_settings(const std::string& code, const std::string& target = {}) {
        JobSettings s;
        s.image_source = ImageSource::Folder;
        s.code_column = code;
        s.target_column = target;
        return s;
    }
    TempDir dir_;
    TempDir pictures_;
    std::string path_;
    std::optional<Expected<ImageFolder>> folder_;
    std::optional<Expected<UrlTemplate>> pattern_;
};

TEST_F(CodePlanTest, EachRowBelowTheHeaderGetsItsSourceOrItsReason) {
    const Expected<CodePlan> p = plan(folder_settings("货号"));
    ASSERT_TRUE(p) << p.error().message;
    ASSERT_TRUE(p->sheets[0].used);
    EXPECT_FALSE(p->sheets[1].used);  // no 货号 there
    // The first empty column right of the used range (D holds 旧图), with the header 图片.
    EXPECT_EQ(p->sheets[0].target_col, 5u);
    EXPECT_TRUE(p->sheets[0].write_header);
    const auto& rows = p->scan[0];
    std::vector<std::string> seen;
    for (const AddressCell& cell : rows)
        seen.push_back(std::to_string(cell.pos.row) + ":" + cell.address + ":" +
                       (cell.by_code->not_found.empty() ? "ok" : "none"));
    // Row 7 has content but no code: it is listed; a row with nothing at all would not be.
    EXPECT_EQ(seen, (std::vector<std::string>{"2:K1.jpg:ok", "3::none", "4::none", "5:K1.jpg:ok", "6:1001-1.png:ok",
                                              "7::none"}));
    EXPECT_NE(rows[1].by_code->not_found.find("K2"), std::string::npos);
    EXPECT_NE(rows[2].by_code->not_found.find("A4"), std::string::npos);
    EXPECT_EQ(rows[4].by_code->code, "1001");  // a number cell's code is its text
}

TEST_F(CodePlanTest, ColumnsByLetterOrHeaderAndTheTargetCellsValue) {
    // By letter, either case; a target named by its header; D5 keeps its value.
    JobSettings settings = folder_settings("a", "D");
    const Expected<CodePlan> by_letter = plan(settings);
    ASSERT_TRUE(by_letter) << by_letter.error().message;
    EXPECT_EQ(by_letter->sheets[0].code_col, 1u);
    EXPECT_EQ(by_letter->sheets[0].target_col, 4u);
    EXPECT_FALSE(by_letter->sheets[0].write_header);
    // "A" is a letter in Other too, so both sheets are used there.
    EXPECT_TRUE(by_letter->sheets[1].used);
    const CodeRow& d5 = *by_letter->scan[0][3].by_code;
    EXPECT_TRUE(d5.keeps_value);
    EXPECT_TRUE(d5.refused.empty());  // floating goes over it

    settings.placement = Placement::ExcelCell;
    const Expected<CodePlan> in_cell = plan(settings);
    ASSERT_TRUE(in_cell);
    EXPECT_NE(in_cell->scan[0][3].by_code->refused.find("D5"), std::string::npos);
    EXPECT_TRUE(in_cell->scan[0][0].by_code->refused.empty());

    // A header text is preferred to a letter; a letter right of the used range holds no codes.
    EXPECT_EQ(plan(folder_settings("备注", "Z"))->sheets[0].code_col, 3u);
    for (const auto& [code, target] : std::vector<std::pair<std::string, std::string>>{
             {"SKU", ""}, {"F", ""}, {"货号", "价格"}, {"货号", "货号"}, {"货号", "XFE"}}) {
        SCOPED_TRACE(code + " -> " + target);
        const Expected<CodePlan> refused = plan(folder_settings(code, target));
        ASSERT_FALSE(refused);
        if (target != "货号") {
            EXPECT_NE(refused.error().message.find("货号, 名称, 备注"), std::string::npos) << refused.error().message;
        }
    }
}

TEST_F(CodePlanTest, ThePatternTakesEachRowsCellsAndRefusesColumnsThatAreNone) {
    JobSettings settings;
    settings.image_source = ImageSource::Template;
    settings.code_column = "货号";
    settings.url_template = "https://img.example.com/{货号}/{B}.jpg";
    const Expected<CodePlan> p = plan(settings);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->scan[0][0].address, "https://img.example.com/K1/%E7%94%B2.jpg");
    // K2 has no 名称: the pattern makes no address for it.
    EXPECT_TRUE(p->scan[0][1].address.empty());
    EXPECT_NE(p->scan[0][1].by_code->not_found.find("{B}"), std::string::npos);
    settings.url_template = "https://img.example.com/{尺码}.jpg";
    const Expected<CodePlan> missing = plan(settings);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("{尺码}"), std::string::npos);
}

TEST(CodeSettings, TheSourceSettingsMustFitTogether) {
    JobSettings s;
    EXPECT_TRUE(check_image_source(s));
    s.code_column = "货号";
    EXPECT_FALSE(check_image_source(s));  // a code column without a source
    s.image_source = ImageSource::Folder;
    EXPECT_FALSE(check_image_source(s));  // no folder
    s.image_folder = "pictures";
    EXPECT_TRUE(check_image_source(s));
    s.code_column.clear();
    EXPECT_FALSE(check_image_source(s));
    s.code_column = "货号";
    s.image_source = ImageSource::Template;
    EXPECT_FALSE(check_image_source(s));  // no pattern
    EXPECT_FALSE(parse_setting(Setting::UrlTemplate, "https://h/a.jpg", s));
    ASSERT_TRUE(parse_setting(Setting::UrlTemplate, "https://h/{货号}.jpg", s));
    EXPECT_TRUE(check_image_source(s));
    EXPECT_FALSE(parse_setting(Setting::ImageSource, "Folder", s));
    ASSERT_TRUE(parse_setting(Setting::CodeColumn, "  货号 ", s));
    EXPECT_EQ(s.code_column, "货号");
}

}  // namespace
