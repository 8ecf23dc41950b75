#pragma once
// norvelle-cli export and norvelle-cli convert: the workbook's own pictures
// written out as files, or moved to one placement.
#include <string>
#include <vector>

namespace norvelle::cli {

// Whether the arguments (argv[0] first) name one of these commands.
bool is_picture_command(const std::vector<std::string>& args);
// Runs it; the exit status: 0 done, 1 the run failed, 2 a usage error.
int run_picture_command(const std::vector<std::string>& args);

// Their part of the help, in Chinese and English.
extern const char* const PICTURE_COMMANDS_USAGE;
extern const char* const PICTURE_COMMANDS_HELP;

}  // namespace norvelle::cli
