// Finding the files a program ships with.
#pragma once

#include <QString>

namespace frontend {

// The folder resources are read from: <exe dir>/../share/<program> when the
// program runs from an installed package, <bundle>/Contents/Resources when it
// runs from a macOS application bundle, else the current working directory
// made absolute.
QString resource_base();

// rel (a folder name and a file name joined with '/') under the resource base.
// Does not test whether the file exists.
QString resource_path(const QString& rel);

}  // namespace frontend
