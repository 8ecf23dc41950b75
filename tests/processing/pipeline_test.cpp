// The image cell pipeline end to end: real workbooks made by openpyxl, real
// images served over loopback HTTP, the real job thread, the saved workbook
// read back by openpyxl and opened by LibreOffice.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/platform.h"
#include "fetch/fetch.h"
#include "imaging/imaging.h"
#include "app/process_thread.h"
#include "processing/run_folder.h"
#include "support/http_server.h"
#include "support/test_support.h"
#include "support/xlsx_check.h"
#include "xlsx/workbook.h"

namespace fs = std::filesystem;
using norvelle::test::HttpServer;
using norvelle::test::Reply;
using norvelle::test::TempDir;

namespace {

// The two folder names that a run is expected to create inside its output directory. The tests
// join them to the reported directory and compare full paths and folder contents, so the spelling
// here has to match what the job writes, byte for byte.
const char* const kOriginals = "原图";
const char* const kCompressed = "压缩后图片";

// Copies the raw bytes, so zero bytes inside an image survive. The same helper feeds the server
// with pictures and reads the failure list back as text.
std::string file_text(const std::string& path) {
    const auto bytes = norvelle::test::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// Goes through the platform's path conversion instead of gluing strings together. The folder names
// are not ASCII, and the result is compared with paths in the job's own texts, so encoding and
// separators have to come out the way a real path does.
std::string join(const std::string& a, const std::string& b) {
    return norvelle::platform::to_utf8(norvelle::platform::to_path(a) / norvelle::platform::to_path(b));
}

// Lists the direct entries, files and folders alike, without descending. Being a set, the result
// compares equal regardless of directory order. A folder that does not exist throws from the
// iterator, which fails the test.
std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(norvelle::platform::to_path(folder))) {
        names.insert(norvelle::platform::to_utf8(entry.path().filename()));
    }
    return names;
}

// Runs the interpreter with `input` on its standard input. ASSERT_EQ leaves just this helper when
// it fails, not the calling test, so callers check HasFatalFailure() afterwards and return;
// otherwise they would go on without the images or the workbook.
void run_python(const std::vector<std::string>& args, const std::string& input = {}) {
    const auto result = norvelle::test::run_process(norvelle::test::system_python(), args, input);
    ASSERT_EQ(result.exit_code, 0) << result.err;
}

// The {stamp} of the one saved workbook in a run folder.
std::string stamp_of_saved_workbook(const std::string& run_dir) {
    // Takes the 15 bytes that follow the marker in the first matching name. Both find() and size()
    // count UTF-8 bytes, so the offset is right although the marker has four Chinese characters: 4
    // x 3 bytes plus two underscores is 14. Without a matching name the result is empty, and the
    // path built from it will not match.
    for (const std::string& name : names_in(run_dir)) {
        const std::size_t at = name.find("_处理完成_");
        if (at != std::string::npos) return name.substr(at + std::string("_处理完成_").size(), 15);
    }
    return {};
}

// The script takes one JSON object on standard input. The tests use it in two ways: "images_dir"
// with "generate" to write pictures, and "workbook" with "out", and optionally "retitle", to write
// a workbook.
std::string fixture_script() { return norvelle::test::source_path("tests/processing/pipeline_fixture.py"); }

// Images, workbook description and server, built once per test.
class PipelineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // QCoreApplication keeps a reference to argc and the argv pointer for as long as it lives,
        // so all three are static. The application is created just once per process and left in
        // place, because the other suites of the same program may share it.
        static int argc = 1;
        static char name[] = "pipeline_tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
        norvelle::fetch::global_init();
        norvelle::imaging::global_init();
        register_process_thread_types();
    }

    void SetUp() override {
        // A skip raised in SetUp keeps the test body from running, so the bodies can use corpus
        // files without checking for them again.
        if (!norvelle::test::corpus_available()) GTEST_SKIP() << "corpus not available";
    }

    void serve_file(const std::string& path, const std::string& content_type, const std::string& file) {
        // The file is read now and its contents go into the reply, so it has to exist before this
        // call: generated images are served after the script has run, not before.
        server.route(path, Reply::ok(content_type, file_text(file)));
    }

    // Both members are fresh for each test. C++ destroys them in reverse order, so the server goes
    // away before the folder does.
    TempDir temp;
    HttpServer server;
};

// One image cell of the main workbook, in walk order.
// CellGuard: the failure escapes the pipeline to the walk's per-cell guard.
enum class Outcome { Placed, NotImage, DownloadFailed, ImageError, CellGuard };

// Rows of the table are filled by position, so the order of the fields matters; a new field
// belongs at the end with a default. An empty `original` means that no file is expected in the
// originals folder. A `display_width` of 0 is a real expectation for very narrow pictures, not a
// missing value.
struct CellCase {
    std::string sheet;
    std::string cell;       // "B2"
    std::uint32_t row, col;
    std::string path;       // served path, with any query
    Outcome outcome;
    std::string original = {};  // download name in the originals folder, after extension correction
    int display_width = 0;  // of a placed picture, at height 100
    std::string media_format = {};  // how the workbook stores it, as PIL names it
    bool caption = false;      // the cell shows a caption; the hyperlink holds the address
    bool styled = false;
};

// What one job run produced. `finished` is separate from `success` so that a thread that ended
// without reporting anything can be told from one that reported a failure.
struct Collected {
    std::vector<std::string> progress;
    std::vector<StatusRecord> status;
    bool finished = false;
    bool success = false;
    std::string message;
    std::string output_dir;
};

// `picture_size` empty: the parameter is not given.
Collected run_job(const std::string& input, const std::string& output, int img_height,
                  const QString& placement = QStringLiteral("floating"), const QString& picture_size = {}) {
    // Runs one job to its end and returns what it sent. The thread object lives on this stack
    // frame, so everything a test needs has to be copied out before the function returns.
    Collected got;
    QMap<QString, QString> params{{QStringLiteral("img_height"), QString::number(img_height)},
                                  {QStringLiteral("placement"), placement}};
    // Leaving the key out, rather than passing an empty value, lets the callers that give no size
    // exercise the job's behaviour without this parameter.
    if (!picture_size.isEmpty()) params.insert(QStringLiteral("picture_size"), picture_size);
    ProcessThread thread(QString::fromStdString(input), QString::fromStdString(output), params);
    norvelle::fetch::FetchOptions options;
    // Limits how long the address check waits for an answer, so a stalled reply costs a test about
    // three seconds. The options have to be set before start().
    options.probe_read_timeout = std::chrono::milliseconds(3000);
    thread.set_fetch_options(options);
    // A lambda connected without a context object is called directly in the emitting thread. That
    // matters here: no event loop runs in this function, so a queued delivery would not arrive
    // before wait() returns.
    QObject::connect(&thread, &ProcessThread::finish_signal,
                     [&](bool success, const QString& message, const QString& dir) {
                         got.finished = true;
                         got.success = success;
                         got.message = message.toStdString();
                         got.output_dir = dir.toStdString();
                     });
    thread.start();
    // wait() comes before any read of `got` and before take_events(). It makes the lambda's writes
    // visible to this thread and means that the last events are already in the queue.
    thread.wait();
    // Splitting by kind keeps the order within each list but loses the order between texts and
    // status records, so tests compare each list on its own.
    for (const JobEvent& event : thread.take_events()) {
        if (event.kind == JobEvent::Kind::Progress) got.progress.push_back(event.text.toStdString());
        if (event.kind == JobEvent::Kind::Status) got.status.push_back(event.status);
    }
    return got;
}

// The progress texts of each image cell, split where the next cell's first text begins.
std::vector<std::vector<std::string>> per_cell_progress(const std::vector<std::string>& progress) {
    // A cell's group opens at its address check and runs until the next check. An empty text, or
    // one that starts with a line break, closes the group: the closing summary begins with
    // "\n处理完成", so it does not end up in the last cell's group. back() is valid because `inside`
    // becomes true just after a group was added.
    std::vector<std::vector<std::string>> cells;
    bool inside = false;
    for (const auto& text : progress) {
        if (text.rfind("判断URL是否为图片", 0) == 0) {
            cells.emplace_back();
            inside = true;
        } else if (text.empty() || text[0] == '\n') {
            inside = false;
        }
        if (inside) cells.back().push_back(text);
    }
    return cells;
}

