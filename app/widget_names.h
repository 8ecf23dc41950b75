#pragma once
// The object names the tests and the screenshot tool find widgets by.
#include <QString>

namespace norvelle::app {

// `widget`, named `name`.
template <typename T>
T* named(T* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

}  // namespace norvelle::app
