#include "frontend/playways.hpp"

#include <QDir>
#include <QFileInfo>

#include "frontend/edition.hpp"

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

way_texts way_texts_for(const edition_texts& t, play_place place) {
    const bool card = place == play_place::card_root;
    const way_option& form = card ? t.luma_way : t.emulator_way;
    return {card ? keyed_text{"cardquestion", t.card_question} : keyed_text{"emulatorquestion", t.emulator_question},
            {"ciaway", t.cia_way.label},
            {"ciawaynote", t.cia_way.note},
            {card ? "lumaway" : "emulatorway", form.label},
            {card ? "lumawaynote" : "emulatorwaynote", form.note},
            card ? keyed_text{"lumaconfirm", t.luma_done} : keyed_text{"emulatorconfirm", t.emulator_done},
            {"dlcciaconfirm", t.dlc_cia_done}};
}

}  // namespace frontend
