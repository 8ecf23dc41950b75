// The workbook pass driven directly, with an offline fetcher in place of the
// network: which cells yield which address, the texts of a whole pass, the run
// folder, the output name, the saved views, failures and stopping.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <set>
#include <thread>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "processing/image_fetcher.h"
#include "processing/job.h"
#include "processing/run_journal.h"
#include "support/test_support.h"
#include "processing/walk_fixtures.h"
#include "xlsx/package_fixture.h"

namespace norvelle::processing {
namespace {

using test::TempDir;

// The job reports to this object while it runs, and the tests read it afterwards. It keeps three
// separate lists: bar holds phases, count and finished cells in the order they came, but how they
// interleave with texts or records is not kept.
struct Recorder : JobEvents {
    std::vector<std::string> texts;
    std::vector<StatusRecord> records;
    std::vector<std::string> bar;  // phases, the count and each ended cell, in order
    void progress(const std::string& text) override { texts.push_back(text); }
    void status(const StatusRecord& record) override { records.push_back(record); }
    void phase(JobPhase p) override {
        // Names Loading and Processing; whatever other phase arrives is written as "saving", so a
        // new phase would need a name here to be told apart.
        bar.push_back(p == JobPhase::Loading ? "loading" : p == JobPhase::Processing ? "processing" : "saving");
    }
    void cells_counted(int total) override { bar.push_back("counted " + std::to_string(total)); }
    void cell_finished(int done, int total) override {
        bar.push_back("done " + std::to_string(done) + "/" + std::to_string(total));
    }
};

// One placed cell as the tests expect to see it. run_job builds these from two sources: sheet,
// coordinate and address from the journal in the run folder, the row total from the status
// records.
struct Handled {
    std::string sheet;
    std::string coordinate;
    std::string address;
    std::uint32_t total_rows = 0;
    bool operator==(const Handled& o) const {
        return sheet == o.sheet && coordinate == o.coordinate && address == o.address && total_rows == o.total_rows;
    }
};
// Lets gtest print a readable cell when two lists of Handled differ, instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Handled& h) {
    return os << h.sheet << "!" << h.coordinate << " " << h.address << " rows=" << h.total_rows;
}

// Both parts are read as UTF-8, which keeps the Chinese names intact on every platform, and the
// join uses the platform's own separator. The results are compared as text with paths the job
// reports, so the separator has to match.
std::string join_native(const std::string& folder, const std::string& name) {
    return (std::filesystem::u8path(folder) / std::filesystem::u8path(name)).u8string();
}

std::vector<std::string> sorted_names(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// The closing text for a run without skipped cells; a run that has some carries one more line.
// failure_list goes in unchanged before the log path, so a caller may append the lines that follow
// the list's name.
std::string summary(int success, int failed, const std::string& output_dir, const std::string& failure_list = {}) {
    return "\n处理完成:\n- 成功处理图片: " + std::to_string(success) + " 张\n- 处理失败: " + std::to_string(failed) +
           " 张\n- 总计处理: " + std::to_string(success + failed) + " 张\n- 输出目录: " + output_dir +
           (failure_list.empty() ? std::string() : "\n- 失败清单: " + failure_list) +
           "\n- 运行日志: " + join_native(output_dir, "运行日志.txt");
}

// A picture of one red pixel: what every offline download delivers.
const std::string kPixelPng = std::string(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0\x90wS\xde\0\0\0\x0cIDAT\x08\xd7"
    "c\xf8\xcf\xc0\0\0\x03\x01\x01\0\x18\xdd\x8d\xb0\0\0\0\0IEND\xae" "B`\x82",
    69);

// Stands in for the network: every address is an image, and every download
// writes kPixelPng to its target. `during` runs inside each download first (it
// may throw, or raise a flag); false from it makes the transfer fail.
class OfflineFetcher : public ImageFetcher {
public:
    // Keeps a reference, not a copy, so the function must outlive the fetcher. A temporary passed
    // here would dangle as soon as the constructor returned.
    explicit OfflineFetcher(const std::function<bool(const std::string&)>& during) : during_(during) {}
    fetch::ProbeAnswer probe(const std::string& url) override { return {url, true, false}; }
    fetch::DownloadResult download(const std::string& url, const std::string& target,
                                   const std::optional<fetch::ProbeAnswer>&) override {
        // An empty function is allowed and means that nothing happens during the download. A
        // refusal returns before the file is opened, so a failed transfer leaves nothing at the
        // target.
        if (during_ && !during_(url)) return {fetch::DownloadResult::Kind::Failed, "传输已中止", target};
        // Binary mode keeps the line-end bytes inside the picture as they are. The stream is a
        // temporary, so the file is written and closed at the end of this statement, before the
        // result says it was downloaded.
        std::ofstream(std::filesystem::u8path(target), std::ios::binary) << kPixelPng;
        return {fetch::DownloadResult::Kind::Downloaded, "", target};
    }

private:
    const std::function<bool(const std::string&)>& during_;
};

// A test sets during, stop or finish_early as it needs, calls run_job, and then reads events,
// handled and capture. No network is involved: the job gets an OfflineFetcher wherever it would
// make a real one.
class WalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto fixed = std::chrono::system_clock::from_time_t(1767225600);  // 2026-01-01
        clock::set_now_for_testing([fixed] { return fixed; });
        // Formatted in local time by the same clock functions the job uses, so the expected folder
        // and file names hold in whatever time zone the tests run.
        stamp = clock::format_local(fixed, "%Y%m%d_%H%M%S");
    }
    void TearDown() override { clock::set_now_for_testing({}); }

