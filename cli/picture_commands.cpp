#include "cli/picture_commands.h"

#include <cstdio>
#include <optional>

#include "cli/progress_line.h"
#include "common/platform.h"
#include "imaging/imaging.h"
#include "processing/convert_job.h"
#include "processing/export_job.h"

namespace norvelle::cli {

const char* const PICTURE_COMMANDS_USAGE =
    "              norvelle-cli export INPUT.xlsx OUTPUT_DIR [--name-column COL]\n"
    "                           [--sheet TITLE]\n"
    "              norvelle-cli convert INPUT.xlsx OUTPUT_DIR\n"
    "                           --placement floating|excel-cell|wps-cell\n"
    "                           [--sheet TITLE]\n";

const char* const PICTURE_COMMANDS_HELP =
    "export：把工作簿中已有的图片另存为文件（浮动图片、Excel 365 和 WPS 的\n"
    "单元格图片），按工作簿中保存的原样字节写出，从不重新编码。在 OUTPUT_DIR\n"
    "中创建“{文件名}_导出图片_{时间}”，另有图片清单“图片清单.csv”。\n"
    "  --name-column COL   用同一行这一列的文字作文件名：列字母（如 B）或第 1 行\n"
    "                      的表头（如 货号）；没有时为“{工作表}_{单元格}”。\n"
    "                      重名依次加 _2、_3；Windows 不允许的字符换成 _\n"
    "  --sheet TITLE       只处理这个工作表\n"
    "convert：把每张属于单元格的图片改成另一种放置方式，写出\n"
    "“{文件名}_转换_{时间}.xlsx”（在同名的运行文件夹中，另有图片清单）。\n"
    "图片字节不变，工作簿其余内容不变。单元格已有内容、公式或图片时，浮动\n"
    "图片保持原样，清单中写明原因；改为浮动时图片按单元格大小放置。\n"
    "  --placement P       floating 浮动在单元格上，excel-cell 嵌入单元格\n"
    "                      (Excel 365)，wps-cell 嵌入单元格 (WPS)\n"
    "例如 / for example:\n"
    "  norvelle-cli export 商品.xlsx 导出 --name-column 货号\n"
    "  norvelle-cli convert 商品.xlsx 转换 --placement wps-cell\n"
    "\n"
    "export: writes the pictures a workbook already holds (floating ones, and\n"
    "Excel 365's and WPS's pictures in cells) as files, the bytes as stored in\n"
    "the workbook, never re-encoded, into \"{name}_导出图片_{time}\" in\n"
    "OUTPUT_DIR, with the index \"图片清单.csv\".\n"
    "  --name-column COL   name each file by the text of this column in its row:\n"
    "                      a column letter (B) or a header of row 1 (货号);\n"
    "                      otherwise \"{sheet}_{cell}\". Repeated names get _2,\n"
    "                      _3; characters Windows refuses become _\n"
    "  --sheet TITLE       only this sheet\n"
    "convert: moves every picture of a cell to one placement and writes\n"
    "\"{name}_转换_{time}.xlsx\" (in a run folder of that name, with the index).\n"
    "The pictures' bytes and the rest of the workbook stay as they are. A\n"
    "floating picture over a cell that holds a value, a formula or a picture\n"
    "stays floating and the index says why; a picture made floating takes the\n"
    "size of its cell.\n"
    "  --placement P       floating, excel-cell (Excel 365) or wps-cell (WPS)\n"
    "Pictures of no cell (absolute positions, headers and footers, charts) are\n"
    "listed and skipped. Exit status as for the main job; a sheet or name\n"
    "column the workbook does not have is a usage error (2).\n";

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

class Events : public processing::JobEvents {
public:
    explicit Events(bool line) : line_wanted_(line) {}
    void progress(const std::string& text) override {
        if (line_.active()) return;
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    void status(const processing::StatusRecord&) override {}
    void phase(processing::JobPhase phase) override {
        if (phase == processing::JobPhase::Processing && line_wanted_ && counts_.total > 0) line_.start(counts_.total);
        if (phase == processing::JobPhase::Saving) line_.finish();
    }
    void cells_counted(int total) override { counts_.total = total; }
    void cell_finished(int done, int total) override {
        counts_.done = done;
        counts_.total = total;
        line_.update(counts_);
    }
    void end() { line_.finish(); }

private:
    bool line_wanted_;
    ProgressLine line_{stdout};
    ProgressCounts counts_;
};

int usage(const std::string& message) {
    std::fprintf(stderr, "norvelle-cli: %s\n用法 / Usage:\n%s", message.c_str(), PICTURE_COMMANDS_USAGE);
    return EXIT_USAGE;
}

}  // namespace

bool is_picture_command(const std::vector<std::string>& args) {
    return args.size() > 1 && (args[1] == "export" || args[1] == "convert");
}

int run_picture_command(const std::vector<std::string>& args) {
    const bool exporting = args[1] == "export";
    std::vector<std::string> files;
    processing::ExportSettings export_settings;
    processing::ConvertSettings convert_settings;
    std::optional<xlsx::PictureForm> placement;
    bool verbose = false, options_done = false;
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const auto value_of = [&](const std::string& name, std::string& out) -> bool {
            if (arg == name) {
                if (i + 1 >= args.size()) return false;
                out = args[++i];
                return true;
            }
            out = arg.substr(name.size() + 1);
            return true;
        };
        const auto named = [&](const std::string& name) { return arg == name || arg.rfind(name + "=", 0) == 0; };
        std::string value;
        if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
            files.push_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "--help" || arg == "-h") {
            std::fprintf(stdout, "用法 / Usage:\n%s\n%s", PICTURE_COMMANDS_USAGE, PICTURE_COMMANDS_HELP);
            return 0;
        } else if (arg == "--verbose") {
            verbose = true;
        } else if (named("--sheet")) {
            if (!value_of("--sheet", value) || value.empty()) return usage("--sheet 缺少工作表名 / --sheet needs a title");
            export_settings.sheet = convert_settings.sheet = value;
        } else if (exporting && named("--name-column")) {
            if (!value_of("--name-column", value) || value.empty())
                return usage("--name-column 缺少列 / --name-column needs a column");
            export_settings.name_column = value;
        } else if (!exporting && named("--placement")) {
            if (!value_of("--placement", value)) return usage("--placement 缺少取值 / --placement needs a value");
            if (value == "floating") placement = xlsx::PictureForm::Floating;
            else if (value == "excel-cell") placement = xlsx::PictureForm::ExcelCell;
            else if (value == "wps-cell") placement = xlsx::PictureForm::WpsCell;
            else
                return usage("--placement 只能是 floating、excel-cell 或 wps-cell / --placement must be floating, "
                             "excel-cell or wps-cell: " + value);
        } else {
            return usage("未知选项 / unknown option: " + arg);
        }
    }
    if (files.size() != 2) return usage(files.size() < 2 ? "缺少参数 / missing arguments" : "参数过多 / too many arguments");
    if (!exporting && !placement) return usage("convert 需要 --placement / convert needs --placement");

    Events events(!verbose && platform::stdout_is_terminal());
    processing::PictureJobOutcome outcome;
    if (exporting) {
        imaging::global_init();  // the index reads each picture's size
        processing::ExportJob job(files[0], files[1], events);
        outcome = job.run(export_settings);
    } else {
        convert_settings.placement = *placement;
        processing::ConvertJob job(files[0], files[1], events);
        outcome = job.run(convert_settings);
    }
    events.end();
    if (outcome.usage_error) return usage(outcome.message);
    if (!outcome.success) {
        std::fprintf(stderr, "%s\n", outcome.message.c_str());
        return EXIT_FAILED;
    }
    return 0;
}

}  // namespace norvelle::cli
