// norvelle-cli: the job of the window, for batch use. Progress texts go to
// standard output as they come (on a terminal, one rewritten progress line
// stands for them while the cells are walked), the log to standard error.
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/progress_line.h"
#include "common/platform.h"
#include "fetch/fetch.h"
#include "imaging/imaging.h"
#include "processing/job.h"

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

const char* const USAGE =
    "用法 / Usage: norvelle-cli INPUT.xlsx OUTPUT_DIR [--height N] [--jobs N]\n"
    "             [--placement floating|excel-cell|wps-cell] [--picture-size full|display]\n"
    "             [--no-cache] [--verbose]\n"
    "             [--code-column COL (--image-folder DIR | --url-template TEXT) [--target-column COL]]\n"
    "              norvelle-cli --retry RUN_FOLDER [--jobs N] [--no-cache] [--verbose]\n";

const char* const HELP =
    "用法 / Usage: norvelle-cli INPUT.xlsx OUTPUT_DIR [--height N] [--jobs N]\n"
    "             [--placement floating|excel-cell|wps-cell] [--picture-size full|display]\n"
    "             [--no-cache] [--verbose]\n"
    "             [--code-column COL (--image-folder DIR | --url-template TEXT) [--target-column COL]]\n"
    "              norvelle-cli --retry RUN_FOLDER [--jobs N] [--no-cache] [--verbose]\n"
    "\n"
    "把工作簿中的图片网址下载下来，作为图片嵌入到各自的单元格中，与图形界面的处理任务相同。\n"
    "在 OUTPUT_DIR 中创建运行文件夹“{文件名}_{时间}”，其中保存原图、压缩后图片和处理完成的工作簿；\n"
    "输入的工作簿不会被改写。\n"
    "有图片失败时，运行文件夹中另有失败清单“失败清单_{时间}.csv”（UTF-8，可用 Excel 打开），列出每个失败的单元格及原因。\n"
    "  --height N          图片高度（像素，正整数，默认 100；窗口中可选 20 到 500）\n"
    "  --jobs N            同时处理的图片数（正整数，默认为本机的处理器核心数；1 表示逐个处理）；\n"
    "                      结果、文件名和日志顺序与逐个处理时完全相同\n"
    "  --placement P       图片放置方式：floating 浮动在单元格上（默认），excel-cell 嵌入单元格 (Excel 365)，\n"
    "                      wps-cell 嵌入单元格 (WPS)；嵌入的图片随所在行一起排序、筛选和隐藏\n"
    "  --picture-size S    图片尺寸：full 原始尺寸（默认，最大 1920×2600），display 适合显示（图片高度的 2 倍，\n"
    "                      高分屏上依然清晰，从不放大）；显示大小相同，工作簿小得多\n"
    "  --retry RUN_FOLDER  对已有的运行文件夹再处理一遍：按原来的工作簿和设置，复用完好的已下载图片，\n"
    "                      只重新下载失败或缺少的图片；新的工作簿和失败清单使用新的时间，原有文件不被覆盖。\n"
    "                      也可用于继续一次未完成的运行（窗口被关闭、进程被终止、断电）。\n"
    "  --no-cache          本次运行不使用下载缓存：每张图片都从网络重新下载，也不写入缓存。\n"
    "                      默认使用按用户保存的下载缓存（最多 2 GB），未变化的图片不再重新传输\n"
    "  --code-column COL   按货号插入图片：COL 是货号所在的列，第 1 行的表头文字（如 货号）或列字母（如 B）；\n"
    "                      第 1 行是表头，下面每一行按货号找图片，货号单元格保留原文。需要下面两个来源之一：\n"
    "  --image-folder DIR  本地图片文件夹（含子文件夹）：文件名（不含扩展名）是货号，或货号加分隔符和序号\n"
    "                      （A1001.jpg、A1001-2.jpg、A1001_3.png、A1001 (2).jpg、A1001（2）.jpg）；\n"
    "                      不区分大小写，全角字母和数字按半角比较；只用图片扩展名的文件，并按内容检查。\n"
    "                      没有序号的文件优先，否则用序号最小的。文件夹每次运行只读取一遍；\n"
    "                      不读取文件夹之外的任何文件（指向外面的链接和含 .. 或 / 的货号都被拒绝）\n"
    "  --url-template TEXT 链接模板：{货号} 或 {B} 换成该行对应单元格的文字（在路径中或查询中按位置做百分号编码），\n"
    "                      然后像单元格中的链接一样下载\n"
    "  --target-column COL 图片放在哪一列（表头文字或列字母）；默认在已用区域右边的第一个空列，第 1 行写上“图片”。\n"
    "                      目标单元格已有内容时保留：浮动图片盖在上面，嵌入单元格的图片不放入并记入失败清单\n"
    "                      没有货号或找不到图片的行记入失败清单，类别“未找到图片”，摘要中单独计数；\n"
    "                      这些设置写入运行设置.txt，--retry 沿用并只为失败的行重新查找。\n"
    "                      例如: norvelle-cli 商品.xlsx 输出 --code-column 货号 --image-folder D:\\商品图\n"
    "                            norvelle-cli 商品.xlsx 输出 --code-column 货号 --url-template \"https://img.example.com/sku/{货号}.jpg\"\n"
    "  --verbose           在终端上也逐条输出全部进度信息\n"
    "  --help              显示本说明\n"
    "进度信息输出到标准输出，日志输出到标准错误。标准输出是终端时，处理单元格期间只显示一行不断更新的进度\n"
    "（已处理/总数、每秒张数、剩余时间、失败数、缓存命中数），最后输出摘要；输出到管道或文件时逐条输出。\n"
    "退出码：0 处理完成（即使有图片失败，摘要中给出失败数量），1 处理本身失败（原因输出到标准错误），2 参数错误。\n"
    "使用本命令即表示您接受与本程序免责声明相同的条款。\n"
    "\n"
    "Downloads the image web addresses in a workbook and embeds each image as a picture at its cell,\n"
    "the same job as the window runs. Creates the run folder \"{name}_{time}\" in OUTPUT_DIR holding the\n"
    "original images, the compressed images and the finished workbook; the input workbook is never written.\n"
    "When images failed, the run folder also holds the failure list \"失败清单_{time}.csv\" (UTF-8, opens in Excel)\n"
    "naming each failed cell and its reason.\n"
    "  --height N          picture height in pixels, a positive whole number (default 100; the window offers 20 to 500)\n"
    "  --jobs N            images handled at once, a positive whole number (default: the number of processor cores;\n"
    "                      1 handles one cell at a time); the results, file names and log order are the same for any N\n"
    "  --placement P       where each picture goes: floating over its cell (default), excel-cell (the cell's value,\n"
    "                      as Excel 365 places pictures in cells) or wps-cell (WPS cell pictures); a picture in its\n"
    "                      cell sorts, filters and hides with its row\n"
    "  --picture-size S    picture size: full keeps each picture as large as allowed (default, at most 1920x2600),\n"
    "                      display shrinks it to twice the picture height (sharp on a 200 % screen, never\n"
    "                      enlarged); the pictures show at the same size, the workbook is much smaller\n"
    "  --retry RUN_FOLDER  pass over an existing run folder again: the same workbook and settings, every intact\n"
    "                      download reused, only failed or missing images fetched; the new workbook and failure list\n"
    "                      get a new time stamp and nothing earlier is overwritten. Also continues a run that never\n"
    "                      finished (a closed window, a killed process, a power cut).\n"
    "  --no-cache          do not use the download cache for this run: every image is fetched from the network\n"
    "                      again and nothing is kept. By default a per-user download cache (at most 2 GB) keeps\n"
    "                      images that have not changed from being sent again\n"
    "  --code-column COL   pictures by product code: COL is the column of the codes, a header text of row 1\n"
    "                      (such as 货号) or a column letter (such as B); row 1 is the header, every row below it\n"
    "                      gets the picture of its code and the code cell keeps its text. One of two sources:\n"
    "  --image-folder DIR  a local folder (with its subfolders) whose file names without extension are the code,\n"
    "                      or the code, a separator and a number (A1001.jpg, A1001-2.jpg, A1001_3.png,\n"
    "                      A1001 (2).jpg, A1001（2）.jpg); compared without case, full-width letters and digits as\n"
    "                      their ASCII forms; image extensions only, each file checked by its content. The plain\n"
    "                      name wins, else the lowest number. The folder is read once per run and nothing outside\n"
    "                      it is ever read (links out of it, and codes with .. or slashes, are refused)\n"
    "  --url-template TEXT an address pattern: {货号} or {B} is replaced by that row's cell text, percent-encoded\n"
    "                      as a path segment or a query value by where it stands, then downloaded as any address\n"
    "  --target-column COL where the pictures go (header text or letter); by default the first empty column right\n"
    "                      of the used range, with 图片 written in row 1. A target cell that holds a value keeps it:\n"
    "                      a floating picture goes over it, an in-cell picture is refused there with a failure-list note.\n"
    "                      Rows without a code or a picture go to the failure list as 未找到图片 and the summary counts\n"
    "                      them; these settings go into 运行设置.txt and --retry keeps them, looking again only for\n"
    "                      the rows that failed.\n"
    "                      Example: norvelle-cli products.xlsx out --code-column 货号 --image-folder D:\\photos\n"
    "                               norvelle-cli products.xlsx out --code-column 货号 --url-template \"https://img.example.com/sku/{货号}.jpg\"\n"
    "  --verbose           every progress text, also on a terminal\n"
    "  --help              show this help\n"
    "Progress texts go to standard output, the log to standard error. When standard output is a terminal, one\n"
    "line rewritten in place shows the cells done of the total, images per second, the time left, failures and\n"
    "cache hits while the cells are handled, then the summary follows; to a pipe or a file every text is written.\n"
    "Exit status: 0 the run completed (also when some images failed; the summary says how many), 1 the run itself\n"
    "failed (the reason on standard error), 2 usage error.\n"
    "Using this command means accepting the same terms as the program's disclaimer.\n";

