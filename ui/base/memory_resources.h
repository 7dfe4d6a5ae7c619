// Files made at run time and served as Qt resources straight from memory, so
// they never pass through a folder that another account could write to.
#pragma once

#include <QByteArray>
#include <QString>
#include <utility>
#include <vector>

namespace ui {

// Registers `files` (plain names, no folders) under the resource folder `root`
// (for example "/theme", giving ":/theme/<name>"). The data is kept for the
// life of the process. False when Qt refuses the bundle.
bool register_memory_resources(const QString& root,
                               const std::vector<std::pair<QString, QByteArray>>& files);

// The bytes of a resource bundle in Qt's binary resource format (version 2),
// as rcc would write it for these files.
QByteArray _resource_bundle(const std::vector<std::pair<QString, QByteArray>>& files);

}  // namespace ui
