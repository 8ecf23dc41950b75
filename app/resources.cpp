#include "app/resources.h"

#include <QCoreApplication>
#include <QDir>

namespace norvelle::app {
namespace {

QString& resource_dir_override() {
    static QString dir;
    return dir;
}

}  // namespace

QString resource_dir() {
    if (!resource_dir_override().isEmpty()) return resource_dir_override();
    return QCoreApplication::applicationDirPath();
}

void set_resource_dir_for_testing(const QString& dir) { resource_dir_override() = dir; }

QString icon_path(const QString& file_name) {
    return QDir(resource_dir()).filePath(QStringLiteral("icons/") + file_name);
}

}  // namespace norvelle::app
