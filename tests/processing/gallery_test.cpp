// Cells of several addresses: the split, the first address alone, the strip of
// pictures side by side (floating and floating-sized) read back by openpyxl's
// side of the fixtures and by our own reader, a failing piece and its retry,
// and the refusal of a strip in an in-cell placement.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "processing/address_scan.h"
#include "processing/image_fetcher.h"
#include "processing/job.h"
#include "processing/walk_fixtures.h"
#include "support/test_support.h"
#include "xlsx/package_fixture.h"
#include "xlsx/workbook.h"

namespace norvelle::processing {
namespace {

using test::TempDir;

// Checks how a cell's text is cut into addresses, then runs whole jobs on small workbooks and
// reads the saved result back. No job touches the network: GalleryTest::run gives the Job a
// SizedFetcher, which draws a picture of the size named in the address, so expected offsets and
// widths can be worked out by hand. The fixture's download counts, failure switch and captured log
// are shared by all runs of one test, so a test that runs several jobs clears what it means to
// check again. Drawing positions are read in EMU, 9525 to a pixel.
TEST(SplitAddresses, CutsAtEachStartAndDropsTheSeparatorsAround) {
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    };
    const std::vector<Case> cases{
        {"https://a.test/1.jpg,https://a.test/2.jpg", {"https://a.test/1.jpg", "https://a.test/2.jpg"}},
        {"https://a.test/1.jpg, https://a.test/2.jpg ;https://a.test/3.jpg",
         {"https://a.test/1.jpg", "https://a.test/2.jpg", "https://a.test/3.jpg"}},
        {"http://a.test/1.jpg|https://a.test/2.jpg\r\nhttps://a.test/3.jpg\n",
         {"http://a.test/1.jpg", "https://a.test/2.jpg", "https://a.test/3.jpg"}},
        // The full-width forms, the enumeration comma and the ideographic space.
        {"https://a.test/1.jpg，https://a.test/2.jpg；https://a.test/3.jpg｜https://a.test/4.jpg、https://a.test/5.jpg"
         "　https://a.test/6.jpg\t",
         {"https://a.test/1.jpg", "https://a.test/2.jpg", "https://a.test/3.jpg", "https://a.test/4.jpg",
          "https://a.test/5.jpg", "https://a.test/6.jpg"}},
        // Runs of separators and empty pieces between them leave nothing behind.
        {"https://a.test/1.jpg ,, ;；  |\n https://a.test/2.jpg,,", {"https://a.test/1.jpg", "https://a.test/2.jpg"}},
        // Repeats stay, each in its place.
        {"https://a.test/1.jpg,https://a.test/1.jpg,https://a.test/2.jpg",
         {"https://a.test/1.jpg", "https://a.test/1.jpg", "https://a.test/2.jpg"}},
        // A comma inside an address is no separator; a start glued to the one before splits all the same.
        {"https://a.test/x,y.jpg https://a.test/2.jpghttps://a.test/3.jpg",
         {"https://a.test/x,y.jpg", "https://a.test/2.jpg", "https://a.test/3.jpg"}},
        // Pieces that are no address stay pieces; they fail alone.
        {"https:// http://a b,https://a.test/2.jpg", {"https://", "http://a b", "https://a.test/2.jpg"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split_addresses(c.text), c.pieces);
    }
    // An empty problem text means that the piece is usable. Non-ASCII hosts and paths pass, while
    // a missing host or a space inside, the ideographic one included, is a problem.
    for (const auto& [piece, bad] : std::vector<std::pair<std::string, bool>>{
             {"https://", true}, {"http://a b", true}, {"http:///x.jpg", true}, {"https://a.test/x", false},
             {"https://例子.test/图.jpg", false}, {"https://a.test/a　b.jpg", true}}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(!piece_problem(piece).empty(), bad);
    }
}

// Each address names its picture's size: ".../{w}x{h}.png"; "/fail/" fails the download.
class SizedFetcher : public ImageFetcher {
public:
    // Keeps references, so every fetcher a job creates counts into the same map under the same
    // mutex. The fixture that owns them must outlive the fetchers.
    SizedFetcher(std::map<std::string, int>& downloads, std::mutex& mutex, const std::atomic<bool>& fail)
        : downloads_(downloads), mutex_(mutex), fail_(fail) {}
    // Answers without touching the downloads map, so the counts the tests compare are of downloads
    // alone.
    fetch::ProbeAnswer probe(const std::string& url) override { return {url, true, false}; }
    fetch::DownloadResult download(const std::string& url, const std::string& target,
                                   const std::optional<fetch::ProbeAnswer>&) override {
        {
            // The lock covers only the count, so workers can draw and write their pictures at the
            // same time. Counting comes before the failure check, so failed attempts are counted
            // too.
            std::lock_guard<std::mutex> lock(mutex_);
            ++downloads_[url];
        }
        if (fail_ && url.find("/fail/") != std::string::npos) {
            // Filled in like a real 404: the message ends up in the cell's note, and the cause and
            // status are set along with it.
            fetch::DownloadResult failed{fetch::DownloadResult::Kind::Failed, "HTTP 404", target};
            failed.cause = fetch::FailureCause::HttpStatus;
            failed.http_status = 404;
            return failed;
        }
        // For ".../a/200x100.png" the name is "200x100.png" and the x is at 3. The width is read
        // from "200", and the height from "100.png", where stoul stops at the dot. A name that
        // doesn't begin with a number would throw.
        const std::string name = url.substr(url.rfind('/') + 1);
        const auto x = name.find('x');
        const std::uint32_t w = static_cast<std::uint32_t>(std::stoul(name.substr(0, x)));
        const std::uint32_t h = static_cast<std::uint32_t>(std::stoul(name.substr(x + 1)));
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the result reports it as downloaded.
        std::ofstream(std::filesystem::u8path(target), std::ios::binary) << test::make_png(w, h);
        return {fetch::DownloadResult::Kind::Downloaded, "", target};
    }

private:
    std::map<std::string, int>& downloads_;
    std::mutex& mutex_;
    const std::atomic<bool>& fail_;
};

// Keeps the progress texts because the last one is the run's summary, which the tests search for
// their totals.
struct Quiet : JobEvents {
    std::vector<std::string> texts;
    void progress(const std::string& text) override { texts.push_back(text); }
    void status(const StatusRecord&) override {}
};

class GalleryTest : public ::testing::Test {
protected:
    // Runs either a fresh job or a retry. With a retry folder the Job gets neither input nor
    // output path and has to find both through that folder. The jobs argument replaces whatever
    // settings.jobs held.
    JobOutcome run(const std::string& input, JobSettings settings, const std::string& retry = {}, int jobs = 1) {
        // Drops the texts of an earlier run, so that events.texts.back() is the summary of this
        // one.
        events = Quiet{};
        Job job(retry.empty() ? input : std::string(), retry.empty() ? dir.file("out") : std::string(), events);
        job.set_fetchers_for_testing([this](const fetch::FetchOptions&, std::shared_ptr<fetch::Network>) {
            return std::make_unique<SizedFetcher>(downloads, mutex, fail);
        });
        if (!retry.empty()) job.set_retry_run(retry);
        settings.jobs = jobs;
        // A cached picture would need no download, and the exact counts in the downloads map would
        // then depend on earlier runs.
        settings.use_cache = false;
        return job.run(settings);
    }