    // One cell at a time, as the walk's order is what these tests look at.
    JobOutcome run_job(const std::string& input, const std::string& output, JobSettings settings = {}) {
        // Starts each run with empty lists, so a test that runs several jobs reads the events of
        // the last one alone.
        events = Recorder{};
        Job job(input, output, events);
        // The factory captures the fixture, and each fetcher refers to its member during. The
        // options and the network passed in are ignored.
        job.set_fetchers_for_testing([this](const fetch::FetchOptions&, std::shared_ptr<fetch::Network>) {
            return std::make_unique<OfflineFetcher>(during);
        });
        if (stop) job.set_stop_flag(stop);
        if (finish_early) job.set_finish_early_flag(finish_early);
        // Overrides whatever the caller put in settings, so a test cannot ask for more workers
        // through this helper.
        settings.jobs = 1;
        const JobOutcome outcome = job.run(settings);
        // Cleared before the early return, so after a run without an output folder, such as a
        // cancelled one, handled is empty and does not show the previous run's cells.
        handled.clear();
        if (outcome.output_dir.empty()) return outcome;
        // The placed cells, in walk order, each with the status record it sent.
        const std::vector<JournalEntry> placed = read_journal(outcome.output_dir);
        for (const JournalEntry& entry : placed) {
            // Stays "0/0" when no record fits. The cell then gets a row total of 0, and the
            // comparison with the expected list fails instead of the lookup.
            std::string row = "0/0";
            // Pairs the n-th journal entry with the record whose success count is n: the first
            // entry, with handled still empty, looks for success == 1. A failed cell repeats the
            // count before it, so several records can match, and the last one is taken.
            for (const StatusRecord& r : events.records)
                if (r.success == static_cast<int>(handled.size()) + 1) row = r.row;
            // A row such as "1/15" gives 15; the part before the slash is dropped.
            handled.push_back({entry.sheet, entry.cell, entry.address,
                               static_cast<std::uint32_t>(std::stoul(row.substr(row.find('/') + 1)))});
        }
        return outcome;
    }

    // The texts of the walk and the job, without those of each cell's steps.
    std::vector<std::string> walk_texts() const {
        std::vector<std::string> texts;
        for (const std::string& t : events.texts) {
            bool step = false;
            // These are the beginnings of the texts that report one cell's progress. A new step
            // text would have to be added here, or it would turn up in the exact list that the
            // whole-pass test compares.
            for (const char* prefix : {"判断URL是否为图片", "确认为图片URL准备下载", "准备下载图片: ", "下载图片成功", "成功压缩图片"})
                step = step || t.rfind(prefix, 0) == 0;
            if (!step) texts.push_back(t);
        }
        return texts;
    }

    TempDir dir;
    // Lives as long as the test, so messages of several runs pile up in it. Tests that look at one
    // run out of several clear it first.
    log::Capture capture;
    Recorder events;
    std::vector<Handled> handled;
    std::function<bool(const std::string&)> during;
    std::string stamp;
    // Not owned: these two point at a flag local to the test, so it must outlive each run_job
    // call. Null means the job is given no flag.
    const std::atomic<bool>* stop = nullptr;
    const std::atomic<bool>* finish_early = nullptr;
};

TEST_F(WalkTest, AddressRulesPickTextFirstThenHyperlinkAndSkipSeveralAddresses) {
    const std::string input = dir.file("rules.xlsx");
    test::make_workbook(R"({"sheets": [{"title": "Links", "cells": {
        "A1": {"value": "https://t.test/text.png", "hyperlink": "https://t.test/link.png"},
        "A2": {"value": "图片 https://t.test/words.png", "hyperlink": "https://t.test/words-link.png"},
        "A3": "HTTP://T.TEST/CAPS.PNG",
        "B3": "http://t.test/plain.jpg",
        "A4": " https://t.test/blank.png",
        "A5": {"value": 42, "hyperlink": "https://t.test/number.png"},
        "A6": {"value": "查看图片", "hyperlink": "https://t.test/caption.png"},
        "A7": "https://t.test/a.png?from=http://t.test/b.png",
        "A8": "https://t.test/1.png https://t.test/2.png",
        "A9": "https://t.test/1.png\nhttps://t.test/2.png",
        "A10": {"value": "目录", "hyperlink": "#'Links'!A1"},
        "A11": "=A1",
        "A12": {"value": null, "hyperlink": "https://t.test/empty.png"},
        "A13": {"value": "查看", "hyperlink": "https://t.test/x.png?next=https://t.test/y.png"},
        "A14": {"value": "ftp://t.test/f.png", "hyperlink": "mailto:a@t.test"},
        "C15": "HTTPS://t.test/upper-s.png"
    }}]})",
                        input);
    const auto before = test::read_file(input);

    const JobOutcome outcome = run_job(input, dir.str());
    ASSERT_TRUE(outcome.success) << outcome.message;

    // Row by row, and within a row from column A: B3 comes between A3 and A5.
    const std::vector<Handled> expected{
        {"Links", "A1", "https://t.test/text.png", 15},    {"Links", "A2", "https://t.test/words-link.png", 15},
        {"Links", "B3", "http://t.test/plain.jpg", 15},    {"Links", "A5", "https://t.test/number.png", 15},
        {"Links", "A6", "https://t.test/caption.png", 15}, {"Links", "A12", "https://t.test/empty.png", 15},
    };
    // The row total is 15 for each cell because the sheet reaches down to C15, although C15 itself
    // yields nothing.
    EXPECT_EQ(handled, expected);

    std::vector<std::string> hyperlink_logs;
    for (const std::string& m : capture.messages(log::Level::Info))
        if (m.rfind("超链接值为", 0) == 0) hyperlink_logs.push_back(m);
    // A link is logged when it is the one chosen. A1 is absent, as its text won, while A13 is
    // present although it is skipped afterwards: the link is read before its addresses are
    // counted.
    EXPECT_EQ(hyperlink_logs, (std::vector<std::string>{
                                  "超链接值为https://t.test/words-link.png",
                                  "超链接值为https://t.test/number.png",
                                  "超链接值为https://t.test/caption.png",
                                  "超链接值为https://t.test/empty.png",
                                  "超链接值为https://t.test/x.png?next=https://t.test/y.png",
                              }));

    int skipped_texts = 0;
    for (const std::string& t : events.texts) skipped_texts += t == "检测到单元格含有多个图片链接，跳过处理";
    EXPECT_EQ(skipped_texts, 4);  // A7, A8, A9, A13
    // Each skipped cell is named in the log, listed in the failure list and counted in the summary.
    std::vector<std::string> skipped_logs;
    for (const std::string& m : capture.messages(log::Level::Info))
        if (m.rfind("这个单元格含有多个图片链接，跳过处理", 0) == 0) skipped_logs.push_back(m);
    std::vector<std::string> expected_logs;
    for (const char* cell : {"A7", "A8", "A9", "A13"})
        expected_logs.push_back(std::string("这个单元格含有多个图片链接，跳过处理: 工作表 [Links] 单元格 ") + cell);
    EXPECT_EQ(skipped_logs, expected_logs);
    const auto bytes = test::read_file(join_native(outcome.output_dir, "失败清单_" + stamp + ".csv"));
    const std::string list(bytes.begin(), bytes.end());
    // The list opens with the UTF-8 byte order mark and ends its lines with CR LF, and the
    // comparison covers every byte of it.
    std::string expected_list = "\xEF\xBB\xBF工作表,单元格,图片地址,类别,原因,说明\r\n";
    // The rows stand in walk order. A9 is the one address in quotes, because it contains a line
    // feed, which would otherwise end the CSV row.
    for (const auto& [cell, text] : std::vector<std::pair<std::string, std::string>>{
             {"A7", "https://t.test/a.png?from=http://t.test/b.png"},
             {"A8", "https://t.test/1.png https://t.test/2.png"},
             {"A9", "\"https://t.test/1.png\nhttps://t.test/2.png\""},
             {"A13", "https://t.test/x.png?next=https://t.test/y.png"}})
        expected_list += "Links," + cell + "," + text +
                         ",已跳过,检测到单元格含有多个图片链接，跳过处理,单元格中有多个链接，每个单元格只能放一个链接\r\n";
    EXPECT_EQ(list, expected_list);
    // The total of 6 covers the placed pictures; the 4 skipped cells get a line of their own and
    // are not added to it.
    EXPECT_NE(events.texts.back().find("\n- 总计处理: 6 张\n- 已跳过: 4 个单元格\n- 输出目录: "), std::string::npos)
        << events.texts.back();

    EXPECT_EQ(test::read_file(input), before);
    // Skipped cells keep their text in the saved copy.
    const std::string output = join_native(outcome.output_dir, "rules_处理完成_" + stamp + ".xlsx");
    // Takes the first report, its first sheet and that sheet's cells by coordinate, so a failed
    // read would show up as empty values in the checks below.
    const QJsonObject cells = test::inspect_workbooks({output})[0].toObject()["sheets"].toArray()[0]
                                  .toObject()["cells"].toObject();
    EXPECT_EQ(cells["A7"].toObject()["value"].toString().toStdString(),
              "https://t.test/a.png?from=http://t.test/b.png");
    EXPECT_EQ(cells["A9"].toObject()["value"].toString().toStdString(),
              "https://t.test/1.png\nhttps://t.test/2.png");
}

