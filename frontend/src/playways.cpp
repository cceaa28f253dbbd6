#include "frontend/playways.hpp"

#include <QDir>
#include <QFileInfo>

namespace frontend {

namespace {

bool holds_folder(const QDir& dir, const QString& name) { return QFileInfo(dir.filePath(name)).isDir(); }

}  // namespace

output_place place_of(const QString& folder) {
    if (folder.isEmpty()) return {};
    const QDir dir(folder);
    if (holds_folder(dir, QStringLiteral("Nintendo 3DS")) || holds_folder(dir, QStringLiteral("luma")))
        return {play_place::card_root, dir.absolutePath()};
    if (holds_folder(dir, QStringLiteral("load")) && holds_folder(dir, QStringLiteral("sdmc")))
        return {play_place::emulator, dir.absolutePath()};
    // its mods folder: the user folder is two levels up
    const QString path = QDir::cleanPath(dir.absolutePath());
    if (path.endsWith(QStringLiteral("/load/mods"))) {
        QDir user(path);
        if (user.cdUp() && user.cdUp()) return {play_place::emulator, user.absolutePath()};
    }
    return {};
}

}  // namespace frontend