// Compares whole lines, not parts of them, so an expected line has to carry the exact numbers,
// addresses and paths.
bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Position of the first equal line, or lines.size() when there is none. Callers that compare
// positions also check against size(), as a missing line would otherwise look like a very late
// one.
std::size_t index_of(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

// A missing sheet is recorded as a failure without stopping the test. The empty object that comes
// back makes the lookups that follow give undefined values instead of crashing.
QJsonObject sheet_report(const QJsonObject& report, const std::string& title) {
    const QJsonObject sheet = norvelle::test::report_sheet(report, QString::fromStdString(title));
    EXPECT_FALSE(sheet.isEmpty()) << "no sheet " << title;
    return sheet;
}

// Cells here count from 1 and picture anchors from 0, hence the two subtractions: row 2, column 10
// (J2) looks for from_row 1 and from_col 9. The first match wins, and an empty object means that
// no picture starts at the cell.
QJsonObject picture_at(const QJsonObject& sheet, std::uint32_t row, std::uint32_t col) {
    for (const auto& p : sheet["images"].toArray()) {
        const auto o = p.toObject();
        if (o["from_row"].toInt() == static_cast<int>(row) - 1 && o["from_col"].toInt() == static_cast<int>(col) - 1)
            return o;
    }
    return {};
}

TEST_F(PipelineTest, JobPlacesEveryImageAndLeavesTheRestOfTheWorkbook) {
    const std::string www = temp.file("www");
    const std::string corpus = norvelle::test::corpus_path("images");
    const std::string fixtures_input = temp.file("in");
    fs::create_directories(norvelle::platform::to_path(fixtures_input));

    // The cells in walk order: row by row, sheet by sheet.
    const std::vector<CellCase> cases = {
        {"Sheet1", "B2", 2, 2, "/img/wide800.png", Outcome::Placed, "2_2_Sheet1.png", 133, "PNG"},
        {"Sheet1", "C2", 2, 3, "/img/sq97.png", Outcome::Placed, "2_3_Sheet1.png", 99, "PNG"},
        {"Sheet1", "D2", 2, 4, "/img/photo.jpg", Outcome::Placed, "2_4_Sheet1.jpg", 133, "JPEG"},
        {"Sheet1", "E2", 2, 5, "/img/alpha.webp", Outcome::Placed, "2_5_Sheet1.webp", 133, "JPEG"},
        {"Sheet1", "F2", 2, 6, "/img/anim.gif", Outcome::Placed, "2_6_Sheet1.gif", 100, "GIF"},
        {"Sheet1", "G2", 2, 7, "/img/hopper.avif", Outcome::Placed, "2_7_Sheet1.avif.avif", 100, "JPEG"},
        {"Sheet1", "B3", 3, 2, "/img/sq100.png", Outcome::Placed, "3_2_Sheet1.png", 100, "PNG"},
        {"Sheet1", "C3", 3, 3, "/img/thin.png", Outcome::Placed, "3_3_Sheet1.png", 0, "PNG"},
        {"Sheet1", "D3", 3, 4, "/img/hopper.bmp", Outcome::Placed, "3_4_Sheet1.bmp", 100, "BMP"},
        {"Sheet1", "E3", 3, 5, "/img/hopper.tif", Outcome::Placed, "3_5_Sheet1.tif.tiff", 100, "PNG"},
        {"Sheet1", "F3", 3, 6, "/img/alpha.png", Outcome::Placed, "3_6_Sheet1.png", 133, "PNG"},
        {"Sheet1", "G3", 3, 7, "/img/palette.png", Outcome::Placed, "3_7_Sheet1.png", 100, "PNG"},
        {"Sheet1", "B4", 4, 2, "/img/error-page.jpg", Outcome::ImageError, "4_2_Sheet1.jpg"},
        {"Sheet1", "C4", 4, 3, "/img/missing.jpg", Outcome::DownloadFailed, ""},
        {"Sheet1", "D4", 4, 4, "/about.html", Outcome::NotImage, ""},
        {"Sheet1", "E4", 4, 5, "/shots/b.PNG?size=large", Outcome::Placed, "4_5_Sheet1.PNG", 100, "PNG"},
        {"Sheet1", "F4", 4, 6, "/images/photo", Outcome::Placed, "4_6_Sheet1.jpg", 100, "JPEG"},
        {"Sheet1", "G4", 4, 7, "/img/caption.jpg", Outcome::Placed, "4_7_Sheet1.jpg", 100, "JPEG", true},
        // A PNG delivered as .jpg whose compression fails (1 pixel wide shrinks to 0): the
        // download is embedded from its corrected name.
        {"Sheet1", "B5", 5, 2, "/img/tall.jpg", Outcome::Placed, "5_2_Sheet1.png", 0, "PNG"},
        // The same with WEBP: stored in the workbook as PNG.
        {"Sheet1", "C5", 5, 3, "/img/tall.webp", Outcome::Placed, "5_3_Sheet1.webp", 0, "PNG"},
        {"Sheet1", "D5", 5, 4, "/img/hopper.jpg", Outcome::Placed, "5_4_Sheet1.jpg", 100, "JPEG", false, true},
        {"Sheet1", "E5", 5, 5, "/img/hopper.jpg", Outcome::Placed, "5_5_Sheet1.jpg", 100, "JPEG"},
        {"Sheet1", "F5", 5, 6, "http://[::1/a.png", Outcome::CellGuard},  // the address splitter refuses it
        {"Sales Q1", "B3", 3, 2, "/img/hopper.jpg", Outcome::Placed, "3_2_Sales_Q1.jpg", 100, "JPEG"},
        {"A B", "B3", 3, 2, "/img/sq100.png", Outcome::Placed, "3_2_A_B.png", 100, "PNG"},
        // The name of the sheet before is taken: the second one gets the time in milliseconds.
        {"A_B", "B3", 3, 2, "/img/sq100.png", Outcome::Placed, "3_2_A_B_{ms}.png", 100, "PNG"},
    };

    // Generated images, and corpus images under the names the server gives them.
    const std::string job = QJsonDocument(QJsonObject{
        {"images_dir", QString::fromStdString(www)},
        {"generate", QJsonArray{
             QJsonObject{{"name", "wide800.png"}, {"size", QJsonArray{800, 600}}},
             QJsonObject{{"name", "sq97.png"}, {"size", QJsonArray{97, 97}}},
             QJsonObject{{"name", "sq100.png"}, {"size", QJsonArray{100, 100}}},
             QJsonObject{{"name", "thin.png"}, {"size", QJsonArray{1, 200}}},
             QJsonObject{{"name", "tall.png"}, {"size", QJsonArray{1, 2601}}},
             QJsonObject{{"name", "tall.webp"}, {"size", QJsonArray{1, 2601}}, {"format", "WEBP"}},
             QJsonObject{{"name", "photo.jpg"}, {"size", QJsonArray{4000, 3000}}, {"format", "JPEG"}},
         }}}).toJson().toStdString();
    run_python({fixture_script()}, job);
    if (HasFatalFailure()) return;

    auto www_file = [&](const std::string& name) { return join(www, name); };
    auto corpus_file = [&](const std::string& rel) { return join(corpus, rel); };
    serve_file("/img/wide800.png", "image/png", www_file("wide800.png"));
    serve_file("/img/sq97.png", "image/png", www_file("sq97.png"));
    serve_file("/img/sq100.png", "image/png", www_file("sq100.png"));
    serve_file("/img/thin.png", "image/png", www_file("thin.png"));
    serve_file("/img/tall.jpg", "image/jpeg", www_file("tall.png"));
    serve_file("/img/tall.webp", "image/webp", www_file("tall.webp"));
    serve_file("/img/photo.jpg", "image/jpeg", www_file("photo.jpg"));
    serve_file("/img/alpha.webp", "image/webp", corpus_file("webp/transparent.webp"));
    serve_file("/img/anim.gif", "image/gif", corpus_file("gif/iss634_animated.gif"));
    serve_file("/img/hopper.avif", "image/avif", corpus_file("avif/hopper.avif"));
    serve_file("/img/hopper.bmp", "image/bmp", corpus_file("bmp/hopper.bmp"));
    serve_file("/img/hopper.tif", "image/tiff", corpus_file("tiff/hopper.tif"));
    serve_file("/img/alpha.png", "image/png", corpus_file("png/transparent.png"));
    serve_file("/img/palette.png", "image/png", corpus_file("png/pngsuite/basn3p08.png"));
    // The route has no query although E4 asks for "/shots/b.PNG?size=large". E4 is expected to be
    // placed, so the server has to match on the path alone, while the job has to take the
    // extension from the path and not from the end of the address.
    serve_file("/shots/b.PNG", "image/png", corpus_file("png/hopper.png"));
    // An address without an extension: the type in the reply is what tells that this is an image,
    // and the file is expected under ".jpg".
    serve_file("/images/photo", "image/jpeg", corpus_file("jpeg/hopper.jpg"));
    serve_file("/img/caption.jpg", "image/jpeg", corpus_file("jpeg/pil_sample_rgb.jpg"));
    serve_file("/img/hopper.jpg", "image/jpeg", corpus_file("jpeg/hopper.jpg"));
    // A successful reply with an image type but an HTML body. It passes the address check and the
    // download and fails once the bytes are decoded, which is the ImageError case.
    // "/img/missing.jpg" gets no route at all, which gives the failed download in C4.
    server.route("/img/error-page.jpg", Reply::ok("image/jpeg", "<html><body>502 Bad Gateway</body></html>"));
    server.route("/about.html", Reply::ok("text/html", "<html><body>about</body></html>"));

    // Paths in the table become addresses on the test server, whose port is known at run time. F5
    // already holds a complete, malformed address and is passed on as it stands.
    auto address_of = [&](const CellCase& c) { return c.path.rfind("http", 0) == 0 ? c.path : server.url(c.path); };
    // Sheet and cell must name a row of the table, since the search result is dereferenced without
    // a check. The explicit return type gives a reference into `cases` rather than a copy.
    auto case_at = [&](const std::string& sheet, const std::string& cell) -> const CellCase& {
        return *std::find_if(cases.begin(), cases.end(),
                             [&](const CellCase& c) { return c.sheet == sheet && c.cell == cell; });
    };

    // The workbook: image cells, a failure cell with a hyperlink, a styled cell, a caption,
    // a column that was 40 wide, an existing picture and a chart, and a sheet without images.
    std::map<std::string, QJsonObject> sheet_cells;
    for (const auto& c : cases) {
        const QString address = QString::fromStdString(address_of(c));
        QJsonObject cell{{"value", address}};
        // The caption replaces the whole cell object: the address is now in the hyperlink alone,
        // so the job can find it there and nowhere else.
        if (c.caption) cell = QJsonObject{{"value", "查看图片"}, {"hyperlink", address}};
        // These cells hold the address as value and as link. One fails to download and one is
        // placed, so the later check covers links on both outcomes.
        if (c.cell == "C4" || c.cell == "E5") cell["hyperlink"] = address;
        if (c.styled) {
            cell["bold"] = true;
            cell["fill"] = "FFFF00";
        }
        sheet_cells[c.sheet][QString::fromStdString(c.cell)] = cell;
    }
    sheet_cells["Sheet1"]["A1"] = "商品";
    sheet_cells["Sheet1"]["A2"] = 1;
    sheet_cells["Sheet1"]["A3"] = 2;
    // The last sheet has no addresses, yet it counts towards the five sheets in the banner and has
    // to come through unchanged. The picture and the chart sit in column J, away from the address
    // cells, so what happens to them is not mixed up with new pictures.
    const QJsonObject workbook{{"sheets", QJsonArray{
        QJsonObject{{"title", "Sheet1"}, {"cells", sheet_cells["Sheet1"]},
                    {"col_widths", QJsonObject{{"D", 40}}},
                    {"images", QJsonArray{QJsonObject{{"cell", "J2"},
                                                      {"path", QString::fromStdString(corpus_file("png/hopper.png"))},
                                                      {"width", 64}, {"height", 64}}}},
                    {"charts", QJsonArray{QJsonObject{{"cell", "J10"}, {"data", "A2:A3"}}}}},
        QJsonObject{{"title", "Sales Q1"}, {"cells", sheet_cells["Sales Q1"]}},
        QJsonObject{{"title", "A B"}, {"cells", sheet_cells["A B"]}},
        QJsonObject{{"title", "A_B"}, {"cells", sheet_cells["A_B"]}},
        QJsonObject{{"title", "数据"}, {"cells", QJsonObject{{"A1", "价格"}, {"A2", 9.5}}}},
    }}};
    const std::string input = join(fixtures_input, "pipeline.xlsx");
    run_python({fixture_script()},
               QJsonDocument(QJsonObject{{"workbook", workbook}, {"out", QString::fromStdString(input)}})
                   .toJson()
                   .toStdString());
    if (HasFatalFailure()) return;

    // A fixed time makes the names that contain it predictable: the "{ms}" in the table becomes
    // exactly these milliseconds. The in-cell runs further down reuse the same instant so that
    // their paths can be compared with this run's.
    const auto fixed_now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767323045678));
    norvelle::clock::set_now_for_testing([fixed_now] { return fixed_now; });
    const std::string ms = std::to_string(norvelle::clock::unix_millis(fixed_now));
    const std::string output = temp.file("out");
    fs::create_directories(norvelle::platform::to_path(output));
    // Has to exist before the job starts, or its first lines are missed. It stays alive to the end
    // of the test and so also sees the later runs; the lines needed from this run are therefore
    // copied out before those begin.
    norvelle::log::Capture log;
    const Collected got = run_job(input, output, 100);
    // Done before the first assertion, because an ASSERT that fails returns from the test at once
    // and would leave the fixed time in place for the tests after it.
    norvelle::clock::set_now_for_testing({});

    ASSERT_TRUE(got.finished);
    ASSERT_TRUE(got.success) << got.message;
    const std::string originals = join(got.output_dir, kOriginals);
    const std::string compressed = join(got.output_dir, kCompressed);
    // Fills in the time where the table has "{ms}", four characters long. The sheets "A B" and
    // "A_B" both lead to "3_2_A_B.png", and the later one gets the longer name.
    auto original_name = [&](const CellCase& c) {
        std::string name = c.original;
        const auto at = name.find("{ms}");
        if (at != std::string::npos) name.replace(at, 4, ms);
        return name;
    };
    // The name asked for before the download: the address's extension, ".jpg" without one.
    // The download appends a type's extension to one it does not know (.tif, .avif), and
    // the sniffer corrects what it recognises (AVIF, the PNG sent as .jpg).
    const std::map<std::string, std::string> requested_names = {
        {"G2", "2_7_Sheet1.avif"}, {"E3", "3_5_Sheet1.tif"}, {"B5", "5_2_Sheet1.jpg"}};
    // The path in the "准备下载图片" text is the one asked for, which for three cells differs from the
    // final name: G2 is announced as "2_7_Sheet1.avif" and ends up as "2_7_Sheet1.avif.avif". The
    // keys of the map are cells without a sheet, hence the test for Sheet1.
    auto requested_path = [&](const CellCase& c) {
        const auto other = requested_names.find(c.cell);
        return join(originals, c.sheet == "Sheet1" && other != requested_names.end() ? other->second
                                                                                      : original_name(c));
    };

    // Progress texts of each cell, by outcome.
    const auto groups = per_cell_progress(got.progress);
    // Fatal, because the loop below indexes both lists together. Even the skipped address and the
    // refused one count, since each cell starts with its check text.
    ASSERT_EQ(groups.size(), cases.size());
    std::string download_reason;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const std::string a = address_of(c);
        SCOPED_TRACE(c.sheet + "!" + c.cell);
        std::vector<std::string> expected = {"判断URL是否为图片" + a};
        switch (c.outcome) {
        case Outcome::NotImage:
            expected.push_back("非图片URL，跳过处理");
            break;
        // The refused address fails during the check itself, so its check text is the only one in
        // the group.
        case Outcome::CellGuard:
            break;
        // The wording of the reason comes from the network layer and is not fixed here. The text
        // is checked for its known beginning, and the rest is kept in `download_reason`, which
        // must then turn up unchanged in the log, the cell and the list of problems.
        case Outcome::DownloadFailed: {
            const std::string prefix = "下载图片失败: " + a + ", 原因: ";
            // Four texts: check, confirmation, start of the download, failure. The count is
            // asserted first because the next lines read element 3.
            ASSERT_EQ(groups[i].size(), 4u);
            ASSERT_EQ(groups[i][3].rfind(prefix, 0), 0u) << groups[i][3];
            download_reason = groups[i][3].substr(prefix.size());
            EXPECT_FALSE(download_reason.empty());
            const std::string path = join(originals, "4_3_Sheet1.jpg");
            expected.insert(expected.end(), {"确认为图片URL准备下载", "准备下载图片: " + a + " 保存到: " + path,
                                             groups[i][3]});
            break;
        }
        // B5 and C5 belong here too: their compression fails and the download is used instead, yet
        // the same five texts are expected of them.
        case Outcome::Placed:
        case Outcome::ImageError:
            // The failing error page fails after the compression step, so both emit all five.
            expected.insert(expected.end(), {"确认为图片URL准备下载",
                                             "准备下载图片: " + a + " 保存到: " + requested_path(c), "下载图片成功",
                                             "成功压缩图片"});
            break;
        }
        EXPECT_EQ(groups[i], expected);
    }

    // Status records: one per counted outcome (placed, download failed, image failed,
    // cell failed), in walk order, counting as it goes; a non-image address gives none.
    std::vector<const CellCase*> counted;
    for (const auto& c : cases) {
        // Pointers into `cases` are enough, as the vector is const and its elements stay where
        // they are. 26 cells less the one skipped address leaves 25 records.
        if (c.outcome != Outcome::NotImage) counted.push_back(&c);
    }
    ASSERT_EQ(got.status.size(), counted.size());
    // The last row of each sheet, which the job shows after the slash: a cell in row 2 of Sheet1
    // reports "2/5". A cell added to the table below its sheet's last row needs a new number here.
    const std::map<std::string, std::uint32_t> last_rows = {{"Sheet1", 5}, {"Sales Q1", 3}, {"A B", 3}, {"A_B", 3}};
    int placed_so_far = 0, failed_so_far = 0;
    std::vector<std::vector<std::string>> expected_failures = {{"工作表", "单元格", "图片地址", "类别", "原因"}};
    // The list names the failed cells and the skipped one, in walk order.
    for (const auto& c : cases) {
        // The list is wider than the failure count: it also has the skipped address, which the
        // status records leave out. That gives a heading and four rows, against three failures.
        if (c.outcome == Outcome::Placed) continue;
        const char* kind = c.outcome == Outcome::DownloadFailed ? "下载失败"
                           : c.outcome == Outcome::ImageError   ? "图片处理失败"
                           : c.outcome == Outcome::NotImage     ? "已跳过"
                                                                : "单元格出错";
        // Four columns are known in advance. The reason and the explanation that follow them are
        // checked separately below.
        expected_failures.push_back({c.sheet, c.cell, address_of(c), kind});
    }
    for (std::size_t i = 0; i < counted.size(); ++i) {
        const auto& r = got.status[i];
        const auto& c = *counted[i];
        SCOPED_TRACE(c.sheet + "!" + c.cell);
        if (c.outcome == Outcome::Placed) {
            ++placed_so_far;
        } else {
            ++failed_so_far;
        }
        // Status records show the sheet with underscores for spaces, so "A B" and "A_B" both
        // appear as "A_B". The lookup of the last row therefore uses the title from the table and
        // not the reported name.
        std::string underscored = c.sheet;
        std::replace(underscored.begin(), underscored.end(), ' ', '_');
        EXPECT_EQ(r.row.toStdString(), std::to_string(c.row) + "/" + std::to_string(last_rows.at(c.sheet)));
        EXPECT_EQ(r.sheet.toStdString(), underscored);
        EXPECT_EQ(r.success, placed_so_far);
        EXPECT_EQ(r.failed, failed_so_far);
        // The total counts what has been done so far, not what lies ahead: the first record
        // already has 1 here, not 25.
        EXPECT_EQ(r.total, placed_so_far + failed_so_far);
    }
    // Ties the table to the literal numbers in the texts below (22 placed, 3 failed, 25 in all, 1
    // skipped). A change to the cases needs those numbers changed as well.
    ASSERT_EQ(failed_so_far, 3);
    // The failure list carries the same stamp as the saved workbook, so its name can be worked out
    // from the workbook found in the run folder.
    const std::string failure_list = join(got.output_dir, "失败清单_" + stamp_of_saved_workbook(got.output_dir) + ".csv");
    // Must be the very last progress text. Each failure falls under a different explanation, so
    // each of the three lines counts one picture, and the skipped cell shows up in its own line
    // and not among the failures.
    EXPECT_EQ(got.progress.back(), "\n处理完成:\n- 成功处理图片: 22 张\n- 处理失败: 3 张\n- 总计处理: 25 张\n- 已跳过: 1 个单元格\n- 输出目录: " +
                                       got.output_dir + "\n- 失败清单: " + failure_list +
                                       "\n  图片已下载但无法解码，文件损坏或格式不受支持: 1 张"
                                       "\n  图片不存在或链接已失效: 1 张\n  处理该单元格时出错，稍后用 重试失败项 再试: 1 张"
                                       "\n- 运行日志: " + join(got.output_dir, "运行日志.txt"));
    // The failure list names exactly the failed cells, in walk order, each with its reason.
    auto listed = norvelle::test::parse_csv(file_text(failure_list).substr(3));
    // The first three bytes of the file were cut off before parsing, so that the first heading
    // compares equal.
    ASSERT_EQ(listed.size(), expected_failures.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        ASSERT_EQ(listed[i].size(), 6u);
        if (i > 0) EXPECT_FALSE(listed[i][4].empty());
        if (i > 0) EXPECT_FALSE(listed[i][5].empty());
        if (i == 0) EXPECT_EQ(listed[i][5], "说明");
        // The address that answers with a page is skipped, and the list says what it was.
        if (listed[i][3] == "已跳过") EXPECT_EQ(listed[i][5], "网页或登录页，不是图片本身的地址");
        // Cuts each row down to the columns with a known value. The heading keeps five, as the
        // name of the reason column is fixed; data rows keep four, because the wording of a reason
        // varies and was just checked for not being empty.
        listed[i].resize(i == 0 ? 5 : 4);
        EXPECT_EQ(listed[i], expected_failures[i]);
    }

    // Log lines: the banner, the confirmations, the display size, the column rule, the count.
    const auto info = log.messages(norvelle::log::Level::Info);
    const CellCase& b2 = case_at("Sheet1", "B2");
    EXPECT_TRUE(has(info, "\n---------------共计[5] 个工作表，当前工作表 [Sheet1]，当前处理表格行数[2/5]--------------"));
    EXPECT_TRUE(has(info, "确认工作表 [Sheet1] 单元格 [2, 2] 包含图片URL: " + address_of(b2)));
    EXPECT_TRUE(has(info, "工作表 [Sheet1] 单元格 [4, 4] 包含非图片URL，跳过处理: " + address_of(case_at("Sheet1", "D4"))));
    EXPECT_TRUE(has(info, "计算显示尺寸: 原始 800x600 -> 显示尺寸 133x100"));
    // Expected widths are cut down, not rounded: 1x2601 at height 100 is about 0.04 and gives 0,
    // and the square 97x97 gives 99 and not 100. The table's 99 for C2 rests on this.
    EXPECT_TRUE(has(info, "计算显示尺寸: 原始 97x97 -> 显示尺寸 99x100"));
    // The 4000x3000 photo is reduced to 1920x1440 before its display size is computed. The ratio
    // stays 4:3, so the width is still 133.
    EXPECT_TRUE(has(info, "计算显示尺寸: 原始 1920x1440 -> 显示尺寸 133x100"));
    EXPECT_TRUE(has(info, "计算显示尺寸: 原始 1x2601 -> 显示尺寸 0x100"));
    EXPECT_TRUE(has(info, "成功处理图片(1/1): " + address_of(b2) + ", 显示尺寸: 133x100, 原始尺寸: 800x600"));
    EXPECT_TRUE(has(info, "当前处理行数2/5，当前sheet名称Sheet1，成功数量1，失败数量0，共计1"));
    // The counters run on across sheets: 19 pictures placed in Sheet1 plus one here make 20, with
    // the three failures of Sheet1 still included. This line shows the name with an underscore,
    // while the banner shows the title itself.
    EXPECT_TRUE(has(info, "当前处理行数3/3，当前sheet名称Sales_Q1，成功数量20，失败数量3，共计23"));
    EXPECT_TRUE(has(info, "成功压缩图片: " + join(compressed, "2_7_Sheet1.jpg")));
    // A column's width is the display width divided by 7, and a column grows but does not shrink
    // within a run: B gets 133/7 = 19.0 from B2 and keeps it when B3 needs 100/7. F goes the other
    // way, from 100/7 to 19.0. D starts from 0 although the file says 40, so the file's own width
    // plays no part.
    for (const char* line : {"更新列 B 宽度: 0 -> 19.0", "保持列 B 现有宽度: 19.0，当前图片所需宽度: 14.285714285714286",
                             "更新列 C 宽度: 0 -> 14.142857142857142",
                             "保持列 C 现有宽度: 14.142857142857142，当前图片所需宽度: 0.0",
                             "更新列 D 宽度: 0 -> 19.0", "更新列 F 宽度: 14.285714285714286 -> 19.0"}) {
        EXPECT_TRUE(has(info, line)) << line;
    }
    // Column B of the next sheet starts again from nothing; the banner still shows the title.
    const auto sales_banner =
        index_of(info, "\n---------------共计[5] 个工作表，当前工作表 [Sales Q1]，当前处理表格行数[3/3]--------------");
    // Establishes that the banner was found at all; without it, the comparisons after it would be
    // made against the "not found" position.
    ASSERT_LT(sales_banner, info.size());
    EXPECT_GT(index_of(info, "确认工作表 [Sales Q1] 单元格 [3, 2] 包含图片URL: " + address_of(case_at("Sales Q1", "B3"))), sales_banner);
    // Sheet1 sets column B from 0 to 19.0, so this exact line cannot come from there. Found after
    // the banner, it shows that the widths are tracked per sheet.
    const auto sales_column = index_of(info, "更新列 B 宽度: 0 -> 14.285714285714286");
    EXPECT_GT(sales_column, sales_banner);
    EXPECT_LT(sales_column, info.size());
    EXPECT_TRUE(has(info, "完成处理工作表: Sales_Q1"));
    // The fallback names the file by its corrected extension, ".png", although it was asked for as
    // ".jpg". Had the job kept the old name, it would look for a file that is no longer there.
    EXPECT_TRUE(has(log.messages(norvelle::log::Level::Warning),
                    "图片压缩失败，将使用原图: " + join(originals, "5_2_Sheet1.png")));
    const auto errors = log.messages(norvelle::log::Level::Error);
    EXPECT_TRUE(has(errors, "下载图片失败: " + address_of(case_at("Sheet1", "C4")) + ", 原因: " + download_reason));
    // The iterator points into `errors` and is used again for the list of problems below, so
    // `errors` has to stay unchanged until then.
    const auto image_error = std::find_if(errors.begin(), errors.end(),
                                          [](const std::string& e) { return e.rfind("图片处理出错: ", 0) == 0; });
    ASSERT_NE(image_error, errors.end());

    // The two folders of the run.
    std::set<std::string> expected_originals;
    for (const auto& c : cases) {
        // The error page is included: it was downloaded and stays in the folder even though it
        // could not be decoded. The cells with an empty name (404, web page, refused address) must
        // leave nothing behind, not even a partial file.
        if (!c.original.empty()) expected_originals.insert(original_name(c));
    }
    EXPECT_EQ(names_in(originals), expected_originals);
    // A compressed copy under the name asked for, for every image whose compression went
    // through; an AVIF source is written as JPEG with ".jpg".
    std::set<std::string> expected_compressed;
    for (const auto& c : cases) {
        // B5 and C5 are placed from their downloads, so they have no compressed copy. The error
        // page has none either, in spite of its "成功压缩图片" text.
        if (c.outcome != Outcome::Placed || (c.sheet == "Sheet1" && (c.cell == "B5" || c.cell == "C5"))) continue;
        const std::string name = norvelle::platform::to_utf8(norvelle::platform::to_path(requested_path(c)).filename());
        // Compressed copies follow the name asked for, not the corrected one: E3 gives
        // "3_5_Sheet1.tif" here but "3_5_Sheet1.tif.tiff" among the originals.
        expected_compressed.insert(c.cell == "G2" && c.sheet == "Sheet1" ? "2_7_Sheet1.jpg" : name);
    }
    EXPECT_EQ(names_in(compressed), expected_compressed);

    // The saved workbook, read back by openpyxl and by the package's XML.
    const auto saved = names_in(got.output_dir);
    // Searches by the beginning of the name, since the stamp comes after it.
    const auto workbook_file = std::find_if(saved.begin(), saved.end(), [](const std::string& n) {
        return n.rfind("pipeline_处理完成_", 0) == 0;
    });
    ASSERT_NE(workbook_file, saved.end());
    const std::string saved_path = join(got.output_dir, *workbook_file);
    const QJsonObject report = norvelle::test::inspect_workbook(saved_path);
    ASSERT_FALSE(report.contains("error")) << report["error"].toString().toStdString();
    // The per-cell guard's note carries the splitter's own description between its two parts.
    const std::string refused = address_of(case_at("Sheet1", "F5"));
    const std::string guard_prefix = "处理图片时出错 ";
    const std::string guard_note =
        sheet_report(report, "Sheet1")["cells"].toObject()["F5"].toObject()["value"].toString().toStdString();
    ASSERT_EQ(guard_note.rfind(guard_prefix, 0), 0u) << guard_note;
    // Guards the subtraction below: the sizes are unsigned, so a note that is too short would wrap
    // around to a huge length instead of giving a negative one.
    ASSERT_GT(guard_note.size(), guard_prefix.size() + refused.size() + 1);
    const std::string guard_error =
        guard_note.substr(guard_prefix.size(), guard_note.size() - guard_prefix.size() - refused.size() - 1);
    // The error text was cut out by length alone, assuming that the note ends in a space and the
    // address. Putting the parts together again proves that assumption.
    EXPECT_EQ(guard_note, guard_prefix + guard_error + " " + refused);
    // In the order they arose: the error page in B4, the 404 in C4, the refused address in F5.
    const std::string problems = "处理过程中遇到以下问题：\n" + *image_error + "\n工作表 [Sheet1] 单元格 [4, 3] 下载图片失败: " +
                                 download_reason + "\n处理图片时出错 " + refused + ": " + guard_error;
    const auto warnings = log.messages(norvelle::log::Level::Warning);
    // Exactly one warning holds the whole list. The note in the cell has the error before the
    // address, while this list has the address first. The count is taken before the in-cell runs,
    // which go through the same failing cells and log to the same capture.
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), problems), 1) << warnings.back();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.sheet + "!" + c.cell);
        const QJsonObject sheet = sheet_report(report, c.sheet);
        ASSERT_FALSE(sheet.contains("openpyxl_error")) << sheet["openpyxl_error"].toString().toStdString();
        const QJsonObject cell = sheet["cells"].toObject()[QString::fromStdString(c.cell)].toObject();
        const QJsonValue value = cell["value"];
        const std::string a = address_of(c);
        const QJsonObject picture = picture_at(sheet, c.row, c.col);
        switch (c.outcome) {
        case Outcome::Placed:
            // Fatal, as the checks that follow would otherwise report a row of missing values for
            // a single cause.
            ASSERT_FALSE(picture.isEmpty());
            EXPECT_EQ(picture["anchor"].toString(), "oneCell");
            EXPECT_EQ(picture["col_off"].toInt(), 0);
            EXPECT_EQ(picture["row_off"].toInt(), 0);
            // Extents are in EMU, 9525 to a pixel at 96 dpi: a width of 133 becomes 1266825. A
            // width of 0 is written as it is, which the schema check at the end has to accept.
            EXPECT_EQ(picture["cx"].toDouble(), c.display_width * 9525.0);
            EXPECT_EQ(picture["cy"].toDouble(), 100 * 9525.0);
            EXPECT_EQ(picture["descr"].toString().toStdString(), a);
            EXPECT_EQ(picture["format"].toString().toStdString(), c.media_format);
            // A placed picture replaces the address in the cell; the address lives on as the
            // picture's description, checked above.
            EXPECT_TRUE(value.isNull() || value.toString().isEmpty()) << value.toString().toStdString();
            // Row heights are in points: 100 pixels at 96 dpi are 75 points.
            EXPECT_EQ(sheet["row_heights"].toObject()[QString::number(c.row)].toObject()["height"].toDouble(), 75.0);
            break;
        case Outcome::ImageError:
        // In both cases the cell keeps its address as it was, so the user still sees which picture
        // is missing.
        case Outcome::NotImage:
            EXPECT_TRUE(picture.isEmpty());
            EXPECT_EQ(value.toString().toStdString(), a);
            break;
        case Outcome::CellGuard:  // its note is checked with the problems list above
            EXPECT_TRUE(picture.isEmpty());
            break;
        case Outcome::DownloadFailed:
            // The note replaces the address but ends with it, directly after the last word and
            // without a space.
            EXPECT_TRUE(picture.isEmpty());
            EXPECT_EQ(value.toString().toStdString(),
                      "[下载图片失败], 原因: " + download_reason + "，请添加客服微信获取本地处理工具，可无限制处理" + a);
            break;
        }
        // Links have to survive whatever happens to the cell's value: a placed picture, a failure
        // note or a cleared caption.
        if (c.caption || c.cell == "C4" || c.cell == "E5") {
            EXPECT_EQ(cell["hyperlink_target"].toString().toStdString(), a);
        }
        if (c.styled) {
            EXPECT_TRUE(cell["style"].toObject()["bold"].toBool());
            // The fill was given as "FFFF00" and is read back with its alpha part in front, as
            // "00FFFF00".
            EXPECT_EQ(cell["style"].toObject()["fill"].toString(), "00FFFF00");
        }
    }
    const QJsonObject sheet1 = sheet_report(report, "Sheet1");
    const QJsonObject widths = sheet1["col_widths"].toObject();
    EXPECT_EQ(widths["B"].toObject()["width"].toDouble(), 19.0);
    // The exact quotient is compared, so the width must reach the file without being rounded:
    // 99/7, not 14.14.
    EXPECT_EQ(widths["C"].toObject()["width"].toDouble(), 99 / 7.0);
    EXPECT_EQ(widths["D"].toObject()["width"].toDouble(), 19.0);  // was 40
    EXPECT_EQ(widths["F"].toObject()["width"].toDouble(), 19.0);
    // Row 1 holds just a heading, and rows without a picture must not get a height of their own.
    EXPECT_FALSE(sheet1["row_heights"].toObject().contains("1"));
    EXPECT_EQ(sheet_report(report, "Sales Q1")["col_widths"].toObject()["B"].toObject()["width"].toDouble(), 100 / 7.0);
    // What the input had is still there: the picture at J2, the chart, the other cells and sheet.
    const QJsonObject old_picture = picture_at(sheet1, 2, 10);
    EXPECT_EQ(old_picture["cx"].toDouble(), 64 * 9525.0);
    // The 19 pictures placed in Sheet1 and the one that was there before.
    EXPECT_EQ(sheet1["images"].toArray().size(), 20);
    EXPECT_EQ(sheet1["charts"].toInt(), 1);
    EXPECT_EQ(sheet1["cells"].toObject()["A1"].toObject()["value"].toString(), "商品");
    EXPECT_EQ(sheet_report(report, "数据")["cells"].toObject()["A2"].toObject()["value"].toDouble(), 9.5);

    // Valid against the schemas (zero-width extents included), and LibreOffice opens it.
    std::vector<std::string> outputs{saved_path};

    // The same run with the pictures in their cells: the same texts, records, files, rows and
    // columns; only the pictures are the cells' values now.
    const auto in_run = [](std::vector<std::string> texts, const std::string& dir) {
        // Replaces the output folder in each text, so that runs into different folders can be
        // compared. The part below that folder has to be equal already, which is why the runs
        // share one fixed time.
        for (std::string& t : texts) {
            for (auto at = t.find(dir); at != std::string::npos; at = t.find(dir, at)) t.replace(at, dir.size(), "{out}");
        }
        return texts;
    };
    const auto saved_workbook = [&](const std::string& dir) {
        for (const std::string& n : names_in(dir)) {
            // Also fits the second runs further down: their input is itself a file whose name
            // begins this way.
            if (n.rfind("pipeline_处理完成_", 0) == 0) return join(dir, n);
        }
        return std::string();
    };
    for (const char* placement : {"excel-cell", "wps-cell"}) {
        SCOPED_TRACE(placement);
        const std::string out_dir = temp.file(std::string("out-") + placement);
        fs::create_directories(norvelle::platform::to_path(out_dir));
        // The same instant as in the first run; a different one would change the name of the
        // second "A_B" picture and the paths in the texts.
        norvelle::clock::set_now_for_testing([fixed_now] { return fixed_now; });
        const Collected in_cell = run_job(input, out_dir, 100, QString::fromLatin1(placement));
        norvelle::clock::set_now_for_testing({});
        ASSERT_TRUE(in_cell.success) << in_cell.message;
        // Full equality in content and order: where a picture ends up must not change what the
        // user is told.
        EXPECT_EQ(in_run(in_cell.progress, out_dir), in_run(got.progress, output));
        ASSERT_EQ(in_cell.status.size(), got.status.size());
        for (std::size_t i = 0; i < got.status.size(); ++i) {
            EXPECT_EQ(in_cell.status[i].row, got.status[i].row);
            EXPECT_EQ(in_cell.status[i].sheet, got.status[i].sheet);
            EXPECT_EQ(in_cell.status[i].success, got.status[i].success);
            EXPECT_EQ(in_cell.status[i].failed, got.status[i].failed);
            EXPECT_EQ(in_cell.status[i].total, got.status[i].total);
        }
        EXPECT_EQ(names_in(join(in_cell.output_dir, kOriginals)), names_in(originals));
        EXPECT_EQ(names_in(join(in_cell.output_dir, kCompressed)), names_in(compressed));

        const std::string path = saved_workbook(in_cell.output_dir);
        ASSERT_FALSE(path.empty());
        outputs.push_back(path);
        const QJsonObject in_cell_report = norvelle::test::inspect_workbook(path);
        ASSERT_FALSE(in_cell_report.contains("error")) << in_cell_report["error"].toString().toStdString();
        const QJsonObject in_cell_sheet1 = sheet_report(in_cell_report, "Sheet1");
        EXPECT_EQ(in_cell_sheet1["col_widths"], sheet1["col_widths"]);
        EXPECT_EQ(in_cell_sheet1["row_heights"], sheet1["row_heights"]);
        // A picture in a cell is no drawing, so openpyxl lists just the old floating one.
        EXPECT_EQ(in_cell_sheet1["images"].toArray().size(), 1);  // the one the input had
        for (const auto& c : cases) {
            SCOPED_TRACE(c.sheet + "!" + c.cell);
            const QJsonObject sheet = sheet_report(in_cell_report, c.sheet);
            const QJsonObject cell = sheet["cells"].toObject()[QString::fromStdString(c.cell)].toObject();
            const QJsonObject floating = sheet_report(report, c.sheet)["cells"].toObject()[QString::fromStdString(c.cell)].toObject();
            // The floating run serves as the reference here, and its links and styles were checked
            // above.
            EXPECT_EQ(cell["hyperlink_target"], floating["hyperlink_target"]);
            EXPECT_EQ(cell["style"], floating["style"]);
            if (c.outcome != Outcome::Placed) {
                // Cells without a picture must read exactly as in the floating run, failure notes
                // included.
                EXPECT_EQ(cell["value"], floating["value"]);
            } else if (std::string(placement) == "excel-cell") {
                // A reader that does not know Excel's pictures in cells sees the stored fallback
                // value, an error.
                EXPECT_EQ(cell["value"].toString(), "#VALUE!");
            } else {
                // The 15 characters are the formula up to its opening bracket. The arguments after
                // it differ from picture to picture and are left out of the comparison.
                EXPECT_EQ(cell["value"].toString().left(15), "=_xlfn.DISPIMG(");
            }
        }

        // A second run on this output keeps its pictures; their cells are no addresses, links or not.
        const std::string again_dir = temp.file(std::string("again-") + placement);
        fs::create_directories(norvelle::platform::to_path(again_dir));
        const Collected again = run_job(path, again_dir, 100, QString::fromLatin1(placement));
        ASSERT_TRUE(again.success) << again.message;
        for (const auto& c : cases) {
            if (c.outcome != Outcome::Placed) continue;
            // Looks for the check text because it is the first thing the job says about any
            // address it finds. G4 and E5 are the telling cells: they hold a picture and still
            // have a link with the address.
            EXPECT_FALSE(has(again.progress, "判断URL是否为图片" + address_of(c))) << c.cell;
        }
        const std::string again_path = saved_workbook(again.output_dir);
        outputs.push_back(again_path);
        const QJsonObject again_report = norvelle::test::inspect_workbook(again_path);
        for (const auto& c : cases) {
            if (c.outcome != Outcome::Placed) continue;
            const QJsonObject sheet = sheet_report(in_cell_report, c.sheet);
            // Compares whole cell objects, so value, link and style all have to match those of the
            // first in-cell run.
            EXPECT_EQ(sheet_report(again_report, c.sheet)["cells"].toObject()[QString::fromStdString(c.cell)],
                      sheet["cells"].toObject()[QString::fromStdString(c.cell)])
                << c.cell;
        }
    }
    // Five workbooks: the floating one, and for each of the two placements a first and a second
    // run. LibreOffice gets them all in a single call.
    for (const std::string& path : outputs) EXPECT_TRUE(norvelle::test::succeeded(norvelle::test::validate_package(path)));
    EXPECT_TRUE(norvelle::test::succeeded(norvelle::test::libreoffice_check(outputs)));
}