    // Returns the first .xlsx met, in whatever order the directory lists its entries, or an empty
    // string if there is none. It is only definite while the folder holds a single workbook.
    static std::string output_workbook(const JobOutcome& outcome) {
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::u8path(outcome.output_dir)))
            if (entry.path().extension() == ".xlsx") return entry.path().u8string();
        return {};
    }

    // Looks at the first sheet only, which is enough because each workbook built here has just
    // one. A key missing from the report reads as an empty object, so a wrong path shows up as a
    // failed comparison and not as a crash.
    static QJsonObject sheet_report(const std::string& path) {
        const QJsonArray reports = test::inspect_workbooks({path});
        return reports[0].toObject()["sheets"].toArray()[0].toObject();
    }

    // The pictures anchored at the cell, in the drawing's order.
    static std::vector<QJsonObject> pictures_at(const QJsonObject& sheet, int col, int row) {
        std::vector<QJsonObject> found;
        for (const auto& v : sheet["images"].toArray()) {
            const QJsonObject image = v.toObject();
            // The report counts columns and rows from 0 and the tests count from 1, so cell B2,
            // passed as (2, 2), matches from_col 1 and from_row 1.
            if (image["from_col"].toInt() == col - 1 && image["from_row"].toInt() == row - 1) found.push_back(image);
        }
        return found;
    }

