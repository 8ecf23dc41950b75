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

}  // namespace norvelle::app