using norvelle::processing::JobPhase;

class ConsoleEvents : public norvelle::processing::JobEvents {
public:
    // `line`: a terminal that shows one rewritten line while the cells are
    // walked, in place of their progress texts.
    explicit ConsoleEvents(bool line) : line_wanted_(line) {}

    void progress(const std::string& text) override {
        if (line_.active()) return;
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    void status(const norvelle::processing::StatusRecord& record) override {
        counts_.failed = record.failed;
        line_.update(counts_);
    }
    void phase(JobPhase phase) override {
        if (phase == JobPhase::Processing && line_wanted_) line_.start(counts_.total);
        if (phase == JobPhase::Saving) line_.finish();
    }
    void cells_counted(int total) override { counts_.total = total; }
    void cell_finished(int done, int total) override {
        counts_.done = done;
        counts_.total = total;
        line_.update(counts_);
    }
    void cache_hit() override { ++counts_.cache_hits; }
    // A run that ends without saving still ends the line before its message.
    void end() { line_.finish(); }

private:
    bool line_wanted_;
    norvelle::cli::ProgressLine line_{stdout};
    norvelle::cli::ProgressCounts counts_;
};

struct Arguments {
    std::vector<std::string> files;
    norvelle::processing::JobSettings settings;
    bool settings_given = false;  // --height, --placement, --picture-size: the run folder decides those on --retry
    std::string retry;  // a run folder to pass over again
    bool help = false;
    bool verbose = false;  // every progress text, also on a terminal
};

using norvelle::processing::ImageSource;
using norvelle::processing::Setting;

// The options that set one of the run's settings.
struct Option {
    const char* name;
    Setting setting;
    const char* needs_value;
};
constexpr Option SETTING_OPTIONS[] = {
    {"--height", Setting::ImgHeight, "--height 缺少数值 / --height needs a value"},
    {"--jobs", Setting::Jobs, "--jobs 缺少数值 / --jobs needs a value"},
    {"--placement", Setting::Placement, "--placement 缺少取值 / --placement needs a value"},
    {"--picture-size", Setting::PictureSize, "--picture-size 缺少取值 / --picture-size needs a value"},
    {"--code-column", Setting::CodeColumn, "--code-column 缺少列名 / --code-column needs a column"},
    {"--image-folder", Setting::ImageFolder, "--image-folder 缺少文件夹 / --image-folder needs a folder"},
    {"--url-template", Setting::UrlTemplate, "--url-template 缺少模板 / --url-template needs a pattern"},
    {"--target-column", Setting::TargetColumn, "--target-column 缺少列名 / --target-column needs a column"},
};

// "--name" alone or "--name=value".
bool option_named(const std::string& arg, const std::string& name) {
    return arg == name || arg.rfind(name + "=", 0) == 0;
}

const Option* setting_option(const std::string& arg) {
    for (const Option& option : SETTING_OPTIONS)
        if (option_named(arg, option.name)) return &option;
    return nullptr;
}

// The usage line for a refused value, before the value itself.
std::string refusal(const norvelle::processing::SettingError& error) {
    switch (error.setting) {
    case Setting::ImgHeight: return "--height 必须是正整数 / --height must be a positive whole number: ";
    case Setting::Jobs:
        if (error.above_limit)
            return "--jobs 不能大于 " + std::to_string(norvelle::processing::MAX_JOBS) + " / --jobs must be at most " +
                   std::to_string(norvelle::processing::MAX_JOBS) + ": ";
        return "--jobs 必须是正整数 / --jobs must be a positive whole number: ";
    case Setting::Placement:
        return "--placement 只能是 floating、excel-cell 或 wps-cell / --placement must be floating, excel-cell or wps-cell: ";
    case Setting::UseCache: return {};  // a flag, no value to refuse
    case Setting::PictureSize:
        return "--picture-size 只能是 full 或 display / --picture-size must be full or display: ";
    case Setting::ImageSource: return {};  // given by --image-folder or --url-template
    case Setting::ImageFolder: return "--image-folder 不能为空 / --image-folder must not be empty: ";
    case Setting::UrlTemplate:
        return "--url-template 无效 / --url-template is not a usable pattern: " + error.message + ": ";
    case Setting::CodeColumn: return "--code-column 不能为空 / --code-column must not be empty: ";
    case Setting::TargetColumn: return "--target-column 不能为空 / --target-column must not be empty: ";
    }
    return {};
}

int usage_error(const std::string& message) {
    std::fprintf(stderr, "norvelle-cli: %s\n%s", message.c_str(), USAGE);
    return EXIT_USAGE;
}

// Returns an exit status on a usage error, nothing when the arguments are fine.
std::optional<int> parse(const std::vector<std::string>& list, Arguments& args) {
    bool options_done = false;
    for (std::size_t i = 1; i < list.size(); ++i) {
        const std::string& arg = list[i];
        if (!options_done && (arg == "--help" || arg == "-h")) {
            args.help = true;
        } else if (!options_done && arg == "--verbose") {
            args.verbose = true;
        } else if (!options_done && arg == "--") {
            options_done = true;
        } else if (const Option* option = options_done ? nullptr : setting_option(arg)) {
            std::string value;
            if (arg == option->name) {
                if (i + 1 >= list.size()) return usage_error(option->needs_value);
                value = list[++i];
            } else {
                value = arg.substr(std::string(option->name).size() + 1);
            }
            const auto parsed = norvelle::processing::parse_setting(option->setting, value, args.settings);
            if (!parsed) return usage_error(refusal(parsed.error()) + value);
            if (option->setting != Setting::Jobs) args.settings_given = true;
            if (option->setting == Setting::ImageFolder || option->setting == Setting::UrlTemplate) {
                const auto source = option->setting == Setting::ImageFolder ? ImageSource::Folder : ImageSource::Template;
                if (args.settings.image_source != ImageSource::Cells && args.settings.image_source != source)
                    return usage_error("--image-folder 与 --url-template 只能选一个 / "
                                       "--image-folder and --url-template cannot be used together");
                args.settings.image_source = source;
            }
        } else if (!options_done && arg == "--no-cache") {
            // How this run fetches, not what it makes: allowed with --retry too.
            args.settings.use_cache = false;
        } else if (!options_done && (arg == "--retry" || arg.rfind("--retry=", 0) == 0)) {
            std::string value;
            if (arg == "--retry") {
                if (i + 1 >= list.size()) return usage_error("--retry 缺少运行文件夹 / --retry needs a run folder");
                value = list[++i];
            } else {
                value = arg.substr(8);
            }
            if (value.empty()) return usage_error("--retry 缺少运行文件夹 / --retry needs a run folder");
            args.retry = value;
        } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
            return usage_error("未知选项 / unknown option: " + arg);
        } else {
            args.files.push_back(arg);
        }
    }
    if (args.help) return std::nullopt;
    if (!args.retry.empty()) {
        // The earlier run's own settings decide; nothing else may be given.
        if (!args.files.empty() || args.settings_given)
            return usage_error("--retry 不能与其他参数同用 / --retry takes no other arguments");
        return std::nullopt;
    }
    if (args.files.size() != 2)
        return usage_error(args.files.size() < 2 ? "缺少参数 / missing arguments" : "参数过多 / too many arguments");
    if (const auto fits = norvelle::processing::check_image_source(args.settings); !fits) {
        const bool source_missing = args.settings.image_source == ImageSource::Cells;
        return usage_error(fits.error().message + (source_missing
            ? " / --code-column and --target-column need --image-folder or --url-template"
            : " / --image-folder and --url-template need --code-column"));
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    norvelle::platform::use_utf8_console();
    Arguments args;
    if (const std::optional<int> status = parse(norvelle::platform::arguments(argc, argv), args)) return *status;
    if (args.help) {
        std::fputs(HELP, stdout);
        return 0;
    }

    norvelle::fetch::global_init();
    // The image library starts while the workbook is read; the first image waits for it.
    norvelle::imaging::configure_heap();
    std::thread imaging_start(norvelle::imaging::global_init);
    const struct Joined {
        std::thread& thread;
        ~Joined() { thread.join(); }
    } joined{imaging_start};

    ConsoleEvents events(!args.verbose && norvelle::platform::stdout_is_terminal());
    const bool retry = !args.retry.empty();
    norvelle::processing::Job job(retry ? std::string() : args.files[0], retry ? std::string() : args.files[1], events);
    if (retry) job.set_retry_run(args.retry);
    const norvelle::processing::JobOutcome outcome = job.run(args.settings);
    events.end();
    if (!outcome.success && outcome.bad_input) {
        // A column the workbook lacks, a folder that is none: the arguments' fault.
        std::fprintf(stderr, "norvelle-cli: %s\n%s", outcome.message.c_str(), USAGE);
        return EXIT_USAGE;
    }
    if (!outcome.success) {
        std::fprintf(stderr, "%s\n", outcome.message.c_str());
        if (!outcome.failure_list.empty()) std::fprintf(stderr, "失败清单: %s\n", outcome.failure_list.c_str());
        return EXIT_FAILED;
    }
    // Failed images do not fail the run: the summary (and its failure list) says how many.
    return 0;
}