    TempDir dir;
    // Collects across all runs of a test, so a loop that checks messages clears it first.
    // Otherwise a line from the previous pass would satisfy the check.
    log::Capture capture;
    Quiet events;
    // Adds up over the runs of a test until it is cleared. Workers write it under the mutex below.
    std::map<std::string, int> downloads;
    std::mutex mutex;
    // Addresses with "/fail/" fail from the start, and the retry test switches this off. Each test
    // gets a new fixture, so the change does not reach the others.
    std::atomic<bool> fail{true};
};

// Three pieces but two distinct addresses, with a full-width comma and an ASCII semicolon between
// them. The repeat shows that a picture is placed twice from one download.
const std::string kStrip = "https://g.test/a/200x100.png，https://g.test/b/50x100.png; https://g.test/a/200x100.png";

// Joins the addresses with a backslash and an n, not with a line break. The text goes inside a
// JSON string, where a raw line break is not allowed, and the JSON parser turns the escape into
// the real one.
std::string repeated(const std::string& prefix, int n, const std::string& size) {
    std::string text;
    for (int i = 1; i <= n; ++i) text += (i > 1 ? "\\n" : "") + prefix + std::to_string(i) + "/" + size + ".png";
    return text;
}

TEST_F(GalleryTest, StripsSideBySideInOrderShrunkToFitAndAnchoredEitherWay) {
    // Each column holds one situation: a strip above a single picture, a strip too wide for a
    // column, a failed download, an invalid piece, more addresses than a cell takes, and a cell
    // where everything fails.
    const std::string spec = R"({"sheets": [{"title": "S", "cells": {
        "B2": ")" + kStrip + R"(",
        "B3": "https://g.test/c/100x100.png",
        "C2": ")" + repeated("https://g.test/w", 6, "545x100") + R"(",
        "D2": "https://g.test/d/100x100.png https://g.test/fail/100x100.png",
        "E2": "https:// https://g.test/e/80x100.png",
        "F2": ")" + repeated("https://g.test/f", 22, "10x100") + R"(",
        "G2": "https://g.test/fail/1x1.png,https://g.test/fail/2x2.png"}}]})";
    const std::string input = dir.file("gallery.xlsx");
    test::make_workbook(spec, input);

    for (const Placement placement : {Placement::Floating, Placement::FloatingSized}) {
        SCOPED_TRACE(placement_name(placement));
        // Without this the second placement would add to the counts of the first, and the check
        // for one request would see 2.
        downloads.clear();
        JobSettings settings;
        settings.placement = placement;
        settings.several_links = SeveralLinks::All;
        // The second placement runs with four workers, so the order in a strip can't rest on the
        // order in which downloads finish.
        const JobOutcome outcome = run(input, settings, {}, placement == Placement::Floating ? 1 : 4);
        ASSERT_TRUE(outcome.success) << outcome.message;
        // One request per distinct address, repeats within a cell included.
        EXPECT_EQ(downloads["https://g.test/a/200x100.png"], 1);
        const QJsonObject sheet = sheet_report(output_workbook(outcome));
        const bool sized = placement == Placement::FloatingSized;

        // Sizes and offsets are in pixels, with the offset counted from the left edge of the
        // anchor cell. The checks multiply by 9525 to compare them in EMU.
        struct Want {
            std::uint32_t offset, width, height;
            std::string descr;
        };
        const auto check = [&](int col, int row, const std::vector<Want>& wants) {
            const std::vector<QJsonObject> got = pictures_at(sheet, col, row);
            // Guards the indexing below. Inside a lambda a failed ASSERT only leaves the lambda,
            // so the checks of the other cells still run.
            ASSERT_EQ(got.size(), wants.size());
            for (std::size_t i = 0; i < wants.size(); ++i) {
                SCOPED_TRACE(i);
                const QJsonObject& g = got[i];
                EXPECT_EQ(g["descr"].toString().toStdString(), wants[i].descr);
                EXPECT_EQ(g["col_off"].toDouble(), wants[i].offset * 9525.0);
                EXPECT_EQ(g["cx"].toDouble(), wants[i].width * 9525.0);
                EXPECT_EQ(g["cy"].toDouble(), wants[i].height * 9525.0);
                EXPECT_EQ(g["anchor"].toString(), sized ? "twoCell" : "oneCell");
                // Both corners lie in the same cell because the column is widened to hold the
                // whole strip. For the second picture of B2 the right corner is at 204 + 50 = 254
                // pixels.
                if (sized) {
                    const QJsonObject to = g["to"].toObject();
                    EXPECT_EQ(g["edit_as"].toString(), "twoCell");
                    EXPECT_EQ(to["col"].toInt(), col - 1);
                    EXPECT_EQ(to["row"].toInt(), row - 1);
                    EXPECT_EQ(to["col_off"].toDouble(), (wants[i].offset + wants[i].width) * 9525.0);
                    EXPECT_EQ(to["row_off"].toDouble(), wants[i].height * 9525.0);
                }
            }
        };
        // Each picture starts 4 pixels after the end of the one before: 0 + 200 + 4 = 204, then
        // 204 + 50 + 4 = 258. The strip ends at 458, the figure used for the column width below.
        check(2, 2, {{0, 200, 100, "https://g.test/a/200x100.png"}, {204, 50, 100, "https://g.test/b/50x100.png"},
                     {258, 200, 100, "https://g.test/a/200x100.png"}});
        check(2, 3, {{0, 100, 100, "https://g.test/c/100x100.png"}});
        // Six of 545 and five gaps are wider than 255 characters: all shrink together.
        const double scale = (255 * 7 - 5 * 4) / (6 * 545.0);
        // Cutting off the fraction gives 294 by 53 pixels and keeps the strip within the limit: 6
        // * 294 + 20 = 1784.
        const auto w = static_cast<std::uint32_t>(std::trunc(545 * scale));
        const auto h = static_cast<std::uint32_t>(std::trunc(100 * scale));
        std::vector<Want> wide;
        for (std::uint32_t i = 0; i < 6; ++i)
            wide.push_back({i * (w + 4), w, h, "https://g.test/w" + std::to_string(i + 1) + "/545x100.png"});
        check(3, 2, wide);
        check(4, 2, {{0, 100, 100, "https://g.test/d/100x100.png"}});
        // The first piece is invalid and gets no picture, yet the second one starts at 0: a piece
        // that fails leaves no gap.
        check(5, 2, {{0, 80, 100, "https://g.test/e/80x100.png"}});
        // Of 22 addresses the first 20 become pictures. The last two are named in the cell's text
        // and checked there.
        EXPECT_EQ(pictures_at(sheet, 6, 2).size(), 20u);

        // The widest strip of the column wins; the row is as high as one picture.
        const QJsonObject widths = sheet["col_widths"].toObject();
        // Column B also holds the single picture of B3, 100 pixels wide, but the strip's 458
        // pixels decide the width.
        EXPECT_DOUBLE_EQ(widths["B"].toObject()["width"].toDouble(), 458 / 7.0);
        EXPECT_DOUBLE_EQ(widths["C"].toObject()["width"].toDouble(), (6 * w + 20) / 7.0);
        EXPECT_LE(widths["C"].toObject()["width"].toDouble(), 255.0);
        // 100 pixels are 75 points at 96 dpi. The shrunk strip in C2 is only 53 pixels high and
        // does not lower the row.
        EXPECT_DOUBLE_EQ(sheet["row_heights"].toObject()["2"].toObject()["height"].toDouble(), 75.0);

        // No address is lost: a cell keeps a line for each one without its picture.
        const QJsonObject cells = sheet["cells"].toObject();
        // Each address of B2 has its picture, so no text is left in the cell.
        EXPECT_EQ(cells["B2"].toObject()["value"].toString().toStdString(), "");
        EXPECT_EQ(cells["D2"].toObject()["value"].toString().toStdString(),
                  "[下载图片失败], 原因: HTTP 404，请添加客服微信获取本地处理工具，可无限制处理"
                  "https://g.test/fail/100x100.png");
        EXPECT_EQ(cells["E2"].toObject()["value"].toString().toStdString(), "处理图片时出错 链接无效: https:// https://");
        EXPECT_EQ(cells["F2"].toObject()["value"].toString().toStdString(),
                  "每个单元格最多放 20 张图片，未处理 https://g.test/f21/10x100.png\n"
                  "每个单元格最多放 20 张图片，未处理 https://g.test/f22/10x100.png");

        // A strip whose every piece fails keeps every address in its note.
        EXPECT_TRUE(pictures_at(sheet, 7, 2).empty());
        const std::string note = "[下载图片失败], 原因: HTTP 404，请添加客服微信获取本地处理工具，可无限制处理";
        EXPECT_EQ(cells["G2"].toObject()["value"].toString().toStdString(),
                  note + "https://g.test/fail/1x1.png\n" + note + "https://g.test/fail/2x2.png");

        // One row per failed address, with its place in the cell.
        const std::vector<std::uint8_t> bytes = test::read_file(outcome.failure_list);
        const std::string list(bytes.begin(), bytes.end());
        // The number counts the pieces as written in the cell, failed ones included: D2 fails at
        // its second, E2 at its first, and F2 passes the limit up to its 22nd.
        EXPECT_NE(list.find("D2 第2张,https://g.test/fail/100x100.png"), std::string::npos) << list;
        EXPECT_NE(list.find("E2 第1张,https://"), std::string::npos) << list;
        EXPECT_NE(list.find("F2 第22张,https://g.test/f22/10x100.png"), std::string::npos) << list;
        const std::string& summary = events.texts.back();
        // 32 pictures are 3 in B2, 1 in B3, 6 in C2, 1 each in D2 and E2, and 20 in F2. The 6
        // failures are one each in D2 and E2 and two each in F2 and G2. G2 still counts as a cell
        // of several pictures although it got none, while B3 with its one address does not.
        EXPECT_NE(summary.find("- 成功处理图片: 32 张"), std::string::npos) << summary;
        EXPECT_NE(summary.find("- 处理失败: 6 张"), std::string::npos) << summary;
        EXPECT_NE(summary.find("- 多图单元格: 6 个"), std::string::npos) << summary;

        // Our own reader finds each picture at its cell.
        Expected<xlsx::Workbook> book = xlsx::Workbook::load(output_workbook(outcome));
        ASSERT_TRUE(book);
        const Expected<std::vector<xlsx::WorkbookPicture>> read = book->pictures();
        ASSERT_TRUE(read);
        // The width is part of the compared text, so a swapped order or a wrong size shows up, and
        // the repeated address must appear twice.
        std::vector<std::string> in_b2;
        for (const xlsx::WorkbookPicture& p : *read)
            if (p.cell.row == 2 && p.cell.col == 2) in_b2.push_back(p.descr + " " + std::to_string(p.width_px));
        EXPECT_EQ(in_b2, (std::vector<std::string>{"https://g.test/a/200x100.png 200", "https://g.test/b/50x100.png 50",
                                                   "https://g.test/a/200x100.png 200"}));
    }
}

