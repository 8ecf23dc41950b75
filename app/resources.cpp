/*
 * Builds each path anew on every call, so a changed override applies from the next lookup; it
 * moves the resource and icon paths, not the user folders.
 */
#include "app/resources.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include "common/platform.h"

namespace norvelle::app {
namespace {

QString& resource_dir_override() {
    static QString dir;
    return dir;
}

}  // namespace

QString resource_dir() {
    if (!resource_dir_override().isEmpty()) return resource_dir_override();
    // Needs a living QCoreApplication; without one Qt warns and returns an empty string.
    return QCoreApplication::applicationDirPath();
}

void set_resource_dir_for_testing(const QString& dir) { resource_dir_override() = dir; }

QString icon_path(const QString& file_name) {
    return QDir(resource_dir()).filePath(QStringLiteral("icons/") + file_name);
}

QString user_config_dir() {
    // The generic location carries no application name, so the folder is appended here.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/Norvelle");
}

QString user_data_dir() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Norvelle");
}

QString display_path(const QString& path) {
    return QString::fromStdString(platform::native_separators(path.toStdString()));
}

}  // namespace norvelle::app