// A formula is judged by its formula, also in the cells that share another
// cell's formula text (Excel writes a filled-down column that way), so a
// column of computed addresses is skipped whole, not all but its first cell.
TEST_F(WalkTest, FormulaCellsYieldNoAddressEvenWhenTheyShareTheirFormula) {
    // C2 holds the formula's text, while C3 and C4 refer to it through si="0" with an empty f
    // element, once self-closing and once as a pair of tags. All three carry a cached result that
    // looks like an address, so a reader that took the value would wrongly yield them.
    const std::string sheet = test::worksheet_xml(
        "<sheetData>"
        "<row r=\"2\"><c r=\"C2\" t=\"str\"><f t=\"shared\" ref=\"C2:C4\" si=\"0\">\"https://a.test/\"&amp;B2</f>"
        "<v>https://a.test/1.png</v></c><c r=\"D2\" t=\"inlineStr\"><is><t>https://a.test/d2.png</t></is></c></row>"
        "<row r=\"3\"><c r=\"C3\" t=\"str\"><f t=\"shared\" si=\"0\"/><v>https://a.test/2.png</v></c></row>"
        "<row r=\"4\"><c r=\"C4\" t=\"str\"><f t=\"shared\" si=\"0\"></f><v>https://a.test/3.png</v></c></row>"
        "</sheetData>");
    const std::string input = dir.file("shared.xlsx");
    test::write_zip(input, test::workbook_parts({{"S", sheet}}));

    const JobOutcome outcome = run_job(input, dir.str());
    ASSERT_TRUE(outcome.success) << outcome.message;
    // D2 is plain text in the same row as C2, which shows that the cell is skipped and not its
    // row. The total is 4, the last row of the formula column.
    EXPECT_EQ(handled, (std::vector<Handled>{{"S", "D2", "https://a.test/d2.png", 4}}));
}

TEST_F(WalkTest, CellsWhosePictureIsTheirValueYieldNoAddressThoughTheyKeepALink) {
    // vm 1 is a rich value (Excel's picture in a cell), vm 2 metadata of another kind.
    const std::string metadata =
        "<metadata xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
        "<metadataTypes count=\"2\"><metadataType name=\"XLRICHVALUE\" minSupportedVersion=\"120000\"/>"
        "<metadataType name=\"OTHER\" minSupportedVersion=\"120000\"/></metadataTypes>"
        "<valueMetadata count=\"2\"><bk><rc t=\"1\" v=\"0\"/></bk><bk><rc t=\"2\" v=\"0\"/></bk></valueMetadata></metadata>";
    // vm counts from 1 into valueMetadata, whose t counts from 1 into metadataTypes: vm="1" leads
    // to XLRICHVALUE, vm="2" to OTHER. A1 and C1 are otherwise alike, both showing #VALUE!, so the
    // metadata alone tells them apart. B1 holds its picture through a DISPIMG formula, and D1 is
    // empty but for its link.
    const std::string sheet = test::worksheet_xml(
        "<sheetData><row r=\"1\"><c r=\"A1\" t=\"e\" vm=\"1\"><v>#VALUE!</v></c>"
        "<c r=\"B1\" t=\"str\"><f>_xlfn.DISPIMG(\"ID_0123456789ABCDEF0123456789ABCDEF\",1)</f><v></v></c>"
        "<c r=\"C1\" t=\"e\" vm=\"2\"><v>#VALUE!</v></c><c r=\"D1\"/></row></sheetData>"
        "<hyperlinks><hyperlink ref=\"A1\" r:id=\"rId1\"/><hyperlink ref=\"B1\" r:id=\"rId2\"/>"
        "<hyperlink ref=\"C1\" r:id=\"rId3\"/><hyperlink ref=\"D1\" r:id=\"rId4\"/></hyperlinks>");
    auto parts = test::workbook_parts(
        {{"S", sheet, test::hyperlink_rels({"https://a.test/a.png", "https://a.test/b.png", "https://a.test/c.png",
                                            "https://a.test/d.png"})}},
        {}, {{"xl/metadata.xml", metadata}});
    // Package parts are found through relationships. The metadata part therefore needs an entry in
    // the workbook's list, placed just before its closing tag, or the vm numbers would lead
    // nowhere.
    for (auto& [name, bytes] : parts) {
        if (name == "xl/_rels/workbook.xml.rels")
            bytes.insert(bytes.find("</Relationships>"),
                         "<Relationship Id=\"rIdM\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                         "relationships/sheetMetadata\" Target=\"metadata.xml\"/>");
    }
    const std::string input = dir.file("pictures.xlsx");
    test::write_zip(input, parts);

    const JobOutcome outcome = run_job(input, dir.str());
    ASSERT_TRUE(outcome.success) << outcome.message;
    // Both left cells have a link and no picture of their own: C1 in spite of its error value, D1
    // although it has no value at all.
    EXPECT_EQ(handled, (std::vector<Handled>{{"S", "C1", "https://a.test/c.png", 1}, {"S", "D1", "https://a.test/d.png", 1}}));
}