// At the top-left of a range merged across columns: a range that already holds
// the strip keeps its widths (and the later pictures of its columns don't narrow
// them), one too narrow widens its first column as an unmerged cell would, and
// one wider than 255 characters lets the strip be as wide as the range.
TEST_F(GalleryTest, AStripInAMergedRangeKeepsWithinItsWidth) {
    const std::string spec = R"({"sheets": [{"title": "S", "cells": {
        "B2": "https://g.test/m/200x100.png https://g.test/n/150x100.png",
        "B3": "https://g.test/c/50x100.png",
        "F2": "https://g.test/m/200x100.png https://g.test/n/150x100.png",
        "I2": ")" + repeated("https://g.test/v", 4, "545x100") + R"("},
        "merged": ["B2:D2", "F2:G2", "I2:K2"],
        "col_widths": {"B": 10, "C": 20, "D": 30, "F": 5, "G": 5, "I": 120, "J": 120, "K": 120}}]})";
    const std::string input = dir.file("merged.xlsx");
    test::make_workbook(spec, input);

    // A floating picture is checked by its offset from the first column of the range, even where
    // that runs past the column's own width. The corner fields apply to the floating-sized run
    // only, with columns counted from 0.
    struct Want {
        std::uint32_t offset, width;
        int from_col, from_off, to_col, to_off;  // floating-sized corners: column letter index, pixels
    };
    struct Case {
        int col, last_col;  // the merged range's columns
        std::vector<Want> pictures;
    };
    // Offsets become corners by taking off the widths of the columns passed. In B:D the second
    // picture starts at 204 - 70 = 134 in C and ends at 354 - 70 - 140 = 144 in D. In I:K the
    // strip is 4 * 545 + 12 = 2192 pixels, so its end is 2192 - 1680 = 512 in K.
    const std::vector<Case> cases{
        // B:D are 70 + 140 + 210 pixels: the second picture starts in C and ends in D.
        {2, 4, {{0, 200, 1, 0, 2, 130}, {204, 150, 2, 134, 3, 144}}},
        // F:G are 70 pixels: F takes the strip, both corners in F.
        {6, 7, {{0, 200, 5, 0, 5, 200}, {204, 150, 5, 204, 5, 354}}},
        // I:K are 3 x 840 pixels: four of 545 and three gaps stay unshrunk past 255 characters.
        {9, 11, {{0, 545, 8, 0, 8, 545}, {549, 545, 8, 549, 9, 254}, {1098, 545, 9, 258, 9, 803},
             {1647, 545, 9, 807, 10, 512}}},
    };
    for (const Placement placement : {Placement::Floating, Placement::FloatingSized}) {
        SCOPED_TRACE(placement_name(placement));
        // Both placements must log the messages checked at the end, so the lines of the first pass
        // may not stand in for the second.
        capture.clear();
        JobSettings settings;
        settings.placement = placement;
        settings.several_links = SeveralLinks::All;
        const JobOutcome outcome = run(input, settings);
        ASSERT_TRUE(outcome.success) << outcome.message;
        const QJsonObject sheet = sheet_report(output_workbook(outcome));
        const bool sized = placement == Placement::FloatingSized;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.col);
            // A floating-sized picture may start in a later column of the range.
            std::vector<QJsonObject> got;
            // Going through the columns from left to right keeps the strip's order, because a
            // later picture never starts in an earlier column.
            for (int col = c.col; col <= c.last_col; ++col)
                for (const QJsonObject& image : pictures_at(sheet, col, 2)) got.push_back(image);
            ASSERT_EQ(got.size(), c.pictures.size());
            for (std::size_t i = 0; i < got.size(); ++i) {
                SCOPED_TRACE(i);
                const Want& want = c.pictures[i];
                EXPECT_EQ(got[i]["cx"].toDouble(), want.width * 9525.0);
                EXPECT_EQ(got[i]["cy"].toDouble(), 100 * 9525.0);
                if (!sized) {
                    EXPECT_EQ(got[i]["col_off"].toDouble(), want.offset * 9525.0);
                    continue;
                }
                const QJsonObject to = got[i]["to"].toObject();
                EXPECT_EQ(got[i]["from_col"].toInt(), want.from_col);
                EXPECT_EQ(got[i]["col_off"].toDouble(), want.from_off * 9525.0);
                EXPECT_EQ(to["col"].toInt(), want.to_col);
                EXPECT_EQ(to["col_off"].toDouble(), want.to_off * 9525.0);
                EXPECT_EQ(to["row_off"].toDouble(), 100 * 9525.0);
            }
        }
        // B3's picture sits in B unshrunk, and B stays as wide as the merged range had it.
        const std::vector<QJsonObject> b3 = pictures_at(sheet, 2, 3);
        ASSERT_EQ(b3.size(), 1u);
        // B3's picture is 50 pixels wide, less than the 70 of column B, and must not pull the
        // column in to its own width.
        EXPECT_EQ(b3[0]["cx"].toDouble(), 50 * 9525.0);

        const QJsonObject widths = sheet["col_widths"].toObject();
        // Only F changes, from 5 characters to the 354 / 7 that its strip needs. The second column
        // of that range, G, keeps its 5.
        for (const auto& [letter, width] : std::vector<std::pair<std::string, double>>{
                 {"B", 10}, {"C", 20}, {"D", 30}, {"F", 354 / 7.0}, {"G", 5}, {"I", 120}, {"J", 120}, {"K", 120}}) {
            SCOPED_TRACE(letter);
            EXPECT_DOUBLE_EQ(widths[QString::fromStdString(letter)].toObject()["width"].toDouble(), width);
        }
        EXPECT_DOUBLE_EQ(sheet["row_heights"].toObject()["2"].toObject()["height"].toDouble(), 75.0);
        EXPECT_TRUE(capture.contains(log::Level::Info, "合并单元格 B2 宽度 420 像素，放得下图片所需宽度 354 像素，保持列宽"));
        EXPECT_TRUE(capture.contains(log::Level::Info, "更新列 F 宽度: 0 -> " + text::format_double_repr(354 / 7.0)));
    }
}

