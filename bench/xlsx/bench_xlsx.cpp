// Benchmark of the workbook package layer; run by hand, never by the tests.
//
//   bench_xlsx [WORK_DIR]
//
// Each scenario runs in a process of its own (this program started again with
// a scenario name), so that every peak-memory figure is that scenario's alone:
//   walk      load a generated sheet of 1,000,000 cells and read every cell
//             (content_positions + value), against the sheet XML's size; then
//             the same cells again in one pass (for_each_content);
//   pictures  add N pictures from N distinct small PNG files (with the row,
//             column and cell edits the job makes) and save; N = 1,000 and 10,000,
//             to show that the cost grows linearly;
//   dedup     the same with 10,000 pictures of one and the same image;
//   rewrite   load the 1,000,000-cell sheet, change one cell and save: the
//             sheet is serialised and deflated again;
//   cli       norvelle-cli (beside this program, or CLI=path) on a 1,000,000-cell
//             workbook whose ten addresses all fail to connect, so that the run
//             is the walk, ten failure notes and the save of the rewritten sheet.

#include <QCoreApplication>
#include <QProcess>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "xlsx/package_fixture.h"  // tests/xlsx
#include "xlsx/workbook.h"

namespace fs = std::filesystem;
using norvelle::test::make_png;
using norvelle::test::write_zip;
using norvelle::xlsx::Workbook;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

long peak_kb() {
#ifdef __linux__
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
#endif
    return -1;
}