TEST(AddressPrefixes, CountsEveryNonOverlappingMatch) {
    const std::vector<std::pair<std::string, int>> cases{
        {"", 0},
        {"https://a.test/x.png", 1},
        {"http://a.test/x.png", 1},
        {"https://a.test/?u=http://b.test/", 2},
        {"https://a.test/?u=https%3A%2F%2Fb.test", 1},
        {"httpshttps://x", 1},
        {"http:/x https:/y HTTP://z", 0},
        {"https://https://", 2},
    };
    for (const auto& [text, count] : cases) EXPECT_EQ(count_address_prefixes(text), count) << text;
}

TEST(FileName, BaseAndLastExtensionAsWritten) {
    // The split is at the last dot of the file name, and case is kept. A dot that begins the name
    // starts no extension, so ".xlsx" is all base, and the dot in the folder "in.d" is not looked
    // at.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"/in/report.final.xlsx", "report.final", ".xlsx"},
        {"/in/BOOK.XLSX", "BOOK", ".XLSX"},
        {"/in/noext", "noext", ""},
        {"/in/.xlsx", ".xlsx", ""},
        {"/in.d/数据 表.xlsx", "数据 表", ".xlsx"},
    };
    for (const auto& [path, base, ext] : cases) {
        const NameParts parts = split_file_name(path);
        EXPECT_EQ(parts.base, base) << path;
        EXPECT_EQ(parts.extension, ext) << path;
    }
}

