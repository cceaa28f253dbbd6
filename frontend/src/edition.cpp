/*
 * Describes two programs as data: each edition value gathers the window size, texts, file filters,
 * expected dumps, behaviour switches and widget list that the shared code reads. Small helpers
 * turn positions and texts into widget_spec values, and french_texts supplies wording common to
 * both. One maker function per program fills in an edition, and an accessor builds it on first use
 * and then hands out the same constant object. The controller branches on these values instead of
 * asking which program it runs in, so switches that depend on each other have to be changed
 * together.
 */
#include "frontend/edition.hpp"

#include "build_settings.hpp"

namespace frontend {

namespace {

// "*.*" would hide names without a dot on Linux and macOS, so "all files"
// really lists every file.
const std::pair<QString, QString> all_files{QStringLiteral("all files"), QStringLiteral("*")};

// Sets only what the widget kinds have in common; the other members keep the defaults of
// widget_spec until a more specific helper fills them in.
widget_spec spec(widget_kind kind, int x, int y, const QString& text) {
    widget_spec w;
    w.kind = kind;
    w.x = x;
    w.y = y;
    w.text = text;
    return w;
}

// The text member carries the image's file name here, so anything readable about the picture has
// to go into name, which may be empty.
widget_spec picture(int x, int y, const QString& file, const QString& name) {
    widget_spec w = spec(widget_kind::picture, x, y, file);
    w.name = name;
    return w;
}

widget_spec label(int x, int y, const QString& text) { return spec(widget_kind::label, x, y, text); }

// Starts with empty text; s ties the box to one of the controller's paths, and chars is its width
// in characters, not pixels.
widget_spec field(int x, int y, selection s, int chars) {
    widget_spec w = spec(widget_kind::field, x, y, {});
    w.field = s;
    w.chars = chars;
    return w;
}

// The enabled flag reaches further than the button: controller::takes_drop looks up the button
// carrying a row's browse handler and refuses files dropped on that row when it is disabled or
// absent.
widget_spec button(int x, int y, const QString& text, handler h, bool enabled = true) {
    widget_spec w = spec(widget_kind::button, x, y, text);
    w.action = h;
    w.enabled = enabled;
    return w;
}

// Without a name the visible text serves as one, which suits a text link. A picture link passes an
// image file name as text, so it should give a name of its own.
widget_spec link(widget_kind kind, int x, int y, const QString& text, const char* url, const QString& name = {}) {
    widget_spec w = spec(kind, x, y, text);
    w.url = QString::fromUtf8(url);
    w.name = name.isEmpty() ? text : name;
    return w;
}

// Both programs speak the same French.
edition_texts french_texts() {
    edition_texts t;
    t.error_title = QStringLiteral("Erreur");
    t.success_title = QStringLiteral("Patch réussi!");
    t.notice_title = QStringLiteral("Patch annulé");
    t.credits_title = QStringLiteral("Crédits");
    t.ok = QStringLiteral("Ok");
    t.cancel = QStringLiteral("Annuler");
    t.checking = QStringLiteral("Vérification du jeu…");
    t.applying = QStringLiteral("Application du patch…");
    t.verifying = QStringLiteral("Contrôle de la copie…");
    // applypatch shows these captions while it works and adds the position when there are two
    // outputs: "Jeu de base (1/2)", then "DLC (2/2)".
    t.game_caption = QStringLiteral("Jeu de base");
    t.dlc_caption = QStringLiteral("DLC");
    t.stop_title = QStringLiteral("Patch en cours");
    t.stop_question = QStringLiteral("Le patch n'est pas terminé.\nVoulez-vous l'arrêter et quitter ?");
    t.stop_yes = QStringLiteral("Arrêter et quitter");
    t.stop_no = QStringLiteral("Continuer le patch");
    t.no_browser = QStringLiteral(
        "Le navigateur n'a pas pu être ouvert.\n"
        "L'adresse du lien est copiée dans le\n"
        "presse-papiers : collez-la dans la\n"
        "barre d'adresse de votre navigateur.");
    t.startup_failed = QStringLiteral("Le programme ne peut pas démarrer");
    // Title and cancel label are used exactly as written here, whereas the controller passes the
    // question, labels and notes through text_or_given, where a catalogue entry wins over the
    // built-in wording.
    t.way_title = QStringLiteral("Comment jouer ?");
    t.way_cancel = QStringLiteral("Annuler");
    t.card_question =
        QStringLiteral("Ce dossier est la racine d'une carte mémoire.\nComment voulez-vous jouer à la traduction ?");
    t.emulator_question =
        QStringLiteral("Ce dossier est celui d'un émulateur.\nComment voulez-vous jouer à la traduction ?");
    t.cia_way = {QStringLiteral("Installer un CIA"),
                 QStringLiteral("Un CIA patché, à installer avec un gestionnaire de titres (FBI).")};
    t.luma_way = {QStringLiteral("Patch du jeu avec Luma3DS"),
                  QStringLiteral("Activez « Enable game patching » dans Luma3DS ; le jeu original "
                                 "reste installé ou dans la fente.")};
    t.emulator_way = {QStringLiteral("Mods de l'émulateur"),
                      QStringLiteral("Le jeu original reste dans l'émulateur, qui lit la traduction "
                                     "dans son dossier load/mods.")};
    t.luma_done = QStringLiteral(
        "Bravo ! La traduction est dans\nluma/titles sur la carte. Activez\nle patch du jeu dans Luma3DS.");
    t.emulator_done =
        QStringLiteral("Bravo ! La traduction est dans\nload/mods de l'émulateur.\nLancez-y le jeu original.");
    t.dlc_cia_done = QStringLiteral("Le DLC est un CIA, dans ce dossier.");
    // Fallback for a name_clash failure when the catalogue has no text for it. It quotes the label
    // in cia_way, so the two must be reworded together.
    t.case_clash = QStringLiteral(
        "Des noms de fichiers du jeu ne\ndiffèrent que par les majuscules.\nChoisissez « Installer un CIA ».");
    return t;
}

edition make_file_patcher() {
    edition e;
    e.program = QStringLiteral("file-patcher");
    e.texts = french_texts();
    e.width = 420;
    e.height = 550;
    e.buttons = button_kind::themed;
    e.catalogue = QStringLiteral("msg.json");
    e.format = catalogue_format::json;
    // The output name is looked up in the catalogue only while the output is being produced, so a
    // missing entry fails that output and not the start of the program.
    e.names_at_startup = false;
    e.error = {250, 100, QStringLiteral("sad.png"), {165, 70}};
    e.success = {250, 100, QStringLiteral("happy.png"), {165, 70}};
    e.notice = {250, 100, QStringLiteral("icon.png"), {165, 70}};
    e.credits = {450, 580, false, {190, 545}};
    e.patch_title = QStringLiteral("Sélectionnez le patch (.qmpatch)");
    e.game_title = QStringLiteral("Sélectionnez la rom du jeu de base (.cia)");
    e.dlc_title = QStringLiteral("Sélectionnez la rom du DLC (.cia)");
    e.output_title = QStringLiteral("Sélectionnez le dossier où se trouveront vos roms patchées");
    e.patch_filters = {{QStringLiteral("Quillmark Patch"), QStringLiteral("*.qmpatch")}, all_files};
    // Filters only narrow what the dialog lists. Acceptance rests on the digest, and a dropped
    // file never passes through them.
    e.game_filters = {{QStringLiteral("3DS rom"), QStringLiteral("*.cia *.3ds *.cci")}, all_files};
    e.dlc_filters = {{QStringLiteral("3DS rom"), QStringLiteral("*.cia")}, all_files};
    e.cancelled_output_closes = false;
    // Makes a patch path compulsory before "Appliquer" is enabled and lets dropped files be
    // recognised as patches. It belongs with piece_origin::patch_file, because produce then reads
    // the patch from that row.
    e.has_patch_row = true;
    e.source = piece_origin::patch_file;
    // Compared as plain strings with the result of engine::romfs_digest, so the settings must
    // match its spelling, letter case included.
    e.game_digest = settings::file_patcher_game_romfs_md5;
    e.dlc_digest = settings::file_patcher_dlc_romfs_md5;
    // These identities never decide acceptance; they only help word the refusal once a digest has
    // failed to match.
    e.game_dump = parse_dump_identity(settings::file_patcher_game_title);
    e.dlc_dump = parse_dump_identity(settings::file_patcher_dlc_title);
    // The DLC row's browse button is disabled, so that row takes no drops, and drop_anywhere does
    // not test a file for being a DLC but handles it as the base game.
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
        link(widget_kind::picture_link, 325, 510, QStringLiteral("discord.png"), settings::chat_url,
             QStringLiteral("Discord Plumeau")),
        link(widget_kind::picture_link, 370, 505, QStringLiteral("web.png"), settings::forum_url,
             QStringLiteral("Forum Plumeau")),
    };
    return e;
}

edition make_builtin_patcher() {
    edition e;
    e.program = QStringLiteral("builtin-patcher");
    e.texts = french_texts();
    e.width = 400;
    e.height = 480;
    e.buttons = button_kind::classic;
    e.catalogue = QStringLiteral("msg_cmn.txt");
    e.format = catalogue_format::sectioned;
    // Required by piece_origin::folder below: produce then takes the output names from gamename_
    // and dlcname_, which the controller's constructor fills only when this is true.
    e.names_at_startup = true;
    e.error = {250, 100, QStringLiteral("sadicon.png"), {200, 70}};
    e.success = {250, 100, QStringLiteral("icon.png"), {200, 70}};
    e.notice = {250, 100, QStringLiteral("icon.png"), {200, 70}};
    e.credits = {400, 480, true, {200, 450}};
    e.game_title = QStringLiteral("Sélectionnez la rom du jeu de base (.cia)");
    e.dlc_title = QStringLiteral("Sélectionnez la rom du DLC (.cia)");
    e.output_title = QStringLiteral("Sélectionnez le dossier ou se trouveront vos roms patchées");
    e.game_filters = {{QStringLiteral("cia files"), QStringLiteral("*.cia *.3ds *.cci")}, all_files};
    e.dlc_filters = {{QStringLiteral("cia files"), QStringLiteral("*.cia")}, all_files};
    // Cancelling the folder dialog plays the "close" sound and queues the main theme; with false
    // the theme is played directly, without that sound.
    e.cancelled_output_closes = true;
    // No patch title or filters are set, since no widget here carries explorepatch and a dropped
    // file is never classed as a patch.
    e.has_patch_row = false;
    e.source = piece_origin::folder;
    e.game_digest = settings::builtin_patcher_game_romfs_md5;
    e.dlc_digest = settings::builtin_patcher_dlc_romfs_md5;
    e.game_dump = parse_dump_identity(settings::builtin_patcher_game_title);
    e.dlc_dump = parse_dump_identity(settings::builtin_patcher_dlc_title);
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
        link(widget_kind::text_link, 320, 452, QStringLiteral("Forum Plumeau"), settings::forum_url),
        spec(widget_kind::catalogue_label, 5, 440, QStringLiteral("version")),
    };
    return e;
}

}  // namespace

// The local static is initialised once, even with concurrent first calls, and lives until the
// program ends, so callers may keep the reference. If building throws, the next call tries again.
const edition& file_patcher() {
    static const edition e = make_file_patcher();
    return e;
}

// Built independently of the other edition: a program that asks for only one never constructs the
// other.
const edition& builtin_patcher() {
    static const edition e = make_builtin_patcher();
    return e;
}

}  // namespace frontend