std::vector<std::pair<std::string, std::string>> package(const std::string& sheet, const std::string& strings) {
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
    const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    return {
        {"[Content_Types].xml",
         decl + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
                "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
                "<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>"
                "</Types>"},
        {"_rels/.rels", decl + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                               "<Relationship Id=\"rId1\" Type=\"" + rel + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
        {"xl/workbook.xml", decl + "<workbook xmlns=\"" + main + "\" xmlns:r=\"" + rel +
                                "\"><sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         decl + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                "<Relationship Id=\"rId1\" Type=\"" + rel + "/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
                "<Relationship Id=\"rId2\" Type=\"" + rel + "/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>"},
        {"xl/worksheets/sheet1.xml", sheet},
        {"xl/sharedStrings.xml", decl + "<sst xmlns=\"" + main + "\">" + strings + "</sst>"},
    };
}

std::string column(std::uint32_t col) {
    std::string out;
    while (col > 0) {
        out.insert(out.begin(), static_cast<char>('A' + (col - 1) % 26));
        col = (col - 1) / 26;
    }
    return out;
}

// rows x cols cells: shared strings (addresses), numbers and inline strings in turn.
// With `address_rows` set, only the strings in the first rows are addresses, to
// `address_base`; the others are plain words.
void generate_sheet(const std::string& path, std::uint32_t rows, std::uint32_t cols, std::size_t* sheet_size,
                    std::uint32_t address_rows = UINT32_MAX,
                    const std::string& address_base = "https://img.example.com/") {
    std::string sheet = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                        "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
    std::string strings;
    std::uint32_t next_string = 0;
    for (std::uint32_t r = 1; r <= rows; ++r) {
        sheet += "<row r=\"" + std::to_string(r) + "\">";
        for (std::uint32_t c = 1; c <= cols; ++c) {
            const std::string ref = column(c) + std::to_string(r);
            switch ((r + c) % 3) {
            case 0:
                sheet += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(next_string++) + "</v></c>";
                if (r <= address_rows)
                    strings += "<si><t>" + address_base + std::to_string(r) + "/" + std::to_string(c) + ".jpg</t></si>";
                else
                    strings += "<si><t>item " + std::to_string(r) + "/" + std::to_string(c) + "</t></si>";
                break;
            case 1:
                sheet += "<c r=\"" + ref + "\" s=\"1\"><v>" + std::to_string(r * 0.5 + c) + "</v></c>";
                break;
            default:
                sheet += "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>text " + std::to_string(c) + "</t></is></c>";
            }
        }
        sheet += "</row>";
    }
    sheet += "</sheetData></worksheet>";
    *sheet_size = sheet.size();
    write_zip(path, package(sheet, strings));
}

int run_walk(const std::string& path, std::size_t sheet_size) {
    const auto t0 = Clock::now();
    auto wb = Workbook::load(path);
    if (!wb) {
        std::fprintf(stderr, "%s\n", wb.error().message.c_str());
        return 1;
    }
    const double load_s = seconds_since(t0);
    std::size_t cells = 0, text_bytes = 0;
    const norvelle::xlsx::Sheet& s = wb->sheet(0);
    for (const auto& pos : s.content_positions()) {
        text_bytes += s.value(pos.row, pos.col).text.size();
        if (s.hyperlink_target(pos.row, pos.col)) ++text_bytes;
        ++cells;
    }
    const double total_s = seconds_since(t0);
    // The same cells in one forward pass, as the job's scan reads them.
    const auto t1 = Clock::now();
    std::size_t pass_cells = 0, pass_text_bytes = 0;
    s.for_each_content([&](const norvelle::xlsx::CellPos& pos, const norvelle::xlsx::CellValue& v) {
        pass_text_bytes += v.text.size();
        if (s.hyperlink_target(pos.row, pos.col)) ++pass_text_bytes;
        ++pass_cells;
    });
    const double pass_s = seconds_since(t1);
    if (pass_cells != cells || pass_text_bytes != text_bytes) {
        std::fprintf(stderr, "the one pass read %zu cells (text %zu)\n", pass_cells, pass_text_bytes);
        return 1;
    }
    const long peak = peak_kb();
    std::printf("walk: cells=%zu load=%.3fs load+walk=%.3fs one_pass=%.3fs peak=%.1fMB sheet_xml=%.1fMB "
                "peak/sheet_xml=%.2f (text %zu)\n",
                cells, load_s, total_s, pass_s, peak / 1024.0, sheet_size / 1048576.0, peak * 1024.0 / sheet_size,
                text_bytes);
    return 0;
}

int run_pictures(const std::string& dir, std::uint32_t count, bool dedup) {
    const std::string images = dir + "/images";
    fs::create_directories(images);
    std::vector<std::string> files;
    for (std::uint32_t i = 0; i < (dedup ? 1u : count); ++i) {
        const std::string file = images + "/" + std::to_string(i) + "_1_Sheet1.png";
        if (!fs::exists(file)) {
            std::ofstream(file, std::ios::binary) << make_png(48, 32, i + 1);  // a colour per picture: distinct bytes
        }
        files.push_back(file);
    }
    std::size_t sheet_size = 0;
    const std::string in = dir + "/pictures_in.xlsx";
    generate_sheet(in, count, 1, &sheet_size);
    const auto t0 = Clock::now();
    auto wb = Workbook::load(in);
    if (!wb) return 1;
    norvelle::xlsx::Sheet& s = wb->sheet(0);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t row = i + 1;
        auto st = s.add_picture_from_file({row, 1}, files[dedup ? 0 : i], {48, 32, "https://img.example.com/" + std::to_string(row)});
        if (!st) {
            std::fprintf(stderr, "%s\n", st.error().message.c_str());
            return 1;
        }
        s.set_row_height(row, 24);
        s.set_column_width(1, 48 / 7.0);
        s.set_cell_text(row, 1, "");
    }
    const double add_s = seconds_since(t0);
    wb->reset_all_views();
    wb->activate_first_sheet();
    const auto t1 = Clock::now();
    const std::string out = dir + "/pictures_out.xlsx";
    if (auto st = wb->save(out); !st) {
        std::fprintf(stderr, "%s\n", st.error().message.c_str());
        return 1;
    }
    const double save_s = seconds_since(t1);
    std::printf("%s: pictures=%u load+add=%.3fs save=%.3fs total=%.3fs output=%.1fMB peak=%.1fMB\n",
                dedup ? "dedup" : "pictures", count, add_s, save_s, seconds_since(t0),
                fs::file_size(out) / 1048576.0, peak_kb() / 1024.0);
    return 0;
}