// Whole passes over a table of workbooks: every progress text in order, the
// handed-over cells, the end logs, the run folder and the saved copy.
TEST_F(WalkTest, WholePassesOverWorkbookCases) {
    struct Case {
        std::string file;  // the input's name, as the user has it
        std::string spec;
        std::vector<std::string> titles;
        std::vector<Handled> handled;
        // The title as the end log prints it: "Sales Q1", which has a handled cell, appears as
        // Sales_Q1, while "Sales Q2", which has none, keeps its space.
        std::vector<std::string> end_logs;
        bool run_folder_exists = false;
        bool read_back = true;  // the reader walks every position of the used range: not for the whole grid
    };
    // The cases cover a name with two dots, an upper-case extension, a chart sheet ahead of the
    // data, a used range that spans the whole grid, and a run folder name already taken. Two of
    // them open on a later sheet, which matters for the view checks at the end. A handled cell's
    // last number is the used range's last row: 7 in the first case, because of D7.
    const std::vector<Case> cases{
        {"report.final.xlsx",
         R"({"sheets": [
              {"title": "Sales Q1", "cells": {"C5": "https://t.test/c5.png", "D7": "note"}},
              {"title": "Empty"},
              {"title": "Frozen", "freeze": "B2", "cells": {"A3": "x", "B3": {"value": "说明", "hyperlink": "#Empty!A1"}}}],
            "active": 2})",
         {"Sales Q1", "Empty", "Frozen"},
         {{"Sales Q1", "C5", "https://t.test/c5.png", 7}},
         {"完成处理工作表: Sales_Q1", "完成处理工作表: Empty", "完成处理工作表: Frozen"}},
        {"BOOK.XLSX", R"({"sheets": [{"title": "Sales Q2", "cells": {"A1": "hello"}}]})", {"Sales Q2"}, {},
         {"完成处理工作表: Sales Q2"}},
        {"charts.xlsx",
         R"({"sheets": [
              {"title": "Chart", "kind": "chartsheet", "chart": {"data_sheet": "Data", "data": "A1:A2"}},
              {"title": "Data", "cells": {"A1": 1, "A2": 2, "B2": "https://t.test/d.png"}}],
            "active": 1})",
         {"Chart", "Data"},
         {{"Data", "B2", "https://t.test/d.png", 2}},
         {"完成处理工作表: Chart", "完成处理工作表: Data"}},
        // A styled cell at the sheet's last position: the used range is the whole grid.
        {"wide.xlsx",
         R"({"sheets": [{"title": "Big", "cells": {"A1": "https://t.test/a1.png",
                                                    "XFD1048576": {"value": null, "bold": true}}}]})",
         {"Big"},
         {{"Big", "A1", "https://t.test/a1.png", 1048576}},
         {"完成处理工作表: Big"},
         false,
         false},
        {"same.xlsx", R"({"sheets": [{"title": "S", "cells": {"B2": "https://t.test/b2.png"}}]})", {"S"},
         {{"S", "B2", "https://t.test/b2.png", 2}}, {"完成处理工作表: S"}, true},
    };

    std::vector<std::pair<std::string, std::string>> specs;
    // The number comes from the size of the list before the push, so the files are src_0.xlsx,
    // src_1.xlsx and so on, and specs[i] belongs to cases[i] in the loop below.
    for (const Case& c : cases) specs.push_back({c.spec, dir.file("src_" + std::to_string(specs.size()) + ".xlsx")});
    test::make_workbooks(specs);

    std::vector<std::string> outputs;
    // Runs parallel to outputs, so index i names the same case in both once the whole-grid case
    // has been left out. The pointers stay valid because cases is const and never grows.
    std::vector<const Case*> read_back;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.file);
        // A folder per case keeps the run folders apart, and the file gets the user's name only
        // once it is inside it.
        const std::string case_dir = dir.file("case" + std::to_string(i));
        std::filesystem::create_directories(std::filesystem::u8path(case_dir) / "in");
        const std::string input = join_native(join_native(case_dir, "in"), c.file);
        std::filesystem::rename(std::filesystem::u8path(specs[i].second), std::filesystem::u8path(input));
        const std::string output_file = join_native(case_dir, "输出");
        const NameParts name = split_file_name(input);
        const std::string taken = join_native(output_file, name.base + "_" + stamp);
        if (c.run_folder_exists) std::filesystem::create_directories(std::filesystem::u8path(taken));
        // A run never shares a folder: a name taken already gets the next free one.
        const std::string run_dir = c.run_folder_exists ? taken + "_2" : taken;
        const auto before = test::read_file(input);

        events.texts.clear();
        handled.clear();
        // Without this, the end logs of earlier cases would be counted with this one's.
        capture.clear();
        const JobOutcome outcome = run_job(input, output_file);
        ASSERT_TRUE(outcome.success) << outcome.message;
        EXPECT_EQ(outcome.message, "任务完成");
        EXPECT_EQ(outcome.output_dir, run_dir);

        const std::string output_name = name.base + "_处理完成_" + stamp + name.extension;
        // The full list of texts in order, built up line by line and compared exactly. A text
        // added to the job, moved or dropped therefore fails here, except for the cell steps that
        // walk_texts filters out.
        std::vector<std::string> expected{"开始处理Excel文件: " + input, "输出目录: " + output_file};
        // Said only when the plain name was taken, and before the text about creating the folder.
        if (c.run_folder_exists)
            expected.push_back("运行文件夹 " + name.base + "_" + stamp + " 已存在，本次使用 " + name.base + "_" + stamp + "_2");
        expected.push_back("创建输出目录: " + run_dir);
        std::string titles;
        for (const std::string& t : c.titles) titles += (titles.empty() ? "" : ", ") + t;
        expected.push_back("Excel文件包含 " + std::to_string(c.titles.size()) + " 个工作表: " + titles);
        for (const std::string& t : c.titles) expected.push_back("\n开始处理工作表: " + t);
        expected.push_back("\n开始保存Excel文件...");
        expected.push_back("Excel文件已保存为: " + output_name);
        expected.push_back(summary(static_cast<int>(c.handled.size()), 0, run_dir));
        EXPECT_EQ(walk_texts(), expected);
        EXPECT_EQ(handled, c.handled);

        std::vector<std::string> end_logs;
        for (const std::string& m : capture.messages(log::Level::Info))
            if (m.rfind("完成处理工作表: ", 0) == 0) end_logs.push_back(m);
        EXPECT_EQ(end_logs, c.end_logs);
        EXPECT_TRUE(capture.contains(log::Level::Info, "处理xlsx格式"));
        EXPECT_TRUE(capture.contains(log::Level::Info, "开始保存文件"));
        EXPECT_TRUE(capture.messages(log::Level::Warning).empty());

        std::vector<std::string> entries{"原图", "压缩后图片", "运行设置.txt", "运行日志.txt", output_name};
        // The download record exists only when a cell was placed, so the workbook without
        // addresses leaves four fixed entries and its saved copy.
        if (!c.handled.empty()) entries.push_back("下载记录.txt");
        EXPECT_EQ(test::folder_entries(run_dir), sorted_names(entries));
        // The folder that was there already must still be empty: the run used the "_2" name and
        // wrote nothing into this one.
        if (c.run_folder_exists) EXPECT_TRUE(test::folder_entries(taken).empty());
        EXPECT_EQ(test::read_file(input), before);
        if (c.read_back) {
            outputs.push_back(join_native(run_dir, output_name));
            read_back.push_back(&c);
        }
    }

    // The saved copies open on the first sheet, each worksheet scrolled to A1 with A1 selected.
    const QJsonArray reports = test::inspect_workbooks(outputs);
    ASSERT_EQ(reports.size(), static_cast<int>(read_back.size()));
    for (int i = 0; i < reports.size(); ++i) {
        const QJsonObject report = reports[i].toObject();
        SCOPED_TRACE(read_back[i]->file);
        ASSERT_FALSE(report.contains("error")) << report["error"].toString().toStdString();
        EXPECT_EQ(report["active_sheet_index"].toInt(), 0);
        const QJsonArray sheets = report["sheets"].toArray();
        ASSERT_EQ(sheets.size(), static_cast<int>(read_back[i]->titles.size()));
        for (int s = 0; s < sheets.size(); ++s) {
            const QJsonObject sheet = sheets[s].toObject();
            const QJsonObject views = sheet["views"].toObject();
            SCOPED_TRACE(sheet["title"].toString().toStdString());
            // Just the first tab may be selected, also in the workbooks that were written with
            // their second or third sheet active. A second selected tab would open them as a
            // group.
            EXPECT_EQ(views["tab_selected"].toBool(), s == 0);
            // A chart sheet has no cells, so the cell checks below do not apply to it; its tab was
            // checked above.
            if (sheet["kind"].toString() != "worksheet") continue;
            EXPECT_EQ(views["top_left_cell"].toString(), "A1");
            EXPECT_EQ(views["active_cell"].toString(), "A1");
            EXPECT_EQ(views["sqref"].toString(), "A1");
            // Resetting the view must not drop the frozen pane: the scroll position and the
            // selection go back to A1 while the pane itself stays.
            if (sheet["title"].toString() == "Frozen") {
                EXPECT_TRUE(views["pane"].isObject()) << "the pane stays";
            }
        }
    }
}

// A start that fails before any cell says why in words a user can act on, and
// takes back the run folder it made: the output folder is left as it was.
TEST_F(WalkTest, AFailedStartSaysWhyAndLeavesTheOutputFolderAsItWas) {
    struct Case {
        std::string file;
        std::optional<std::string> content;  // none: never written
        // Decides what "as it was" means: an existing folder must still hold mine.txt and nothing
        // else, and one that did not exist must not exist afterwards.
        bool output_exists;
        std::string reason;
    };
    const Case cases[] = {
        {"notes.xlsx", std::string("名称,图片\n帽子,https://t.test/a.png\n"), true, "文件是 CSV 或文本文件，不是 xlsx 工作簿"},
        {"empty.xlsx", std::string(), false, "文件是空的(0 字节)"},
        {"missing.xlsx", std::nullopt, false, "文件不存在"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string input = dir.file(c.file);
        if (c.content) test::write_file(input, *c.content);
        const std::string output_file = dir.file("out_" + c.file);
        if (c.output_exists) {
            std::filesystem::create_directories(std::filesystem::u8path(output_file));
            test::write_file(join_native(output_file, "mine.txt"), "x");
        }
        events.texts.clear();

        const JobOutcome outcome = run_job(input, output_file);
        EXPECT_FALSE(outcome.success);
        // Compares just the beginning, so a message may say more after the reason.
        EXPECT_EQ(outcome.message.rfind("处理失败: " + c.reason, 0), 0u) << outcome.message;
        EXPECT_EQ(outcome.output_dir, "");

        const NameParts name = split_file_name(input);
        const std::string run_dir = join_native(output_file, name.base + "_" + stamp);
        // The third text says the run folder was created, so the input is found unusable after
        // that point. The checks below therefore show a folder being removed again, not one that
        // was never made.
        EXPECT_EQ(events.texts, (std::vector<std::string>{"开始处理Excel文件: " + input, "输出目录: " + output_file,
                                                          "创建输出目录: " + run_dir}));
        if (c.output_exists)
            EXPECT_EQ(test::folder_entries(output_file), sorted_names({"mine.txt"}));
        else
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(output_file)));
    }
}