TEST_F(GalleryTest, FirstTakesTheFirstAddressAndSkipStaysAsItWas) {
    const std::string input = dir.file("first.xlsx");
    test::make_workbook(R"({"sheets": [{"title": "S", "cells": {"B2": ")" + kStrip + R"("}}]})", input);
    for (const SeveralLinks several : {SeveralLinks::First, SeveralLinks::Skip}) {
        SCOPED_TRACE(several_links_name(several));
        capture.clear();
        JobSettings settings;
        settings.several_links = several;
        const JobOutcome outcome = run(input, settings);
        ASSERT_TRUE(outcome.success) << outcome.message;
        const QJsonObject sheet = sheet_report(output_workbook(outcome));
        const std::vector<QJsonObject> got = pictures_at(sheet, 2, 2);
        const std::string& summary = events.texts.back();
        // Taking just the first address is a choice and not a failure, so the two others leave no
        // failure list, and the cell still counts as one with several pictures.
        if (several == SeveralLinks::First) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0]["descr"].toString().toStdString(), "https://g.test/a/200x100.png");
            EXPECT_TRUE(capture.contains(log::Level::Info, "单元格 B2 含有 3 个图片链接，只取第一张"));
            EXPECT_NE(summary.find("- 多图单元格: 1 个"), std::string::npos) << summary;
            EXPECT_TRUE(outcome.failure_list.empty());
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(summary.find("多图单元格"), std::string::npos) << summary;
            EXPECT_EQ(outcome.skipped_cells, 1);
            // A skipped cell keeps its text exactly as written, separators included.
            EXPECT_EQ(sheet["cells"].toObject()["B2"].toObject()["value"].toString().toStdString(), kStrip);
        }
    }
}