// Display size: every picture twice the picture height, proportionally wide and
// never enlarged, in the compressed folder and in the workbook, while rows,
// columns and anchors are exactly those of a full-size run.
// A report value as text, so that a failed comparison shows it.
std::string json_text(const QJsonValue& value) {
    // A JSON document holds an array or an object but not a bare value, so the value is wrapped in
    // an array. Both sides of a comparison get the same brackets.
    return QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).toStdString();
}

TEST_F(PipelineTest, DisplaySizePicturesHaveFewerPixelsAndShowAtTheSameSize) {
    const std::string www = temp.file("www");
    // The reduced height is 2 x 100 = 200. Landscape: 1920 x 200 / 1440 = 266.7, rounded to 267
    // pixels, but shown 133 wide. Small is 120 high, below 200, and keeps its pixels, shown at 150
    // / 120 x 100 = 125. Chimera becomes 375x200 and is shown at 187, the half pixel cut off.
    const struct Case {
        std::string cell;
        std::string name;      // served as /img/{name}
        std::string type;
        std::string compressed;
        int full_w, full_h;    // the picture in the workbook with full
        int display_w, display_h;
        int shown_w;           // the display width at height 100, either way
    } cases[] = {
        {"B2", "landscape.jpg", "image/jpeg", "2_2_Sheet1.jpg", 1920, 1440, 267, 200, 133},
        {"C2", "portrait.png", "image/png", "2_3_Sheet1.png", 1000, 2500, 80, 200, 40},
        {"D2", "small.png", "image/png", "2_4_Sheet1.png", 150, 120, 150, 120, 125},
        // 199.5 rounds up to 200, half of which is not the 99 a full-size picture shows at.
        {"E2", "rounding.png", "image/png", "2_5_Sheet1.png", 399, 400, 200, 200, 99},
        {"F2", "chimera.avif", "image/avif", "2_6_Sheet1.jpg", 480, 256, 375, 200, 187},
    };
    const std::string job = QJsonDocument(QJsonObject{
        {"images_dir", QString::fromStdString(www)},
        {"generate", QJsonArray{
             QJsonObject{{"name", "landscape.jpg"}, {"size", QJsonArray{4000, 3000}}, {"format", "JPEG"}},
             QJsonObject{{"name", "portrait.png"}, {"size", QJsonArray{1000, 2500}}},
             QJsonObject{{"name", "small.png"}, {"size", QJsonArray{150, 120}}},
             QJsonObject{{"name", "rounding.png"}, {"size", QJsonArray{399, 400}}},
         }}}).toJson().toStdString();
    run_python({fixture_script()}, job);
    if (HasFatalFailure()) return;
    fs::copy_file(norvelle::platform::to_path(norvelle::test::corpus_path("images/avif/ms_Chimera_8bit_cropped_480x256.avif")),
                  norvelle::platform::to_path(join(www, "chimera.avif")));

    QJsonObject cells;
    for (const Case& c : cases) {
        serve_file("/img/" + c.name, c.type, join(www, c.name));
        cells[QString::fromStdString(c.cell)] = QString::fromStdString(server.url("/img/" + c.name));
    }
    const std::string input = temp.file("sizes.xlsx");
    run_python({fixture_script()},
               QJsonDocument(QJsonObject{{"workbook", QJsonObject{{"sheets", QJsonArray{QJsonObject{
                                                        {"title", "Sheet1"}, {"cells", cells}}}}}},
                                         {"out", QString::fromStdString(input)}})
                   .toJson()
                   .toStdString());
    if (HasFatalFailure()) return;

    std::map<std::string, QJsonObject> sheets;
    std::map<std::string, std::string> run_dirs;
    // Two runs over the same input, with the reports kept by size. The full-size run is the
    // reference that the display run is measured against.
    for (const char* size : {"full", "display"}) {
        SCOPED_TRACE(size);
        const std::string out = temp.file(std::string("out-") + size);
        fs::create_directories(norvelle::platform::to_path(out));
        const Collected got = run_job(input, out, 100, QStringLiteral("floating"), QString::fromLatin1(size));
        ASSERT_TRUE(got.success) << got.message;
        run_dirs[size] = got.output_dir;
        std::string saved;
        for (const std::string& n : names_in(got.output_dir))
            if (n.find("_处理完成_") != std::string::npos) saved = join(got.output_dir, n);
        const QJsonObject report = norvelle::test::inspect_workbook(saved);
        ASSERT_FALSE(report.contains("error")) << report["error"].toString().toStdString();
        sheets[size] = sheet_report(report, "Sheet1");
    }
    const QJsonObject& full = sheets["full"];
    const QJsonObject& display = sheets["display"];
    EXPECT_EQ(json_text(display["row_heights"]), json_text(full["row_heights"]));
    EXPECT_EQ(json_text(display["col_widths"]), json_text(full["col_widths"]));
    // Ensures that there are no extra pictures; the loop below would just find the expected ones.
    ASSERT_EQ(display["images"].toArray().size(), static_cast<int>(std::size(cases)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cell);
        // Works for the single-letter columns used here: 'B' - 'A' + 1 is 2.
        const std::uint32_t col = static_cast<std::uint32_t>(c.cell[0] - 'A' + 1);
        const QJsonObject full_picture = picture_at(full, 2, col);
        const QJsonObject display_picture = picture_at(display, 2, col);
        // The display width comes from the full picture's proportions, not from the reduced
        // pixels. For E2 the 200 reduced pixels would suggest 100, but 99 is expected.
        EXPECT_EQ(display_picture["cx"].toDouble(), c.shown_w * 9525.0);
        EXPECT_EQ(display_picture["cy"].toDouble(), 100 * 9525.0);
        // The layout and the stored format must be the same in both runs. "pixel_size" and
        // "media_size" are left out, because those are what the display size is meant to change.
        for (const char* key : {"anchor", "from_col", "from_row", "col_off", "row_off", "cx", "cy", "format"})
            EXPECT_EQ(json_text(display_picture[key]), json_text(full_picture[key])) << key;
        EXPECT_EQ(json_text(full_picture["pixel_size"]), json_text(QJsonArray{c.full_w, c.full_h}));
        EXPECT_EQ(json_text(display_picture["pixel_size"]), json_text(QJsonArray{c.display_w, c.display_h}));
        // The compressed folder holds the very picture the workbook carries.
        const std::string kept_path = join(join(run_dirs["display"], kCompressed), c.compressed);
        const auto kept = norvelle::imaging::read_image_info(kept_path);
        ASSERT_TRUE(norvelle::test::succeeded(kept));
        EXPECT_EQ(kept->width, c.display_w);
        EXPECT_EQ(kept->height, c.display_h);
        // Compares the length in bytes, which a second encoding of the same picture would be
        // likely to change.
        EXPECT_EQ(display_picture["media_size"].toInt(),
                  static_cast<int>(fs::file_size(norvelle::platform::to_path(kept_path))));
    }
}