// Two runs of one workbook started in the same second, at once: each gets a
// run folder of its own, so neither's records are overwritten by the other's.
TEST_F(WalkTest, RunsStartedInTheSameSecondKeepRecordsOfTheirOwn) {
    const std::string input = dir.file("same.xlsx");
    test::make_workbook(R"({"sheets": [{"title": "S", "cells": {"A1": "https://t.test/a.png"}}]})", input);
    const std::string output = dir.file("out");
    // Two different heights act as marks: read back from the saved settings, they show which run
    // each folder belongs to.
    const int heights[] = {50, 80};
    JobOutcome outcomes[2];
    {
        std::vector<std::thread> runs;
        for (int i = 0; i < 2; ++i) {
            runs.emplace_back([&, i] {
                Recorder own;
                // An empty function, so nothing happens during a download. It is declared before
                // the job because the fetchers keep a reference to it. Each thread has its own,
                // along with its own recorder, and does not touch the fixture's members.
                const std::function<bool(const std::string&)> nothing;
                Job job(input, output, own);
                job.set_fetchers_for_testing([&nothing](const fetch::FetchOptions&, std::shared_ptr<fetch::Network>) {
                    return std::make_unique<OfflineFetcher>(nothing);
                });
                JobSettings settings;
                settings.img_height = heights[i];
                // Each thread writes its own slot, so no lock is needed; the slots are read after
                // both threads have been joined.
                outcomes[i] = job.run(settings);
            });
        }
        for (std::thread& t : runs) t.join();
    }
    const std::string first = join_native(output, "same_" + stamp);
    EXPECT_EQ(test::folder_entries(output), sorted_names({"same_" + stamp, "same_" + stamp + "_2"}));
    // Which run gets the plain name and which the "_2" is left to chance, so the heights are
    // gathered in a set. Had one run overwritten the other's settings, the set would hold one
    // height instead of two.
    std::set<int> kept;
    for (const std::string& run_dir : {first, first + "_2"}) {
        const Expected<RunSettings> settings = read_run_settings(run_dir);
        ASSERT_TRUE(settings) << settings.error().message;
        kept.insert(settings->settings.img_height);
        EXPECT_EQ(settings->input_file, input);
        EXPECT_EQ(test::folder_entries(run_dir), sorted_names({"原图", "压缩后图片", "运行设置.txt", "运行日志.txt",
                                                              "下载记录.txt", "same_处理完成_" + stamp + ".xlsx"}));
    }
    EXPECT_EQ(kept, (std::set<int>{50, 80}));
    for (const JobOutcome& outcome : outcomes) EXPECT_TRUE(outcome.success) << outcome.message;
}

TEST_F(WalkTest, RunFolderThatCannotBeMadeEndsAfterTheFirstTwoTexts) {
    const std::string input = dir.file("book.xlsx");
    test::make_workbook(R"({"sheets": [{"title": "S"}]})", input);
    const std::string blocker = dir.file("a file");  // the chosen output folder is a file
    test::write_file(blocker, "x");

    const JobOutcome outcome = run_job(input, blocker);
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message.rfind("处理失败: ", 0), 0u) << outcome.message;
    // The text about creating the run folder is missing here, so it is sent only once the folder
    // has been made.
    EXPECT_EQ(events.texts, (std::vector<std::string>{"开始处理Excel文件: " + input, "输出目录: " + blocker}));
}

TEST_F(WalkTest, WorkbookWithoutSheetsEndsAfterSayingSoAndSavesNothing) {
    const std::string input = dir.file("nosheets.xlsx");
    test::make_workbook(R"({"sheets": [{"title": "S"}]})", input);
    // The same package with its sheet list emptied.
    const test::ProcessResult r = test::run_process(
        test::system_python(),
        {"-c",
         "import re, sys, zipfile\n"
         "src = zipfile.ZipFile(sys.argv[1]); parts = [(i, src.read(i.filename)) for i in src.infolist()]; src.close()\n"
         "out = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
         "for info, data in parts:\n"
         "    if info.filename == 'xl/workbook.xml':\n"
         "        data = re.sub(rb'<sheets>.*</sheets>', b'<sheets/>', data, flags=re.S)\n"
         "    out.writestr(info, data)\n"
         "out.close()\n",
         input});
    // Fatal, since a failed script would leave the workbook with its sheet and the test would be
    // looking at an ordinary run.
    ASSERT_EQ(r.exit_code, 0) << r.err;

    const JobOutcome outcome = run_job(input, dir.str());
    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_EQ(outcome.output_dir, join_native(dir.str(), "nosheets_" + stamp));
    // Only the last two texts are compared. "无法读取到工作表" must be the very last, so no closing
    // summary follows it, although the run counts as a success.
    const std::vector<std::string> tail(events.texts.end() - 2, events.texts.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"Excel文件包含 0 个工作表: ", "无法读取到工作表"}));
    // The usual folders and text files are there, but no saved workbook.
    EXPECT_EQ(test::folder_entries(outcome.output_dir), sorted_names({"原图", "压缩后图片", "运行设置.txt", "运行日志.txt"}));
}