TEST_F(GalleryTest, AStripIsRefusedInAnInCellPlacementBeforeTheRun) {
    const std::string input = dir.file("cell.xlsx");
    test::make_workbook(R"({"sheets": [{"title": "S", "cells": {"B2": ")" + kStrip + R"("}}]})", input);
    for (const Placement placement : {Placement::ExcelCell, Placement::WpsCell}) {
        JobSettings settings;
        settings.placement = placement;
        settings.several_links = SeveralLinks::All;
        // The addresses themselves would download, so only the combination of strip and placement
        // can cause the refusal.
        const JobOutcome outcome = run(input, settings);
        EXPECT_FALSE(outcome.success);
        EXPECT_TRUE(outcome.bad_input);
        EXPECT_NE(outcome.message.find("只能用于浮动图片"), std::string::npos) << outcome.message;
        // The refusal has to come before anything is written, so not even a run folder may appear
        // in the output folder.
        EXPECT_TRUE(test::folder_entries(dir.file("out")).empty());
    }
}

TEST_F(GalleryTest, RetryFetchesOnlyTheFailedPiecesIntoTheirPlaces) {
    const std::string input = dir.file("retry.xlsx");
    test::make_workbook(
        R"({"sheets": [{"title": "S", "cells": {"B2": "https://g.test/a/60x100.png|https://g.test/fail/40x100.png|https://g.test/c/30x100.png"}}]})",
        input);
    JobSettings settings;
    settings.several_links = SeveralLinks::All;
    const JobOutcome first = run(input, settings);
    ASSERT_TRUE(first.success) << first.message;
    // The failed middle piece is left out, so the strip holds two pictures for now and the third
    // address stands second.
    EXPECT_EQ(pictures_at(sheet_report(output_workbook(first)), 2, 2).size(), 2u);
    // The retry below is given default settings, so the choice of all addresses has to come from
    // this file in the run folder.
    const std::vector<std::uint8_t> kept = test::read_file(first.output_dir + "/运行设置.txt");
    EXPECT_NE(std::string(kept.begin(), kept.end()).find("several_links\tall"), std::string::npos);

    downloads.clear();
    // From here the address that failed downloads normally. The counts were cleared just before,
    // so they show the retry's requests alone.
    fail = false;
    // output_workbook takes whichever .xlsx it meets first, so the old one must not be left to be
    // mistaken for the retry's.
    std::filesystem::remove(std::filesystem::u8path(output_workbook(first)));
    const JobOutcome second = run({}, {}, first.output_dir);
    ASSERT_TRUE(second.success) << second.message;
    // Comparing the whole map also proves that the two pictures fetched in the first run were not
    // requested again.
    EXPECT_EQ(downloads, (std::map<std::string, int>{{"https://g.test/fail/40x100.png", 1}}));
    const QJsonObject sheet = sheet_report(output_workbook(second));
    const std::vector<QJsonObject> got = pictures_at(sheet, 2, 2);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1]["descr"].toString().toStdString(), "https://g.test/fail/40x100.png");
    // The recovered picture returns to the second place at 60 + 4 = 64, where the third one had
    // moved up, and the third goes on to 64 + 40 + 4 = 108.
    EXPECT_EQ(got[1]["col_off"].toDouble(), 64 * 9525.0);
    EXPECT_EQ(got[2]["col_off"].toDouble(), 108 * 9525.0);
    const QJsonObject b2 = sheet["cells"].toObject()["B2"].toObject();
    // The failure note must be gone. An empty cell may be missing from the report, null or an
    // empty string, and each of these is accepted.
    EXPECT_TRUE(b2.isEmpty() || b2["value"].isNull() || b2["value"].toString().isEmpty());
}

}  // namespace
}  // namespace norvelle::processing