// Broken and hostile pictures from the public corpus: a truncated download fails
// compression and then the complete decode its fallback needs, so it is an image
// failure and its cell keeps the address; a PNG with a text chunk that inflates past
// other readers' limits is re-encoded without it. openpyxl (which opens every
// picture with Pillow) still loads the saved workbook.
TEST_F(PipelineTest, BrokenPicturesFailAndOtherReadersStillLoadTheWorkbook) {
    struct Broken {
        std::string cell;
        std::string corpus_file;
        bool placed;
    };
    const std::vector<Broken> cases = {
        {"B2", "jpeg/truncated_jpeg.jpg", false},
        {"C2", "jpeg/ultrahdr.jpg", false},
        {"D2", "png/truncated_image.png", false},
        {"E2", "png/png_decompression_dos.png", true},
    };
    QJsonObject cells;
    for (const auto& c : cases) {
        // Each picture is served under its bare file name, so two cases from different corpus
        // folders must not share one.
        const std::string path = "/" + norvelle::platform::to_utf8(fs::u8path(c.corpus_file).filename());
        serve_file(path, path.find(".png") != std::string::npos ? "image/png" : "image/jpeg",
                   norvelle::test::corpus_path("images/" + c.corpus_file));
        cells[QString::fromStdString(c.cell)] = QString::fromStdString(server.url(path));
    }
    const std::string input = temp.file("broken.xlsx");
    run_python({fixture_script()},
               QJsonDocument(QJsonObject{{"workbook", QJsonObject{{"sheets", QJsonArray{QJsonObject{
                                                                     {"title", "Sheet1"}, {"cells", cells}}}}}},
                                         {"out", QString::fromStdString(input)}})
                   .toJson()
                   .toStdString());
    if (HasFatalFailure()) return;
    const std::string output = temp.file("out");
    fs::create_directories(norvelle::platform::to_path(output));
    norvelle::log::Capture log;
    const Collected got = run_job(input, output, 100);
    ASSERT_TRUE(got.success) << got.message;
    // back() on an empty list is undefined, so this has to stop the test.
    ASSERT_FALSE(got.status.empty());
    // The last record holds the final counts: one picture placed and three failed.
    EXPECT_EQ(got.status.back().success, 1);
    EXPECT_EQ(got.status.back().failed, 3);
    const auto errors = log.messages(norvelle::log::Level::Error);
    // Three errors of this kind for three failed cells show that each one failed as a picture and
    // not as a download.
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [](const std::string& e) { return e.rfind("图片处理出错: ", 0) == 0; }),
              3);

    const auto saved = names_in(got.output_dir);
    const auto workbook_file = std::find_if(saved.begin(), saved.end(), [](const std::string& n) {
        return n.rfind("broken_处理完成_", 0) == 0;
    });
    ASSERT_NE(workbook_file, saved.end());
    const std::string saved_path = join(got.output_dir, *workbook_file);
    const QJsonObject report = norvelle::test::inspect_workbook(saved_path);
    ASSERT_FALSE(report.contains("error")) << report["error"].toString().toStdString();
    const QJsonObject sheet = sheet_report(report, "Sheet1");
    ASSERT_FALSE(sheet.contains("openpyxl_error")) << sheet["openpyxl_error"].toString().toStdString();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.corpus_file);
        const std::uint32_t col = static_cast<std::uint32_t>(c.cell[0] - 'A' + 1);
        const QString value = sheet["cells"].toObject()[QString::fromStdString(c.cell)].toObject()["value"].toString();
        // A cell has either a picture and no value, or its address and no picture.
        EXPECT_EQ(picture_at(sheet, 2, col).isEmpty(), !c.placed);
        EXPECT_EQ(value.isEmpty(), c.placed) << value.toStdString();
    }
    const auto entries = norvelle::test::zip_entries(saved_path);
    ASSERT_TRUE(norvelle::test::succeeded(entries));
    for (const auto& entry : *entries) {
        // Looks at the stored bytes themselves, since a reader that copes with the text chunk
        // would hide it. The type names of PNG text chunks stand uncompressed in the file, so a
        // plain search finds them even when their content is deflated.
        if (entry.name.rfind("xl/media/", 0) != 0) continue;
        const auto bytes = norvelle::test::zip_entry(saved_path, entry.name);
        ASSERT_TRUE(norvelle::test::succeeded(bytes));
        for (const char* chunk : {"tEXt", "zTXt", "iTXt"}) EXPECT_EQ(bytes->find(chunk), std::string::npos) << chunk;
    }
}