TEST_F(WalkTest, PictureHeightIsParsedAsADecimalWholeNumber) {
    const std::string input = dir.file("h.xlsx");
    test::make_workbook(R"({"sheets": [{"title": "S", "cells": {"A1": "https://t.test/a.png"}}]})", input);

    // The refused texts include a leading blank, an exponent, a fraction, zero, a negative number
    // and a value too large for an int. None of them is cut down to the part that could be read.
    for (const std::string bad : {"abc", "12.5", "", " 100", "1e3", "0", "-5", "99999999999"}) {
        SCOPED_TRACE("height '" + bad + "'");
        const Expected<int> parsed = parse_img_height(bad);
        ASSERT_FALSE(parsed);
        EXPECT_FALSE(parsed.error().message.empty());
    }

    // No text at all gives the default of 100, whereas the empty text above is refused.
    const std::vector<std::pair<std::optional<std::string>, int>> good{{std::nullopt, 100}, {"250", 250}, {"+20", 20}};
    for (const auto& [text, height] : good) {
        const Expected<int> parsed = parse_img_height(text);
        ASSERT_TRUE(parsed);
        capture.clear();
        JobSettings settings;
        settings.img_height = *parsed;
        const JobOutcome outcome = run_job(input, dir.file("out_good"), settings);
        EXPECT_TRUE(outcome.success) << outcome.message;
        const std::string h = std::to_string(height);
        // The offline picture is one pixel square, so its width follows its height: "+20" must log
        // 20x20. The capture was cleared for this turn, so the line cannot come from an earlier
        // height.
        EXPECT_TRUE(capture.contains(log::Level::Info, "计算显示尺寸: 原始 1x1 -> 显示尺寸 " + h + "x" + h));
    }
}

TEST_F(WalkTest, PerCellGuardWritesTheNoteAndTheWalkGoesOn) {
    const std::string input = dir.file("guard.xlsx");
    test::make_workbook(R"({"sheets": [{"title": "S", "cells": {
        "A1": "https://t.test/throws.png", "A2": {"value": "看", "hyperlink": "https://t.test/odd.png"},
        "A3": "https://t.test/fine.png"}}]})",
                        input);

    // Throws one standard exception and one bare int, as the guard has to stop both. The first
    // supplies its own message; the second has none and is reported as "未知错误".
    during = [](const std::string& url) {
        if (url == "https://t.test/throws.png") throw std::runtime_error("下载器崩溃");
        if (url == "https://t.test/odd.png") throw 7;
        return true;
    };
    const JobOutcome outcome = run_job(input, dir.str());
    ASSERT_TRUE(outcome.success) << outcome.message;

    const std::string e1 = "处理图片时出错 https://t.test/throws.png: 下载器崩溃";
    const std::string e2 = "处理图片时出错 https://t.test/odd.png: 未知错误";
    EXPECT_EQ(capture.messages(log::Level::Error), (std::vector<std::string>{e1, e2}));
    // One warning gathers the errors of the whole run, in walk order, besides the error logged for
    // each cell.
    EXPECT_EQ(capture.messages(log::Level::Warning),
              (std::vector<std::string>{"处理过程中遇到以下问题：\n" + e1 + "\n" + e2}));
    // Each guarded cell counts as failed, is reported at once and is listed; the walk goes on.
    const std::string list = join_native(outcome.output_dir, "失败清单_" + stamp + ".csv");
    EXPECT_EQ(outcome.failure_list, list);
    EXPECT_EQ(outcome.failed_images, 2);
    // The reason line is passed as the tail of the list's path, which puts it between the path and
    // the log line. The total comes to three: one success and two failures.
    EXPECT_EQ(events.texts.back(), summary(1, 2, outcome.output_dir, list + "\n  处理该单元格时出错，稍后用 重试失败项 再试: 2 张"));
    // The cell errors go to the log, the list and the cell itself, and must not appear among the
    // progress texts.
    for (const std::string& t : events.texts) EXPECT_EQ(t.find("处理图片时出错"), std::string::npos) << t;
    ASSERT_EQ(events.records.size(), 3u);
    EXPECT_EQ(events.records[0].row, std::string("1/3"));
    EXPECT_EQ(events.records[1].row, std::string("2/3"));
    EXPECT_EQ(events.records[1].failed, 2);
    // The total counts the cells ended so far: after A2 that is no success and two failures. The
    // row text "2/3" carries the sheet's size instead.
    EXPECT_EQ(events.records[1].total, 2);
    EXPECT_EQ(events.records[2].success, 1);
    const auto bytes = test::read_file(list);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              "\xEF\xBB\xBF工作表,单元格,图片地址,类别,原因,说明\r\nS,A1,https://t.test/throws.png,单元格出错," + e1 +
                  ",处理该单元格时出错，稍后用 重试失败项 再试\r\nS,A2,https://t.test/odd.png,单元格出错," + e2 + ",处理该单元格时出错，稍后用 重试失败项 再试\r\n");

    const std::string output = join_native(outcome.output_dir, "guard_处理完成_" + stamp + ".xlsx");
    const QJsonObject sheet = test::inspect_workbooks({output})[0].toObject()["sheets"].toArray()[0].toObject();
    const QJsonObject cells = sheet["cells"].toObject();
    // The note in the cell puts the reason before the address, while the log line has them the
    // other way round.
    EXPECT_EQ(cells["A1"].toObject()["value"].toString().toStdString(),
              "处理图片时出错 下载器崩溃 https://t.test/throws.png");
    EXPECT_EQ(cells["A2"].toObject()["value"].toString().toStdString(),
              "处理图片时出错 未知错误 https://t.test/odd.png");
    // The note replaces the caption but leaves the hyperlink in place, so the cell still leads to
    // its address.
    EXPECT_EQ(cells["A2"].toObject()["hyperlink_target"].toString().toStdString(), "https://t.test/odd.png");
}

TEST_F(WalkTest, StopRequestEndsAtTheNextCellAndSavesNothing) {
    const std::string input = dir.file("stop.xlsx");
    test::make_workbook(R"({"sheets": [{"title": "S", "cells": {"A1": "https://t.test/1.png", "A2": "https://t.test/2.png"}},
                                        {"title": "T", "cells": {"A1": "https://t.test/3.png"}}]})",
                        input);
    std::atomic<bool> stop_flag{false};
    stop = &stop_flag;
    int downloads = 0;
    // The flag goes up during the first download and false reports the transfer as aborted. That
    // is how the job can tell a cell cut short by the stop from one whose picture failed.
    during = [&](const std::string&) {
        ++downloads;
        stop_flag = true;  // as if the window closed while this cell downloads: its transfer is aborted
        return false;
    };
    const JobOutcome outcome = run_job(input, dir.str());
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, "处理失败: 任务已取消");
    EXPECT_EQ(outcome.output_dir, "");
    // One download in all: neither A2 nor the second sheet was begun once the flag was up.
    EXPECT_EQ(downloads, 1);
    for (const std::string& t : events.texts) EXPECT_EQ(t.find("开始保存Excel文件"), std::string::npos);
    // There is no workbook, no download record and no failure list: the cell that was cut short
    // counts neither as placed nor as failed.
    EXPECT_EQ(test::folder_entries(join_native(dir.str(), "stop_" + stamp)),
              sorted_names({"原图", "压缩后图片", "运行设置.txt", "运行日志.txt"}));
}

