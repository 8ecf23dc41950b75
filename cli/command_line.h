#pragma once
// The command's arguments. One table holds every option with its value, the
// forms that take it, how it is applied and its help in both languages; the
// parse, the usage lines and the help are all made from it.
#include <cstddef>
#include <string>
#include <vector>

#include "common/expected.h"
#include "processing/settings.h"

namespace norvelle::cli {

enum class Language { Chinese, English };

// Chinese for a locale name beginning with "zh" ("zh_CN.UTF-8", "zh-TW"),
// English for any other and for none.
Language language_of(const std::string& locale_name);

// The widest line the help and the usage errors print, in terminal columns.
inline constexpr std::size_t TEXT_COLUMNS = 80;

// What the command does: the main job (also --retry), or one of the picture jobs.
enum class Command { Run, Export, Convert };

struct Arguments {
    Command command = Command::Run;  // "export" or "convert" before the files
    std::vector<std::string> files;  // INPUT.xlsx OUTPUT_DIR
    processing::JobSettings settings;
    std::string retry;  // a run folder to pass over again
    bool help = false;
    bool verbose = false;  // every progress text and log record, also on a terminal
    std::string name_column;  // export: a column letter or a header of row 1
    std::string sheet;        // export, convert: one sheet's title
};

// `args` without the program's name; a refusal's message is in `language`.
Expected<Arguments> parse_arguments(const std::vector<std::string>& args, Language language);

std::string help_text(Language language);

// What a usage error prints: the message, the usage lines and where to read more.
std::string usage_error_text(const std::string& message, Language language);

// `text`, starting at `start_column` of a line, broken into lines of at most
// `columns`: at blanks, and beside Chinese characters where punctuation allows;
// a line break in `text` starts a new line. Each line after the first begins
// with `indent` blanks.
std::string wrap(const std::string& text, std::size_t start_column, std::size_t indent,
                 std::size_t columns = TEXT_COLUMNS);

}  // namespace norvelle::cli