// Sheet titles that a malformed workbook can hold never steer a download out of the
// originals folder; every text still shows the title itself.
TEST_F(PipelineTest, TitlesThatCannotBeFileNamesStayInsideTheOriginalsFolder) {
    const std::string input = temp.file("titles.xlsx");
    const std::string address = server.url("/a.jpg");
    serve_file("/a.jpg", "image/jpeg", norvelle::test::corpus_path("images/jpeg/hopper.jpg"));
    struct TitleCase {
        std::string placeholder, title, file_name, sheet_text;
    };
    // Each character that cannot be in a file name becomes one underscore, spaces included: in T3
    // the six characters after "c" and the space give seven. The dots stay, so ".." gives "3_2_" +
    // ".." + ".jpg". The displayed name changes spaces alone.
    const std::vector<TitleCase> titles = {
        {"T1", "x/../../evil", "3_2_x_.._.._evil.jpg", "x/../../evil"},
        {"T2", "..", "3_2_...jpg", ".."},
        {"T3", "a\\b:c*?\"<>| d", "3_2_a_b_c_______d.jpg", "a\\b:c*?\"<>|_d"},
    };
    QJsonArray sheets;
    QJsonObject retitle;
    for (const auto& t : titles) {
        sheets.append(QJsonObject{{"title", QString::fromStdString(t.placeholder)},
                                  {"cells", QJsonObject{{"B3", QString::fromStdString(address)}}}});
        // openpyxl refuses characters such as "/" and ":" in a title, so the sheets are described
        // under harmless names and the script is told what to rename them to.
        retitle[QString::fromStdString(t.placeholder)] = QString::fromStdString(t.title);
    }
    run_python({fixture_script()}, QJsonDocument(QJsonObject{{"workbook", QJsonObject{{"sheets", sheets}}},
                                                            {"out", QString::fromStdString(input)},
                                                            {"retitle", retitle}})
                                       .toJson()
                                       .toStdString());
    if (HasFatalFailure()) return;

    const std::string output = temp.file("run");
    fs::create_directories(norvelle::platform::to_path(output));
    norvelle::log::Capture log;
    const Collected got = run_job(input, output, 100);
    ASSERT_TRUE(got.success) << got.message;
    const std::string originals = join(got.output_dir, kOriginals);
    const std::string compressed = join(got.output_dir, kCompressed);
    // One picture per sheet, so one record per title, in sheet order; the loop below relies on
    // that.
    ASSERT_EQ(got.status.size(), titles.size());
    for (std::size_t i = 0; i < titles.size(); ++i) {
        SCOPED_TRACE(titles[i].title);
        EXPECT_EQ(got.status[i].sheet.toStdString(), titles[i].sheet_text);
        EXPECT_TRUE(has(got.progress, "准备下载图片: " + address + " 保存到: " + join(originals, titles[i].file_name)));
    }
    std::set<std::string> expected;
    for (const auto& t : titles) expected.insert(t.file_name);
    // Used as a path, "3_2_x/../../evil.jpg" would climb out of the originals folder into the run
    // folder. Equality of the whole set shows that each file is where it belongs, and the check of
    // the run folder below catches one that is not.
    EXPECT_EQ(names_in(originals), expected);
    EXPECT_EQ(names_in(compressed), expected);
    // Nothing beside the run's own folders and records.
    for (const std::string& name : names_in(got.output_dir))
        EXPECT_TRUE(name == kOriginals || name == kCompressed || name.rfind("titles_处理完成_", 0) == 0 ||
                    name == norvelle::processing::SETTINGS_FILE_NAME ||
                    name == norvelle::processing::JOURNAL_FILE_NAME || name == norvelle::processing::RUN_LOG_FILE_NAME)
            << name;
    // The next two checks look one and two levels further up: a single run folder in the output
    // folder, and nothing beside the input and the output folder in the temporary one.
    EXPECT_EQ(names_in(output).size(), 1u);
    EXPECT_EQ(names_in(temp.str()), (std::set<std::string>{"titles.xlsx", "run"}));
    // The log line shows the title with its slashes and dots, because the replacement concerns
    // file names and not texts.
    EXPECT_TRUE(has(log.messages(norvelle::log::Level::Info),
                    "当前处理行数3/3，当前sheet名称x/../../evil，成功数量1，失败数量0，共计1"));
}

}  // namespace