TEST_F(WalkTest, ARunThatFailsAfterSomeCellsStillWritesItsFailureList) {
    const std::string input = dir.file("partial.xlsx");
    test::make_workbook(R"({"sheets": [{"title": "S", "cells": {"A1": "https://t.test/1.png", "A2": "https://t.test/2.png"}}]})",
                        input);
    std::atomic<bool> stop_flag{false};
    stop = &stop_flag;
    // Unlike the stop above, this download throws after raising the flag. The cell has then failed
    // by itself and belongs in the list, even though the run ends as cancelled.
    during = [&](const std::string&) -> bool {
        stop_flag = true;  // the run ends before the next cell
        throw std::runtime_error("坏了");
    };
    const JobOutcome outcome = run_job(input, dir.str());
    EXPECT_FALSE(outcome.success);
    // Built from the fixed stamp and not from outcome.output_dir, which a cancelled run leaves
    // empty.
    const std::string list = join_native(join_native(dir.str(), "partial_" + stamp), "失败清单_" + stamp + ".csv");
    EXPECT_EQ(outcome.failure_list, list);
    EXPECT_EQ(outcome.failed_images, 1);
    const auto bytes = test::read_file(list);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              "\xEF\xBB\xBF工作表,单元格,图片地址,类别,原因,说明\r\nS,A1,https://t.test/1.png,单元格出错,"
              "处理图片时出错 https://t.test/1.png: 坏了,处理该单元格时出错，稍后用 重试失败项 再试\r\n");
}

// Stop-and-save: the walk ends at the next cell and the workbook is saved
// with what was done. A cell the stop cut short (its download aborted) is not
// counted as done.
TEST_F(WalkTest, FinishEarlyEndsTheWalkAndSavesWhatWasDone) {
    // Five cells hold addresses, but B1 holds two and is skipped, so the count is 4, over both
    // sheets.
    const std::string input = dir.file("early.xlsx");
    test::make_workbook(R"({"sheets": [{"title": "S", "cells": {"A1": "https://t.test/1.png", "B1": "https://t.test/a.png https://t.test/b.png",
                                                               "A2": "https://t.test/2.png", "A3": "https://t.test/3.png"}},
                                        {"title": "T", "cells": {"A1": "https://t.test/4.png"}}]})",
                        input);
    for (const bool cut_short : {false, true}) {
        SCOPED_TRACE(cut_short ? "second cell cut short" : "second cell done");
        std::atomic<bool> flag{false};
        finish_early = &flag;
        int downloads = 0;
        during = [&](const std::string&) {
            // The first download simply succeeds. The second raises the flag and then either
            // completes or is reported as aborted, depending on the turn of the loop.
            if (++downloads < 2) return true;
            flag = true;  // Stop pressed while this cell downloads
            return !cut_short;  // cut short: its transfer is aborted
        };
        const JobOutcome outcome = run_job(input, dir.file(cut_short ? "cut" : "done"));
        const std::string message = cut_short ? "已停止: 已处理 1 / 4" : "已停止: 已处理 2 / 4";
        EXPECT_TRUE(outcome.success) << outcome.message;
        EXPECT_TRUE(outcome.stopped);
        EXPECT_EQ(outcome.message, message);
        // Two downloads begin in both turns, but the aborted one is not counted as done: the
        // message then says 1 / 4, one cell is handled, and the bar has no "done 2/4".
        EXPECT_EQ(downloads, 2);
        EXPECT_EQ(handled.size(), cut_short ? 1u : 2u);
        std::vector<std::string> bar{"loading", "counted 4", "processing", "done 1/4"};
        if (!cut_short) bar.push_back("done 2/4");
        bar.push_back("saving");
        EXPECT_EQ(events.bar, bar);
        // Said before saving; the summary follows the save as usual.
        const auto said = std::find(events.texts.begin(), events.texts.end(), message);
        // Both iterators are checked fatally because the line after them reads the text that
        // follows the message.
        ASSERT_NE(said, events.texts.end());
        ASSERT_NE(said + 1, events.texts.end());
        EXPECT_EQ(*(said + 1), "\n开始保存Excel文件...");
        EXPECT_EQ(events.texts.back().rfind("\n处理完成:", 0), 0u);
        const std::string output = join_native(outcome.output_dir, "early_处理完成_" + stamp + ".xlsx");
        // Looks at the second sheet, which the walk never reached: its cell must be saved with the
        // address still in it.
        const QJsonObject cells = test::inspect_workbooks({output})[0].toObject()["sheets"].toArray()[1]
                                      .toObject()["cells"].toObject();
        EXPECT_EQ(cells["A1"].toObject()["value"].toString().toStdString(), "https://t.test/4.png");
    }
    // The flag was local to the loop, so the pointer would otherwise be left aimed at a variable
    // that is gone.
    finish_early = nullptr;
}

// A whole run counts the cells it hands on, and ends each of them.
TEST_F(WalkTest, EveryCountedCellEnds) {
    const std::string input = dir.file("count.xlsx");
    test::make_workbook(R"({"sheets": [{"title": "S", "cells": {"A1": "https://t.test/1.png", "A2": "文字",
                                                               "A3": {"value": "查看", "hyperlink": "https://t.test/2.png"}}}]})",
                        input);
    during = [](const std::string& url) {
        if (url == "https://t.test/2.png") throw std::runtime_error("坏了");  // the per-cell guard's cells end too
        return true;
    };
    const JobOutcome outcome = run_job(input, dir.str());
    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_FALSE(outcome.stopped);
    EXPECT_EQ(outcome.message, "任务完成");
    // A2 is plain text and is not counted, so the total is 2. A3 throws and still sends its
    // "done", which lets the bar reach 2/2 before saving begins.
    EXPECT_EQ(events.bar, (std::vector<std::string>{"loading", "counted 2", "processing", "done 1/2", "done 2/2", "saving"}));
    // Counting reads the cells quietly: the hyperlink is logged once, by the walk.
    int hyperlink_logs = 0;
    // Each comparison adds 0 or 1. The cells are read twice, once to count them and once to walk
    // them, so a reading pass that logged both times would give 2.
    for (const std::string& m : capture.messages(log::Level::Info)) hyperlink_logs += m == "超链接值为https://t.test/2.png";
    EXPECT_EQ(hyperlink_logs, 1);
}

}  // namespace
}  // namespace norvelle::processing
