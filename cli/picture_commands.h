#pragma once
// norvelle-cli export and norvelle-cli convert: the workbook's own pictures
// written out as files, or moved to one placement. Their arguments come from
// the command's option table (command_line.h).
#include "cli/command_line.h"

namespace norvelle::cli {

// Runs the picture job the arguments name; the exit status: 0 done, 1 the run
// failed, 2 a sheet or name column the workbook does not have.
int run_picture_command(const Arguments& args, Language language);

}  // namespace norvelle::cli