int run_rewrite(const std::string& path) {
    const auto t0 = Clock::now();
    auto wb = Workbook::load(path);
    if (!wb) {
        std::fprintf(stderr, "%s\n", wb.error().message.c_str());
        return 1;
    }
    const double load_s = seconds_since(t0);
    wb->sheet(0).set_cell_text(1, 1, "changed");
    const auto t1 = Clock::now();
    const std::string out = path + ".rewritten.xlsx";
    if (auto st = wb->save(out); !st) {
        std::fprintf(stderr, "%s\n", st.error().message.c_str());
        return 1;
    }
    std::printf("rewrite: load=%.3fs save=%.3fs output=%.1fMB peak=%.1fMB\n", load_s, seconds_since(t1),
                fs::file_size(out) / 1048576.0, peak_kb() / 1024.0);
    return 0;
}

// Wall time of norvelle-cli on `workbook`, its output in a fresh folder.
int run_cli(const QString& cli, const std::string& workbook, const std::string& out_dir) {
    fs::remove_all(out_dir);
    fs::create_directories(out_dir);
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    const auto t0 = Clock::now();
    p.start(cli, {QString::fromStdString(workbook), QString::fromStdString(out_dir)});
    if (!p.waitForFinished(-1)) return 1;
    std::printf("cli: exit=%d wall=%.3fs (%s)\n", p.exitCode(), seconds_since(t0), cli.toLocal8Bit().constData());
    return p.exitCode();
}

int run_child(const QString& self, const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(self, args);
    if (!p.waitForFinished(-1)) return 1;
    return p.exitCode();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    norvelle::log::set_min_level(norvelle::log::Level::Error);
    const QStringList args = app.arguments();
    if (args.size() >= 4 && args[1] == "walk") return run_walk(args[2].toStdString(), args[3].toULongLong());
    if (args.size() >= 3 && args[1] == "rewrite") return run_rewrite(args[2].toStdString());
    if (args.size() >= 4 && (args[1] == "pictures" || args[1] == "dedup"))
        return run_pictures(args[2].toStdString(), args[3].toUInt(), args[1] == "dedup");

    const std::string work = args.size() >= 2 ? args[1].toStdString() : (fs::temp_directory_path() / "norvelle-bench-xlsx").string();
    fs::create_directories(work);
    const std::string big = work + "/million.xlsx";
    std::size_t sheet_size = 0;
    std::printf("generating 100,000 rows x 10 columns ...\n");
    generate_sheet(big, 100000, 10, &sheet_size);
    std::fflush(stdout);
    int failed = 0;
    const QString self = app.applicationFilePath();
    failed |= run_child(self, {"walk", QString::fromStdString(big), QString::number(sheet_size)});
    for (const std::uint32_t n : {1000u, 10000u}) {
        const std::string dir = work + "/pictures_" + std::to_string(n);
        failed |= run_child(self, {"pictures", QString::fromStdString(dir), QString::number(n)});
    }
    failed |= run_child(self, {"dedup", QString::fromStdString(work + "/dedup"), "10000"});
    failed |= run_child(self, {"rewrite", QString::fromStdString(big)});

    // Ten addresses in the first three rows, to a port where nothing listens.
    const std::string cli_book = work + "/million_cli.xlsx";
    generate_sheet(cli_book, 100000, 10, &sheet_size, 3, "http://127.0.0.1:9/");
    const QByteArray cli_env = qgetenv("CLI");
    const QString cli = cli_env.isEmpty() ? app.applicationDirPath() + "/norvelle-cli" : QString::fromLocal8Bit(cli_env);
    failed |= run_cli(cli, cli_book, work + "/cli_out");
    return failed;
}
