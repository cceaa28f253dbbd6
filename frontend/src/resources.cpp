#include "frontend/resources.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace frontend {

namespace {

// An installed program lives in <prefix>/bin/<program> and keeps its files in
// <prefix>/share/<program>/; empty when this process is not laid out so.
QString package_folder() {
    if (QCoreApplication::instance() == nullptr) {
        return {};
    }
    const QString program = QCoreApplication::applicationName();
    const QString bin_dir = QCoreApplication::applicationDirPath();
    if (program.isEmpty() || bin_dir.isEmpty()) {
        return {};
    }
    const QFileInfo share(bin_dir + QStringLiteral("/../share/") + program);
    if (!share.isDir()) {
        return {};
    }
    return QDir::cleanPath(share.absoluteFilePath());
}

// A macOS application bundle runs its program from <bundle>/Contents/MacOS
// and keeps its files in <bundle>/Contents/Resources; empty elsewhere.
QString bundle_folder() {
    if (QCoreApplication::instance() == nullptr) {
        return {};
    }
    QDir contents(QCoreApplication::applicationDirPath());
    if (contents.dirName() != QLatin1String("MacOS") || !contents.cdUp() ||
        contents.dirName() != QLatin1String("Contents")) {
        return {};
    }
    const QFileInfo resources(contents.filePath(QStringLiteral("Resources")));
    if (!resources.isDir()) {
        return {};
    }
    return QDir::cleanPath(resources.absoluteFilePath());
}

// A Windows package keeps the program and its "UI", "sound" (and "patches")
// folders side by side, wherever the player unpacked or installed it; empty
// when the program's folder holds no "UI".
QString beside_program() {
    if (QCoreApplication::instance() == nullptr) {
        return {};
    }
    const QDir folder(QCoreApplication::applicationDirPath());
    if (QCoreApplication::applicationDirPath().isEmpty() || !QFileInfo(folder.filePath(QStringLiteral("UI"))).isDir()) {
        return {};
    }
    return QDir::cleanPath(folder.absolutePath());
}

}  // namespace

QString resource_base() {
    for (const QString& folder : {package_folder(), bundle_folder(), beside_program()}) {
        if (!folder.isEmpty()) {
            return folder;
        }
    }
    return QDir::currentPath();  // already absolute
}

QString resource_path(const QString& rel) { return QDir::toNativeSeparators(resource_base() + QLatin1Char('/') + rel); }

}  // namespace frontend
