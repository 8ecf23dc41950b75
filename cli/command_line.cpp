// To add an option: one entry in OPTIONS (its name, value placeholder, the
// forms that take it, how it is applied, its help in Chinese and English);
// the parse, the usage lines and --help follow, wrapped to TEXT_COLUMNS.
#include "cli/command_line.h"

#include <algorithm>
#include <optional>

#include "common/text.h"

namespace norvelle::cli {
namespace {

using processing::Setting;

// A text in both languages.
struct Text {
    const char* zh;
    const char* en;
    // Any language other than Chinese reads the English text, so a new Language value would fall
    // back to English here.
    const char* in(Language language) const { return language == Language::Chinese ? zh : en; }
};

// The ways the command is called; an option names those that take it.
enum Form : unsigned { RUN = 1, RETRY = 2, EXPORT = 4, CONVERT = 8 };

// One way of calling the command, printed by usage_lines as one entry. The option in `made_by`
// already stands in `operands`, so it is left out of the bracketed options that follow; otherwise
// the retry line would show --retry twice.
struct Synopsis {
    Form form;
    const char* operands;  // after the program's name
    const char* made_by;   // the option that selects the form (shown among the operands), or nullptr
};
// The usage lines come in this order, and the first entry is the one that carries the "Usage: "
// head.
constexpr Synopsis FORMS[] = {{RUN, "INPUT.xlsx OUTPUT_DIR", nullptr},
                              {RETRY, "--retry RUN_FOLDER", "--retry"},
                              {EXPORT, "export INPUT.xlsx OUTPUT_DIR", nullptr},
                              {CONVERT, "convert INPUT.xlsx OUTPUT_DIR --placement P", "--placement"}};

// Applies an option (with its value, when it takes one) to the arguments, or
// says in `language` why the value is refused.
using Apply = std::optional<std::string> (*)(const std::string& value, Arguments& args, Language language);

// One row of the table that the parser, the usage lines and the help all read. Entries are
// compared by address in parse_arguments, so they have to stay in the one static array.
struct Option {
    const char* name;     // "--height"
    // This also steers the parse: with a placeholder, the option takes its value after "=" or from
    // the next argument; with nullptr, "--verbose=1" is refused and the next argument is left
    // alone.
    const char* value;    // its placeholder ("N"); nullptr for a flag
    // Only usage_lines reads this; the option's head in help_text keeps the short placeholder, as
    // in "--placement P".
    const char* choices;  // shown in the usage lines in place of `value`, or nullptr
    // A bit set of Form values, tested with &. The 0 of --help keeps it out of the usage lines,
    // and parse_arguments returns for --help before it compares the forms.
    unsigned forms;       // the forms that take it; 0: no form, it replaces them (--help)
    Apply apply;
    Text help;
};

// The refusal of a setting's value, before the value itself.
std::optional<std::string> set(Setting setting, const std::string& value, Arguments& args, Text refused,
                               Language language) {
    // On success the parsed value has been written into args.settings. The parser's own error is
    // dropped here in favour of `refused`, so options that need its details call parse_setting
    // themselves.
    if (processing::parse_setting(setting, value, args.settings)) return std::nullopt;
    return std::string(refused.in(language)) + ": " + value;
}

// The order here is the order of the usage lines and of the help. The lambdas capture nothing,
// which is what lets them convert to the plain function pointer Apply.
const Option OPTIONS[] = {
    {"--height", "N", nullptr, RUN,
     [](const std::string& value, Arguments& args, Language language) -> std::optional<std::string> {
         // What is no positive whole number is refused first, so that the limit below is compared
         // with a number that was really parsed and gets a message of its own.
         if (auto refused = set(Setting::ImgHeight, value, args,
                                {"--height 必须是正整数", "--height must be a positive whole number"}, language))
             return refused;
         // The height is already stored when it is compared with the limit. A height that is too
         // large therefore stays in `args`, but parse_arguments returns the error instead of
         // `args`, so no caller gets it.
         if (args.settings.img_height <= processing::MAX_IMG_HEIGHT) return std::nullopt;
         const std::string limit = std::to_string(processing::MAX_IMG_HEIGHT);
         return (language == Language::Chinese
                     ? "--height 不能大于 " + limit + "（Excel 的行高最多 409 磅）"
                     : "--height must be at most " + limit + " (Excel's rows are at most 409 pt high)") +
                ": " + value;
     },
     {"图片高度（像素，1 到 545 的整数，默认 100；窗口中可选 20 到 500）。行高随图片而定，545 像素正好是 "
      "Excel 的最大行高 409 磅",
      "picture height in pixels, a whole number from 1 to 545 (default 100; the window offers 20 to 500). "
      "Rows are made as high as their pictures, and 545 pixels is Excel's highest row, 409 pt"}},
    {"--jobs", "N", nullptr, RUN | RETRY,
     [](const std::string& value, Arguments& args, Language language) -> std::optional<std::string> {
         // Parsed into scratch settings, with only `jobs` copied over on success, so a refused
         // value leaves args.settings as it was. Unlike set(), this keeps the result, whose error
         // tells the two refusals below apart.
         processing::JobSettings parsed;
         const auto result = processing::parse_setting(Setting::Jobs, value, parsed);
         if (result) {
             args.settings.jobs = parsed.jobs;
             return std::nullopt;
         }
         const std::string limit = std::to_string(processing::MAX_JOBS);
         // A number over the limit gets a message that names the limit; anything else that fails
         // is reported as not being a positive whole number.
         if (result.error().above_limit)
             return (language == Language::Chinese ? "--jobs 不能大于 " + limit : "--jobs must be at most " + limit) +
                    ": " + value;
         return std::string(language == Language::Chinese ? "--jobs 必须是正整数"
                                                          : "--jobs must be a positive whole number") +
                ": " + value;
     },
     {"同时处理的图片数（1 到 256 的整数，默认为本机的处理器核心数；1 表示逐个处理）。结果、文件名和日志顺序"
      "与逐个处理时完全相同",
      "images handled at once, a whole number from 1 to 256 (default: the number of processor cores; 1 handles "
      "one cell at a time). The results, file names and log order are the same for any N"}},
    {"--placement", "P", "floating|excel-cell|wps-cell|floating-sized", RUN | CONVERT,
     [](const std::string& value, Arguments& args, Language language) {
         return set(Setting::Placement, value, args,
                    {"--placement 只能是 floating、excel-cell、wps-cell 或 floating-sized",
                     "--placement must be floating, excel-cell, wps-cell or floating-sized"},
                    language);
     },
     {"图片放置方式：floating 浮动在单元格上（默认），excel-cell 嵌入单元格 (Excel 365)，wps-cell 嵌入单元格 "
      "(WPS)，floating-sized 浮动，随单元格移动和缩放：图片的两个角都固定在单元格内，排序、筛选和隐藏行时跟随所在行，"
      "各种 Excel、WPS 和 LibreOffice 都能这样显示。嵌入的图片随所在行一起排序、筛选和隐藏",
      "where each picture goes: floating over its cell (default), excel-cell (the cell's value, as Excel 365 "
      "places pictures in cells), wps-cell (WPS cell pictures) or floating-sized (floating, moving and sizing with "
      "its cell: both corners are anchored in the cell, so sorting, filtering and hiding rows take it along, in any "
      "Excel, WPS or LibreOffice). A picture in its cell sorts, filters and hides with its row"}},
    {"--several-links", "M", "skip|first|all", RUN,
     [](const std::string& value, Arguments& args, Language language) {
         return set(Setting::SeveralLinks, value, args,
                    {"--several-links 只能是 skip、first 或 all", "--several-links must be skip, first or all"},
                    language);
     },
     {"一个单元格中有多个图片链接时：skip 跳过（默认），first 只取第一张，all 全部并排显示在单元格中（每张按图片高度"
      "等比缩放，间隔几像素，列宽随整排图片加宽，最宽 255 个字符，更宽时整排一起缩小；只用于浮动图片，最多 20 张，"
      "其余写在单元格中并记入失败清单）。链接在每个 http:// 或 https:// 处分开，前后的空格、换行、逗号、分号、| "
      "及其全角形式、顿号都去掉。失败的链接逐行写在单元格中，失败清单每个链接一行（如“B3 第2张”），--retry 只重新"
      "下载失败的那几张",
      "a cell holding several picture addresses: skip it (default), first takes its first address only, all puts "
      "every picture side by side in the cell (each at the picture height, a few pixels apart; the column widens "
      "for the whole strip up to 255 characters, beyond which the strip shrinks to fit; floating placements only, "
      "at most 20 per cell, the rest noted in the cell and the failure list). The text is cut at each http:// or "
      "https://, dropping blanks, line breaks, commas, semicolons, | and their full-width forms and 、 around "
      "each piece. Failed addresses are noted one per line in the cell and one per row in the failure list (such "
      "as \"B3 第2张\"); --retry fetches only those"}},
    {"--name-column", "COL", nullptr, EXPORT,
     [](const std::string& value, Arguments& args, Language language) -> std::optional<std::string> {
         // An empty value can arrive as "--name-column=" or as an empty argument. Whether the
         // column exists is not checked here, since the workbook has not been opened.
         if (value.empty())
             return std::string(language == Language::Chinese ? "--name-column 缺少列" : "--name-column needs a column");
         args.name_column = value;
         return std::nullopt;
     },
     {"export：用图片所在行这一列的文字作文件名：列字母（如 B）或第 1 行的表头（如 货号）；没有时为"
      "“{工作表}_{单元格}”。重名依次加 _2、_3，Windows 不允许的字符换成 _",
      "export: name each file by the text of this column in the picture's row, a column letter (B) or a header of "
      "row 1 (货号); otherwise \"{sheet}_{cell}\". Repeated names get _2, _3; characters Windows refuses become _"}},
    {"--sheet", "TITLE", nullptr, EXPORT | CONVERT,
     [](const std::string& value, Arguments& args, Language language) -> std::optional<std::string> {
         // Refused here because an empty title names no sheet, and it could not be told apart from
         // the option not being given.
         if (value.empty())
             return std::string(language == Language::Chinese ? "--sheet 缺少工作表名" : "--sheet needs a sheet's title");
         args.sheet = value;
         return std::nullopt;
     },
     {"export、convert：只处理这个工作表", "export, convert: only this sheet"}},
    {"--picture-size", "S", "full|display", RUN,
     [](const std::string& value, Arguments& args, Language language) {
         return set(Setting::PictureSize, value, args,
                    {"--picture-size 只能是 full 或 display", "--picture-size must be full or display"}, language);
     },
     {"图片尺寸：full 原始尺寸（默认，最大 1920×2600），display 适合显示（图片高度的 2 倍，高分屏上依然清晰，"
      "从不放大）。显示大小相同，工作簿小得多",
      "picture size: full keeps each picture as large as allowed (default, at most 1920x2600), display shrinks it "
      "to twice the picture height (sharp on a 200 % screen, never enlarged). The pictures show at the same size, "
      "the workbook is much smaller"}},
    {"--code-column", "COL", nullptr, RUN,
     [](const std::string& value, Arguments& args, Language language) {
         return set(Setting::CodeColumn, value, args, {"--code-column 不能为空", "--code-column must name a column"},
                    language);
     },
     {"按货号插入图片：COL 是货号所在的列，第 1 行的表头文字（如 货号）或列字母（如 B）。第 1 行是表头，下面每一行"
      "按货号找图片，货号单元格保留原文；图片来源是 --image-folder 或 --url-template。没有货号或找不到图片的行记入"
      "失败清单，类别“未找到图片”，摘要中单独计数；这些设置写入“运行设置.txt”，--retry 沿用并只为失败的行重新查找。\n"
      "例如：norvelle-cli 商品.xlsx 输出 --code-column 货号 --image-folder D:\\商品图",
      "pictures by product code: COL is the column of the codes, a header text of row 1 (such as 货号) or a column "
      "letter (such as B). Row 1 is the header; every row below it gets the picture of its code, and the code cell "
      "keeps its text. The source is --image-folder or --url-template. Rows without a code or a picture go to the "
      "failure list as 未找到图片 and the summary counts them; these settings go into \"运行设置.txt\" and --retry "
      "keeps them, looking again only for the rows that failed.\nExample: norvelle-cli products.xlsx out "
      "--code-column 货号 --image-folder D:\\photos"}},
    {"--image-folder", "DIR", nullptr, RUN,
     [](const std::string& value, Arguments& args, Language language) -> std::optional<std::string> {
         // image_source remembers which of the two source options came first, so the pair is
         // refused in either order: this check catches a template given earlier, and the one in
         // --url-template catches a folder given earlier. Repeating --image-folder itself passes.
         if (args.settings.image_source == processing::ImageSource::Template)
             return std::string(language == Language::Chinese ? "--image-folder 与 --url-template 只能选一个"
                                                              : "--image-folder and --url-template cannot be used together");
         if (auto refused = set(Setting::ImageFolder, value, args,
                                {"--image-folder 不能为空", "--image-folder must name a folder"}, language))
             return refused;
         // Set only once the folder has been accepted. The conflict check in --url-template and
         // check_image_source at the end of the parse both depend on it.
         args.settings.image_source = processing::ImageSource::Folder;
         return std::nullopt;
     },
     {"本地图片文件夹（含子文件夹）：文件名（不含扩展名）是货号，或货号加分隔符和序号（A1001.jpg、A1001-2.jpg、"
      "A1001_3.png、“A1001 (2).jpg”、A1001（2）.jpg），不区分大小写，全角字母和数字按半角比较；只用图片扩展名的文件，"
      "并按内容检查。没有序号的文件优先，否则用序号最小的。文件夹每次运行只读取一遍，文件夹之外的文件一概不读"
      "（指向外面的链接、含 .. 或 / 的货号都被拒绝）",
      "a local folder, with its subfolders, whose file names without extension are the code, or the code, a "
      "separator and a number (A1001.jpg, A1001-2.jpg, A1001_3.png, A1001 (2).jpg, A1001（2）.jpg), compared "
      "without case and with full-width letters and digits as their ASCII forms; image extensions only, each file "
      "checked by its content. The plain name wins, else the lowest number. The folder is read once per run and "
      "nothing outside it is ever read (links out of it, and codes with .. or slashes, are refused)"}},
    {"--url-template", "TEXT", nullptr, RUN,
     [](const std::string& value, Arguments& args, Language language) -> std::optional<std::string> {
         // The mirror of the check in --image-folder; changing one without the other would make
         // the refusal depend on the order of the options.
         if (args.settings.image_source == processing::ImageSource::Folder)
             return std::string(language == Language::Chinese ? "--image-folder 与 --url-template 只能选一个"
                                                              : "--image-folder and --url-template cannot be used together");
         // Called directly rather than through set(), because the parser's own message, saying
         // what is wrong with the pattern, belongs in the refusal.
         const auto parsed = processing::parse_setting(Setting::UrlTemplate, value, args.settings);
         if (!parsed)
             return (language == Language::Chinese ? "--url-template 无效: " : "--url-template is no usable pattern: ") +
                    parsed.error().message;
         args.settings.image_source = processing::ImageSource::Template;
         return std::nullopt;
     },
     {"链接模板：{货号} 或 {B} 换成该行对应单元格的文字，按所在位置作为路径段或查询值做百分号编码，然后像单元格中"
      "的链接一样下载。\n例如：--code-column 货号 --url-template\n\"https://img.example.com/sku/{货号}.jpg\"",
      "an address pattern: {货号} or {B} is replaced by that row's cell text, percent-encoded as a path segment or "
      "a query value by where it stands, then downloaded as any address.\nExample: --code-column 货号 "
      "--url-template\n\"https://img.example.com/sku/{货号}.jpg\""}},
    {"--target-column", "COL", nullptr, RUN,
     [](const std::string& value, Arguments& args, Language language) {
         return set(Setting::TargetColumn, value, args,
                    {"--target-column 不能为空", "--target-column must name a column"}, language);
     },
     {"图片放在哪一列（表头文字或列字母）；默认在已用区域右边的第一个空列，第 1 行写上“图片”。目标单元格已有内容时"
      "保留：浮动图片盖在上面，嵌入单元格的图片不放入该单元格并记入失败清单",
      "where the pictures go (a header text or a letter); by default the first empty column right of the used "
      "range, with 图片 written in row 1. A target cell that holds a value keeps it: a floating picture goes over "
      "it, an in-cell picture is refused there with a note in the failure list"}},
    {"--retry", "RUN_FOLDER", nullptr, RETRY,
     [](const std::string& value, Arguments& args, Language language) -> std::optional<std::string> {
         // An empty folder has to be refused: parse_arguments takes an empty args.retry to mean
         // that --retry was not given, and would go on as an ordinary run.
         if (value.empty())
             return std::string(language == Language::Chinese ? "--retry 缺少运行文件夹" : "--retry needs a run folder");
         args.retry = value;
         return std::nullopt;
     },
     {"对已有的运行文件夹再处理一遍：按原来的工作簿和设置，复用完好的已下载图片及其压缩后图片，只重新下载失败或缺少的图片；"
      "新的工作簿和失败清单使用新的时间，原有文件不被覆盖。也可用于继续一次未完成的运行（窗口被关闭、进程被终止、"
      "断电）",
      "pass over an existing run folder again: the same workbook and settings, every intact download (and its "
      "compressed picture) reused, only "
      "failed or missing images fetched; the new workbook and failure list get a new time stamp and nothing "
      "earlier is overwritten. Also continues a run that never finished (a closed window, a killed process, a "
      "power cut)"}},
    {"--no-cache", nullptr, nullptr, RUN | RETRY,
     [](const std::string&, Arguments& args, Language) -> std::optional<std::string> {
         // How this run fetches, not what it makes: allowed with --retry too.
         args.settings.use_cache = false;
         return std::nullopt;
     },
     {"本次运行不使用下载缓存：每张图片都从网络重新下载，也不写入缓存。默认使用按用户保存的下载缓存"
      "（最多 2 GB），未变化的图片不再重新传输",
      "do not use the download cache for this run: every image is fetched from the network again and nothing is "
      "kept. By default a per-user download cache (at most 2 GB) keeps images that have not changed from being "
      "sent again"}},
    {"--verbose", nullptr, nullptr, RUN | RETRY | EXPORT | CONVERT,
     [](const std::string&, Arguments& args, Language) -> std::optional<std::string> {
         args.verbose = true;
         return std::nullopt;
     },
     {"在终端上也逐条输出全部进度信息和日志", "every progress text and log record, also on a terminal"}},
    {"--help", nullptr, nullptr, 0,
     [](const std::string&, Arguments& args, Language) -> std::optional<std::string> {
         // Only a flag, so the arguments after it are still parsed: "--help" alone succeeds
         // without any files, while "--help --bogus" still reports the unknown option.
         args.help = true;
         return std::nullopt;
     },
     {"显示本说明", "show this help"}},
};

const Text DESCRIPTION = {
    "把工作簿中的图片网址下载下来，作为图片嵌入到各自的单元格中，与图形界面的处理任务相同。在 OUTPUT_DIR "
    "中创建运行文件夹“{文件名}_{时间}”（同名文件夹已存在时加“_2”等），其中保存原图、压缩后图片、处理完成的工作簿和"
    "本次运行的日志“运行日志.txt”；输入的工作簿不会被改写。有图片失败或单元格被跳过时，运行文件夹中另有失败清单"
    "“失败清单_{时间}.csv”（UTF-8，可用 Excel 打开），列出每个这样的单元格、原因和“说明”（发生了什么、该怎么做）；"
    "摘要按说明分组给出张数。",
    "Downloads the image web addresses in a workbook and embeds each image as a picture at its cell, the same job "
    "as the window runs. Creates the run folder \"{name}_{time}\" in OUTPUT_DIR holding the original images, the "
    "compressed images, the finished workbook and the run's log \"运行日志.txt\" (\"_2\" and on when that name "
    "is taken); the input workbook is never written. When images failed or cells were skipped, the failure list "
    "\"失败清单_{time}.csv\" (UTF-8, opens in Excel) in the run folder names each such cell, its reason and a "
    "说明 in Chinese of what happened and what to do; the summary groups the failures by it."};

// Each \n in these texts is a forced line break for wrap(); everything else is one paragraph,
// broken to fit. The adjacent literals are joined by the language, so the blanks at their ends are
// part of the text.
const Text DETAILS = {
    "进度信息输出到标准输出，日志输出到标准错误，每条日志也写入运行文件夹中的“运行日志.txt”。在终端上，"
    "处理单元格期间只显示一行不断更新的进度（已处理/总数、每秒张数、剩余时间、失败数、缓存命中数），日志只显示"
    "警告和错误，列在进度行上方，重复的警告只显示一次并在最后给出次数；最后输出摘要。使用 --verbose，"
    "或输出到管道或文件时，逐条输出全部进度信息和日志。\n"
    "退出码：0 处理完成（即使有图片失败，摘要中给出失败数量；标准输出被关闭时也照常处理并保存），1 处理本身失败"
    "（原因输出到标准错误），2 参数错误。\n"
    "使用本命令即表示您接受与本程序免责声明相同的条款。",
    "Progress texts go to standard output, the log to standard error, and every log record also into "
    "\"运行日志.txt\" in the run folder. On a terminal, one line rewritten in place shows the cells done of the "
    "total, images per second, the time left, failures and cache hits while the cells are handled; of the log "
    "only warnings and errors are shown, above that line, a repeated warning once with its count at the end; then "
    "the summary follows. With --verbose, or to a pipe or a file, every text and record is written.\n"
    "Exit status: 0 the run completed (also when some images failed, the summary says how many; also when "
    "standard output was closed, the run goes on and saves), 1 the run itself failed (the reason on standard "
    "error), 2 usage error.\n"
    "Using this command means accepting the same terms as the program's disclaimer."};

// The last words lead into PICTURE_EXAMPLES, so help_text has to print the examples directly after
// this text.
const Text PICTURE_JOBS = {
    "export 和 convert 处理工作簿中已有的图片（浮动图片、Excel 365 和 WPS 的单元格图片），输入的工作簿不会被改写。\n"
    "export：把每张属于单元格的图片按工作簿中保存的原样字节写成文件（从不重新编码，扩展名按图片内容），"
    "放在 OUTPUT_DIR 中的“{文件名}_导出图片_{时间}”里，另有图片清单“图片清单.csv”（工作表、单元格、名称、文件、"
    "格式、宽×高、放置方式）。\n"
    "convert：把每张属于单元格的图片改成 --placement 所给的放置方式，写出“{文件名}_转换_{时间}.xlsx”"
    "（在同名的运行文件夹中，另有图片清单）；图片字节不变，只存一份，工作簿其余内容不变。单元格已有内容、公式"
    "或图片时，浮动图片保持原样，清单中写明原因；改为浮动时图片按在单元格中显示的大小放置（等比，不拉伸），单元格内容清空；floating-sized 同样放置，但两个角都固定在单元格内，"
    "已有的其他浮动图片也改为这种锚定。\n"
    "不属于任何单元格的图片（绝对位置、页眉页脚、图表中的图片）列入清单并跳过。工作簿中没有的 --sheet 或 "
    "--name-column 是参数错误（退出码 2），错误信息列出已有的工作表或表头。\n"
    "例如:",
    "export and convert work on the pictures a workbook already holds (floating ones, and Excel 365's and WPS's "
    "pictures in cells); the input workbook is never written.\n"
    "export: writes each picture of a cell as a file, the bytes as stored in the workbook (never re-encoded, the "
    "extension by its content), into \"{name}_导出图片_{time}\" in OUTPUT_DIR, with the index \"图片清单.csv\" "
    "(sheet, cell, name, file, format, width×height, placement).\n"
    "convert: moves each picture of a cell to the placement --placement names and writes "
    "\"{name}_转换_{time}.xlsx\" (in a run folder of that name, with the index); the pictures' bytes stay as they "
    "are, stored once, and so does the rest of the workbook. A floating picture over a cell that holds a value, a "
    "formula or a picture stays floating and the index says why; a picture made floating keeps the size it showed "
    "at in its cell (fitted in, never stretched), and the cell's value goes; floating-sized does the same with both "
    "corners anchored in the cell, and moves the other floating pictures onto such anchors.\n"
    "Pictures of no cell (absolute positions, headers and footers, charts) are listed and skipped. A --sheet or "
    "--name-column the workbook does not have is a usage error (exit status 2) naming the sheets or headers there "
    "are.\n"
    "For example:"};
// Printed as they are, below PICTURE_JOBS.
const char* const PICTURE_EXAMPLES =
    "  norvelle-cli export 商品.xlsx 导出 --name-column 货号\n"
    "  norvelle-cli convert 商品.xlsx 转换 --placement wps-cell\n";

constexpr std::size_t HELP_COLUMN = 22;  // where an option's help begins

// "--name" alone or "--name=value"; "-h" is --help.
bool option_named(const std::string& arg, const std::string& name) {
    // "-h" is settled before the general comparison, so it matches the --help entry and no other.
    if (arg == "-h") return name == "--help";
    // The "=" in the prefix makes the name match as a whole: "--sheet=A" is --sheet, while
    // "--sheets" matches nothing and ends up as an unknown option.
    return arg == name || arg.rfind(name + "=", 0) == 0;
}

// The result points into OPTIONS, so it stays valid for the whole run and two lookups of one
// option give the same pointer. An argument that names no option gives nullptr.
const Option* find_option(const std::string& arg) {
    for (const Option& option : OPTIONS)
        if (option_named(arg, option.name)) return &option;
    return nullptr;
}

// Builds one entry per form from FORMS and OPTIONS, filling each line with bracketed options until
// the next one would pass TEXT_COLUMNS.
std::string usage_lines(Language language) {
    const std::string head = language == Language::Chinese ? "用法: " : "Usage: ";
    // Measured in terminal columns, not bytes: the Chinese head is 8 bytes long but 6 columns
    // wide, and counting bytes would push the following forms out of line with the first.
    const std::size_t margin = text::display_width(head);
    const std::string program = "norvelle-cli ";
    std::string out;
    for (const Synopsis& form : FORMS) {
        // An option and its value stay on one line; further lines start below the operands.
        std::string line = (out.empty() ? head : std::string(margin, ' ')) + program + form.operands;
        std::size_t used = text::display_width(line);
        for (const Option& option : OPTIONS) {
            // `made_by` is turned into a std::string so that == compares the characters; between
            // two const char pointers it would compare addresses.
            if (!(option.forms & form.form) || (form.made_by && option.name == std::string(form.made_by))) continue;
            // A unit looks like "[--height N]", "[--picture-size full|display]" or, for a flag,
            // "[--verbose]".
            std::string unit = "[" + std::string(option.name);
            if (option.value) unit += " " + std::string(option.choices ? option.choices : option.value);
            unit += "]";
            // The 1 is the blank before the unit. Its size in bytes serves as its width, which
            // holds as long as names, placeholders and choices stay ASCII.
            if (used + 1 + unit.size() > TEXT_COLUMNS) {
                // With the 13 characters of the program's name and its blank, continuation lines
                // start at column 20 in English (7 + 13) and 19 in Chinese (6 + 13).
                line += "\n" + std::string(margin + program.size(), ' ');
                used = margin + program.size();
            } else {
                line += ' ';
                ++used;
            }
            line += unit;
            used += unit.size();
        }
        out += line + "\n";
    }
    return out;
}

}  // namespace

// Only the start of the name counts, in any case: "zh_CN" and "ZH-tw" give Chinese, while "en_US",
// "C" and an empty name give English.
Language language_of(const std::string& locale_name) {
    return text::starts_with(text::to_lower_ascii(locale_name), "zh") ? Language::Chinese : Language::English;
}

// Works in two stages. The loop applies every option as it is read; then, with the whole list
// known, the form is settled and the options are checked against it and against each other. `list`
// starts after the program's name. The first error found ends the parse.
Expected<Arguments> parse_arguments(const std::vector<std::string>& list, Language language) {
    const bool zh = language == Language::Chinese;
    Arguments args;
    // Kept because the form is not known while reading: --retry may come last and change what the
    // options before it are allowed to be.
    std::vector<const Option*> given;
    bool options_done = false;
    std::size_t first = 0;
    // The command word counts only as the very first argument. In "--verbose export a.xlsx out"
    // the word is taken as a file, and the call then fails for having three files.
    if (!list.empty() && (list[0] == "export" || list[0] == "convert")) {
        args.command = list[0] == "export" ? Command::Export : Command::Convert;
        first = 1;
    }
    for (std::size_t i = first; i < list.size(); ++i) {
        const std::string& arg = list[i];
        // After the first "--" everything is a file, so "-- -a.xlsx out" can name a workbook that
        // begins with a dash. A second "--" would be a file too.
        if (!options_done && arg == "--") {
            options_done = true;
            continue;
        }
        const Option* option = options_done ? nullptr : find_option(arg);
        if (!option) {
            // A lone "-" is longer than nothing but not than one character, so it passes as a file
            // name; a longer argument with a dash is reported instead of being taken for a file.
            if (!options_done && arg.size() > 1 && arg[0] == '-')
                return Error{(zh ? "未知选项: " : "unknown option: ") + arg};
            args.files.push_back(arg);
            continue;
        }
        const std::string name = option->name;
        std::string value;
        // find_option matched either the bare name or the name with "=", so a longer argument has
        // an inline value, possibly an empty one: "--sheet=" reaches apply with "".
        const bool inline_value = arg.size() > name.size() && arg != "-h";
        // The + 1 steps over the "=": for "--height=50" the name has 8 characters, and the text
        // from position 9 is "50".
        if (inline_value) value = arg.substr(name.size() + 1);
        if (!option->value && inline_value)
            return Error{zh ? name + " 不带取值: " + arg : name + " takes no value: " + arg};
        if (option->value && !inline_value) {
            if (i + 1 >= list.size())
                return Error{zh ? name + " 后缺少 " + option->value : name + " needs a value: " + option->value};
            // The next argument is the value whatever it looks like, even with a leading dash.
            // Moving `i` on keeps the loop from reading it a second time as a file or an option.
            value = list[++i];
        }
        // Options take effect in the order given, so with "--sheet A --sheet B" the second title
        // replaces the first.
        if (const std::optional<std::string> refused = option->apply(value, args, language)) return Error{*refused};
        given.push_back(option);
    }
    // Before all checks of forms and files, so that help can be asked for without a complete
    // command.
    if (args.help) return args;
    // The command word outranks --retry: "export --retry DIR" is still the export form, and the
    // loop below then refuses --retry as not belonging to it.
    const Form form = args.command == Command::Export    ? EXPORT
                      : args.command == Command::Convert ? CONVERT
                      : args.retry.empty()               ? RUN
                                                         : RETRY;
    for (const Option* option : given) {
        // For example --jobs has RUN | RETRY = 3: with a retry 3 & 2 is 2 and it passes, with
        // convert 3 & 8 is 0 and it is refused.
        if (option->forms & form) continue;
        if (form == RETRY)
            return Error{zh ? std::string(option->name) + " 不能与 --retry 同用：重试沿用原来运行的设置"
                            : std::string(option->name) + " cannot be given with --retry: a retry keeps the run's settings"};
        const std::string command = form == EXPORT ? "export" : form == CONVERT ? "convert" : "INPUT.xlsx OUTPUT_DIR";
        return Error{zh ? std::string(option->name) + " 不能用于 " + command
                        : std::string(option->name) + " does not apply to " + command};
    }
    // Whether the option was given is looked up in `given`, because the settings have a placement
    // even without it and cannot tell a default from a choice. Comparing pointers works since both
    // come from OPTIONS.
    if (form == CONVERT && std::find(given.begin(), given.end(), find_option("--placement")) == given.end())
        return Error{zh ? "convert 需要 --placement" : "convert needs --placement"};
    // Depends on two options, --several-links and --placement, which may come in either order, so
    // it cannot be decided inside either one's apply.
    if (!processing::check_several_links(args.settings))
        return Error{zh ? "--several-links all 只能用于浮动图片（floating 或 floating-sized）：嵌入单元格的图片每个单元格只能放一张"
                        : "--several-links all needs floating pictures (floating or floating-sized): an in-cell "
                          "placement holds one picture per cell"};
    // The run folder brings its own workbook, so a retry is complete without files and returns
    // before the count of two is demanded.
    if (form == RETRY) {
        if (!args.files.empty())
            return Error{zh ? "--retry 之外不能再给出文件: " + args.files[0]
                            : "--retry takes no other file: " + args.files[0]};
        return args;
    }
    // Holds for run, export and convert alike: all three take exactly a workbook and an output
    // folder, and the command word is not among `files`.
    if (args.files.size() < 2)
        return Error{zh ? "缺少参数: INPUT.xlsx OUTPUT_DIR" : "missing arguments: INPUT.xlsx OUTPUT_DIR"};
    if (args.files.size() > 2) return Error{(zh ? "参数过多: " : "too many arguments: ") + args.files[2]};
    // Checked last for the same reason as the links: a code column and its picture source may be
    // given in any order, and only the finished settings show whether one is missing.
    if (!processing::check_image_source(args.settings)) {
        const processing::JobSettings& s = args.settings;
        // The source still being Cells means that neither source option was given, so what lacks
        // its partner is --code-column or --target-column. Otherwise there is a source but no code
        // column.
        if (s.image_source == processing::ImageSource::Cells)
            return Error{zh ? "--code-column 和 --target-column 需要 --image-folder 或 --url-template"
                            : "--code-column and --target-column need --image-folder or --url-template"};
        return Error{zh ? "--image-folder 和 --url-template 需要 --code-column"
                        : "--image-folder and --url-template need --code-column"};
    }
    return args;
}

std::string help_text(Language language) {
    std::string out = usage_lines(language) + "\n";
    out += wrap(DESCRIPTION.in(language), 0, 0) + "\n\n";
    out += language == Language::Chinese ? "选项:\n" : "Options:\n";
    for (const Option& option : OPTIONS) {
        std::string head = "  " + std::string(option.name);
        if (option.value) head += " " + std::string(option.value);
        // Keeps at least two blanks between head and help. "  --image-folder DIR" is 20 characters
        // and just fits the 22; "  --target-column COL" is 21, so its help starts on the next
        // line.
        if (head.size() + 2 > HELP_COLUMN) {
            out += head + "\n" + std::string(HELP_COLUMN, ' ');
        } else {
            out += head + std::string(HELP_COLUMN - head.size(), ' ');
        }
        // The head has already filled the line up to HELP_COLUMN, so wrap() is told to start
        // counting there and to indent later lines to the same column.
        out += wrap(option.help.in(language), HELP_COLUMN, HELP_COLUMN) + "\n";
    }
    out += "\n" + wrap(DETAILS.in(language), 0, 0) + "\n";
    // The examples bypass wrap(), which would drop the blanks that indent them and could break a
    // command in the middle.
    out += "\n" + wrap(PICTURE_JOBS.in(language), 0, 0) + "\n" + PICTURE_EXAMPLES;
    return out;
}

// Gives the error, the usage lines and a pointer to --help. A long message continues under its own
// first word, 14 columns in, the length of the "norvelle-cli: " head.
std::string usage_error_text(const std::string& message, Language language) {
    const std::string head = "norvelle-cli: ";
    return head + wrap(message, head.size(), head.size()) + "\n" + usage_lines(language) +
           (language == Language::Chinese ? "运行 norvelle-cli --help 查看全部选项和说明。\n"
                                          : "Run norvelle-cli --help to see every option explained.\n");
}

namespace {

// Characters no line may begin with, and those no line may end with.
bool closes(char32_t c) {
    // The ASCII marks matter after Chinese characters: there a narrow character would otherwise
    // begin a new piece, and a ")" could end up alone at the start of a line.
    return c == U'，' || c == U'。' || c == U'、' || c == U'；' || c == U'：' || c == U'？' || c == U'！' ||
           c == U'）' || c == U'》' || c == U'」' || c == U'”' || c == U'’' || c == U',' || c == U'.' ||
           c == U';' || c == U':' || c == U')' || c == U'%';
}
bool opens(char32_t c) { return c == U'（' || c == U'《' || c == U'「' || c == U'“' || c == U'‘' || c == U'('; }

// The smallest unit wrap() moves to another line; it is never split, however wide it is.
struct Piece {
    std::string text;
    // The blank is kept as a flag rather than in the text, so wrap() can leave it out when the
    // piece starts a line, and no line ends in a blank because of a break.
    bool blank_before = false;
};

// The pieces a line may be broken between: words, and each Chinese character
// with the punctuation that must stay beside it.
std::vector<Piece> pieces(const std::string& paragraph) {
    // Reads the paragraph, which must be UTF-8 without \n, one character at a time, and either
    // adds the character to the last piece or starts a new one. For "按B3。" the pieces are "按" and
    // "B3。".
    std::vector<Piece> out;
    bool blank = false;
    bool glue = false;         // the last piece ended with an opening mark
    bool last_narrow = false;  // ... or with a letter of a word
    bool quoted = false;       // inside “ ”: a name, kept on one line
    for (std::size_t i = 0; i < paragraph.size();) {
        const unsigned char c = static_cast<unsigned char>(paragraph[i]);
        // The first byte of a UTF-8 character tells its length: 0xE5, which begins many Chinese
        // characters, lies between 0xE0 and 0xF0 and gives 3.
        const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        const std::string ch = paragraph.substr(i, length);
        char32_t cp = length == 1 ? c : length == 2 ? c & 0x1Fu : length == 3 ? c & 0x0Fu : c & 0x07u;
        // Each further byte adds six bits: "，" is EF BC 8C, which goes from 0xF to 0x3FC to
        // 0xFF0C. The bound on i + k keeps a character cut off at the end from being read past the
        // string.
        for (std::size_t k = 1; k < length && i + k < paragraph.size(); ++k)
            cp = cp << 6 | (static_cast<unsigned char>(paragraph[i + k]) & 0x3Fu);
        i += length;
        if (ch == " ") {
            // Blanks before the first piece are dropped, and a run of them counts as one.
            blank = !out.empty();
            glue = last_narrow = false;
            continue;
        }
        const bool narrow = text::display_width(ch) == 1;
        // A blank always allows a break, even inside “ ”, because it is tested before the other
        // conditions. Without one, a character stays with the last piece after an opening mark,
        // inside quotes, as a closing mark, or as the next letter of a word.
        if (!out.empty() && !blank && (glue || quoted || closes(cp) || (narrow && last_narrow)))
            out.back().text += ch;
        else
            out.push_back({ch, blank});
        blank = false;
        glue = opens(cp);
        // Set after the character has been placed, so the opening quote may still begin a piece of
        // its own, while what follows it is held together.
        if (cp == U'“') quoted = true;
        if (cp == U'”') quoted = false;
        // A closing mark ends the word, so a break is possible after it even without a blank:
        // outside quotes "a,b" becomes "a," and "b".
        last_narrow = narrow && !closes(cp);
    }
    return out;
}

}  // namespace

// Breaks `text` to `columns` terminal columns. The caller has already written `start_column`
// columns of the first line, so that line gets no indent; every later one is indented by `indent`.
// No newline is added at the end.
std::string wrap(const std::string& text, std::size_t start_column, std::size_t indent, std::size_t columns) {
    std::string out;
    std::size_t used = start_column;
    std::size_t start = 0;
    // Runs once for each part between \n characters, so at least once: an empty text passes
    // through and gives an empty result.
    for (bool first = true;; first = false) {
        const std::size_t end = text.find('\n', start);
        if (!first) {
            out += "\n" + std::string(indent, ' ');
            used = indent;
        }
        bool line_empty = true;
        for (const Piece& piece : pieces(text.substr(start, end == std::string::npos ? end : end - start))) {
            const std::size_t w = text::display_width(piece.text);
            const std::size_t gap = !line_empty && piece.blank_before ? 1 : 0;
            // A line may be filled exactly: with 80 columns and 75 used, a blank and 4 columns
            // still fit, 5 do not. The first piece of a line is written even when it is too wide,
            // since a new line would give it no more room.
            if (!line_empty && used + gap + w > columns) {
                out += "\n" + std::string(indent, ' ');
                used = indent;
                // With the line empty again, and the blank written only in the other branch, the
                // piece starts right at the indent.
                line_empty = true;
            } else if (gap) {
                out += ' ';
                ++used;
            }
            out += piece.text;
            used += w;
            line_empty = false;
        }
        // Leaves before `start` is moved: npos + 1 would wrap round to 0 and begin the text again.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

}  // namespace norvelle::cli