namespace norvelle::processing {
namespace {

// Pictures by code with several matches in the folder: all of them, the plain name first, then by number.
TEST_F(GalleryTest, EveryMatchOfACodeGoesSideBySideInTheOrderOfItsNumber) {
    // The files are created out of order and differ in width, so neither the order of creation nor
    // a swapped pair could give the expected offsets.
    TempDir pictures;
    for (const auto& [name, width] :
         std::vector<std::pair<std::string, std::uint32_t>>{{"A1-3.png", 20}, {"A1.png", 30}, {"A1_2.png", 40}})
        std::ofstream(std::filesystem::u8path(pictures.file(name)), std::ios::binary) << test::make_png(width, 100);
    const std::string input = dir.file("codes.xlsx");
    // A1 holds the heading that code_column names, and A2 holds the code, which happens to read
    // "A1" as well. The pictures are looked for in B2, the cell to the right of the code.
    test::make_workbook(R"({"sheets": [{"title": "S", "cells": {"A1": "货号", "A2": "A1"}}]})", input);
    JobSettings settings;
    settings.image_source = ImageSource::Folder;
    settings.image_folder = pictures.str();
    settings.code_column = "货号";
    settings.several_links = SeveralLinks::All;
    const JobOutcome outcome = run(input, settings);
    ASSERT_TRUE(outcome.success) << outcome.message;
    const std::vector<QJsonObject> got = pictures_at(sheet_report(output_workbook(outcome)), 2, 2);
    ASSERT_EQ(got.size(), 3u);
    std::vector<std::string> order;
    for (const QJsonObject& g : got)
        order.push_back(g["descr"].toString().toStdString() + "@" + std::to_string(g["col_off"].toInt() / 9525));
    // Widths of 30, 40 and 20 pixels with gaps of 4 put the second picture at 34 and the third at
    // 34 + 40 + 4 = 78. The separator before the number, underscore or hyphen, makes no difference
    // to the order.
    EXPECT_EQ(order, (std::vector<std::string>{"A1.png@0", "A1_2.png@34", "A1-3.png@78"}));
}

}  // namespace
}  // namespace norvelle::processing
