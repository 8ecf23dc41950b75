/*
 * Keeps one remembered folder in QSettings, opening the store anew for each read or write, so an
 * override applies from the next call.
 */
#include "app/settings.h"

#include <QSettings>

#include <memory>

namespace norvelle::app {
namespace {

constexpr const char* LAST_FOLDER_KEY = "pickers/last_folder";

QString& settings_file_override() {
    static QString path;
    return path;
}

std::unique_ptr<QSettings> open_settings() {
    if (!settings_file_override().isEmpty())
        return std::make_unique<QSettings>(settings_file_override(), QSettings::IniFormat);
    return std::make_unique<QSettings>(QStringLiteral("Norvelle"), QStringLiteral("Norvelle"));
}

}  // namespace

// Gives an empty string until a folder has been stored.
QString last_folder() { return open_settings()->value(QString::fromLatin1(LAST_FOLDER_KEY)).toString(); }

void remember_folder(const QString& folder) {
    if (folder.isEmpty()) return;
    // The temporary store dies at the end of this statement, and its destructor writes the change
    // out.
    open_settings()->setValue(QString::fromLatin1(LAST_FOLDER_KEY), folder);
}

void set_settings_file_for_testing(const QString& path) { settings_file_override() = path; }

}  // namespace norvelle::app
