#pragma once
// What the window remembers across starts: the folder a picker last used.
#include <QString>

namespace norvelle::app {

// Empty until a picker or a dropped workbook has named a folder.
QString last_folder();
void remember_folder(const QString& folder);

// Test seam: keeps the settings in this INI file; an empty text restores
// the user's own settings.
void set_settings_file_for_testing(const QString& path);

}  // namespace norvelle::app
