#pragma once
// The program's resource directory: the folder that holds the program's own
// files (the icons folder and the disclaimer record).
#include <QString>

namespace norvelle::app {

// The folder of the executable, unless a test has pointed it elsewhere.
QString resource_dir();
// Test seam: an empty text restores the executable's folder.
void set_resource_dir_for_testing(const QString& dir);

// The path of a file inside the icons folder of the resource directory.
QString icon_path(const QString& file_name);

// The current user's own folders for the program: settings that cannot live
// beside the executable (an installation under Program Files takes no new
// file) and the log file. Not created here.
QString user_config_dir();
QString user_data_dir();

// A path as it is shown to a user: the platform's own separators.
QString display_path(const QString& path);

}  // namespace norvelle::app
