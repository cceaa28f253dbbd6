/*
 * Describes two patcher programs as data, so that one main window can serve both. Small helpers
 * each build one row of a widget table, and a make function puts that table into an edition beside
 * the window size, message catalogue, dialog texts, filters and digests. The window creates the
 * widgets in table order and takes the last label it made as the caption of the next field, so a
 * row's label has to come before its field. Each accessor at the end builds its edition on the
 * first call and returns the same constant object from then on.
 */
#include "frontend/edition.hpp"

#include "build_settings.hpp"

namespace frontend {

namespace {

// "*.*" would hide names without a dot on Linux and macOS, so "all files"
// really lists every file.
const std::pair<QString, QString> allfiles{QStringLiteral("all files"), QStringLiteral("*")};

// Sets what the kinds of widget share. The helpers below add their own members, and whatever they
// leave alone keeps the default from widgetspec.
widgetspec spec(widgetkind kind, int x, int y, const QString& text) {
    widgetspec w;
    w.kind = kind;
    w.x = x;
    w.y = y;
    w.text = text;
    return w;
}

// The file name travels in text, and the window loads it from the UI/ resources; a picture that
// cannot be loaded stops the start-up. With an empty name, as for logo.png, the window's title
// becomes the accessible name.
widgetspec picture(int x, int y, const QString& file, const QString& name) {
    widgetspec w = spec(widgetkind::picture, x, y, file);
    w.name = name;
    return w;
}

widgetspec label(int x, int y, const QString& text) { return spec(widgetkind::label, x, y, text); }

// The text stays empty because the window fills the field with the controller's path for s. The
// width asked for by chars is an upper wish: fitfields narrows the field if it would reach its
// button.
widgetspec field(int x, int y, selection s, int chars) {
    widgetspec w = spec(widgetkind::field, x, y, {});
    w.field = s;
    w.chars = chars;
    return w;
}

// enabled is only the state at start-up. The window remembers the button whose handler is
// applypatch and switches it whenever the controller reports a change.
widgetspec button(int x, int y, const QString& text, handler h, bool enabled = true) {
    widgetspec w = spec(widgetkind::button, x, y, text);
    w.action = h;
    w.enabled = enabled;
    return w;
}

// The name is what assistive tools read out. A text link can leave it out, since its text then
// serves; a picture link should pass one, because its text is a file name.
widgetspec link(widgetkind kind, int x, int y, const QString& text, const char* url, const QString& name = {}) {
    widgetspec w = spec(kind, x, y, text);
    w.url = QString::fromUtf8(url);
    w.name = name.isEmpty() ? text : name;
    return w;
}

// The pieces come from a patch file the user picks, so this edition fills in the patch title, the
// patch filters and a patch row.
edition makefilepatcher() {
    edition e;
    e.program = QStringLiteral("file-patcher");
    // The window is fixed at this size and the table's positions are absolute, so a change here
    // means checking the coordinates below.
    e.width = 420;
    e.height = 550;
    e.buttons = buttonkind::themed;
    e.catalogue = QStringLiteral("msg.json");
    // The loader is chosen by this value and not by the file's extension, so catalogue and format
    // have to change together.
    e.format = catalogueformat::json;
    e.namesatstartup = false;
    e.error = {250, 100, QStringLiteral("sad.png"), {165, 70}};
    e.success = {250, 100, QStringLiteral("happy.png"), {165, 70}};
    e.credits = {450, 580, false, {190, 545}};
    e.patchtitle = QStringLiteral("Sélectionnez le patch (.qmpatch)");
    e.gametitle = QStringLiteral("Sélectionnez la rom du jeu de base (.cia)");
    e.dlctitle = QStringLiteral("Sélectionnez la rom du DLC (.cia)");
    e.outputtitle = QStringLiteral("Sélectionnez le dossier où se trouveront vos roms patchées");
    // Qt preselects the first filter, which is why allfiles comes last.
    e.patchfilters = {{QStringLiteral("Quillmark Patch"), QStringLiteral("*.qmpatch")}, allfiles};
    e.gamefilters = {{QStringLiteral("3DS rom"), QStringLiteral("*.cia *.3ds *.cci")}, allfiles};
    e.dlcfilters = {{QStringLiteral("3DS rom"), QStringLiteral("*.cia")}, allfiles};
    e.cancelledoutputcloses = false;
    e.haspatchrow = true;
    e.source = piecesource::patchfile;
    e.gamedigest = settings::file_patcher_game_romfs_md5;
    e.dlcdigest = settings::file_patcher_dlc_romfs_md5;
    // A field that would reach its button at x = 332 is cut to end 4 pixels before it: 332 - 4 -
    // 12 leaves 316 pixels of width.
    e.widgets = {
        picture(20, 20, QStringLiteral("logo.png"), {}),
        picture(0, 495, QStringLiteral("plumeau.png"), QStringLiteral("Plumeau")),
        label(10, 250, QStringLiteral("Sélectionnez le patch:")),
        field(12, 275, selection::patchpath, 38),
        button(332, 272, QStringLiteral("Parcourir"), handler::explorepatch),
        label(10, 315, QStringLiteral("Sélectionnez la rom à patcher (jeu de base):")),
        field(12, 340, selection::gamepath, 38),
        button(332, 337, QStringLiteral("Parcourir"), handler::exploregame),
        label(10, 380, QStringLiteral("Sélectionnez la rom à patcher (DLC):")),
        field(12, 405, selection::dlcpath, 38),
        button(332, 402, QStringLiteral("Parcourir"), handler::exploredlc, false),
        label(10, 445, QStringLiteral("Sélectionnez le dossier où récupérer vos roms patchées:")),
        field(12, 470, selection::applypath, 38),
        button(332, 467, QStringLiteral("Parcourir"), handler::exploreoutput),
        button(110, 512, QStringLiteral("Appliquer"), handler::applypatch, false),
        button(230, 512, QStringLiteral("Crédits"), handler::credits),
        link(widgetkind::picturelink, 325, 510, QStringLiteral("discord.png"), settings::chat_url,
             QStringLiteral("Discord Plumeau")),
        link(widgetkind::picturelink, 370, 505, QStringLiteral("web.png"), settings::forum_url,
             QStringLiteral("Forum Plumeau")),
    };
    return e;
}

// The pieces come from a folder, so the table has no patch row, and the patch title and filters
// are left unset.
edition makebuiltinpatcher() {
    edition e;
    e.program = QStringLiteral("builtin-patcher");
    e.width = 400;
    e.height = 480;
    e.buttons = buttonkind::classic;
    e.catalogue = QStringLiteral("msg_cmn.txt");
    e.format = catalogueformat::sectioned;
    e.namesatstartup = true;
    e.error = {250, 100, QStringLiteral("sadicon.png"), {200, 70}};
    e.success = {250, 100, QStringLiteral("icon.png"), {200, 70}};
    e.credits = {400, 480, true, {200, 450}};
    e.gametitle = QStringLiteral("Sélectionnez la rom du jeu de base (.cia)");
    e.dlctitle = QStringLiteral("Sélectionnez la rom du DLC (.cia)");
    e.outputtitle = QStringLiteral("Sélectionnez le dossier ou se trouveront vos roms patchées");
    e.gamefilters = {{QStringLiteral("cia files"), QStringLiteral("*.cia *.3ds *.cci")}, allfiles};
    e.dlcfilters = {{QStringLiteral("cia files"), QStringLiteral("*.cia")}, allfiles};
    e.cancelledoutputcloses = true;
    e.haspatchrow = false;
    e.source = piecesource::folder;
    e.gamedigest = settings::builtin_patcher_game_romfs_md5;
    e.dlcdigest = settings::builtin_patcher_dlc_romfs_md5;
    // The fields hold 48 characters, not 50: 50 "0" of the programs' font
    // would run under the "Parcourir" buttons at x = 330.
    e.widgets = {
        picture(20, 30, QStringLiteral("logo.png"), {}),
        label(10, 250, QStringLiteral("Chemin vers la rom à patcher (jeu de base):")),
        field(12, 275, selection::gamepath, 48),
        button(330, 270, QStringLiteral("Parcourir"), handler::exploregame),
        label(10, 315, QStringLiteral("Chemin vers la rom à patcher (DLC):")),
        field(12, 340, selection::dlcpath, 48),
        button(330, 335, QStringLiteral("Parcourir"), handler::exploredlc),
        label(10, 380, QStringLiteral("Dossier où récupérer vos roms patchées:")),
        field(12, 405, selection::applypath, 48),
        button(330, 400, QStringLiteral("Parcourir"), handler::exploreoutput),
        button(100, 450, QStringLiteral("Appliquer"), handler::applypatch, false),
        button(240, 450, QStringLiteral("Crédits"), handler::credits),
        link(widgetkind::textlink, 320, 452, QStringLiteral("Forum Plumeau"), settings::forum_url),
        spec(widgetkind::cataloguelabel, 5, 440, QStringLiteral("version")),
    };
    return e;
}

}  // namespace

// The first call must come after this file's own statics are initialised, since the filters copy
// allfiles; a static initialiser elsewhere is too early.
const edition& filepatcher() {
    static const edition e = makefilepatcher();
    return e;
}

const edition& builtinpatcher() {
    static const edition e = makebuiltinpatcher();
    return e;
}

}  // namespace frontend
