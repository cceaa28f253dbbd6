#include "frontend/resources.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace frontend {

namespace {

// An installed program lives in <prefix>/bin/<program> and keeps its files in
// <prefix>/share/<program>/; empty when this process is not laid out so.
QString packagefolder()
{
    if (QCoreApplication::instance() == nullptr) {
        return {};
    }
    const QString program = QCoreApplication::applicationName();
    const QString bindir = QCoreApplication::applicationDirPath();
    if (program.isEmpty() || bindir.isEmpty()) {
        return {};
    }
    const QFileInfo share(bindir + QStringLiteral("/../share/") + program);
    if (!share.isDir()) {
        return {};
    }
    return QDir::cleanPath(share.absoluteFilePath());
}

}  // namespace

QString resource_base()
{
    const QString package = packagefolder();
    if (!package.isEmpty()) {
        return package;
    }
    return QDir::currentPath();  // already absolute
}

QString resource_path(const QString& rel)
{
    return QDir::toNativeSeparators(resource_base() + QLatin1Char('/') + rel);
}

}  // namespace frontend
