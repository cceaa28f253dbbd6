// What tells the two programs apart, as data: one description per edition.
#pragma once

#include <QPoint>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frontend/dialogs.hpp"
#include "frontend/keys.hpp"
#include "frontend/playways.hpp"

namespace frontend {

// Themed: the platform's default push buttons. Classic: raised buttons of
// Qt's "Windows" style.
enum class button_kind { themed, classic };

enum class catalogue_format { json, sectioned };

// Where applypatch takes the patch pieces from: the selected patch file, or
// the "patches" resource folder.
enum class piece_origin { patch_file, folder };

// The selection fields a read-only field can show.
enum class selection { patchpath, gamepath, dlcpath, applypath };

// What a button calls.
enum class handler { none, explorepatch, exploregame, exploredlc, exploreoutput, applypatch, credits };

enum class widget_kind {
    picture,          // text: picture file in "UI"
    label,            // text: the label
    field,            // read-only field showing `field`, `chars` characters wide
    button,           // text: the label; calls `action`
    picture_link,     // text: picture file in "UI"; opens `url`
    text_link,        // text: the link text; opens `url`
    catalogue_label,  // text: the catalogue key whose text is shown
};

struct widget_spec {
    widget_kind kind = widget_kind::label;
    int x = 0;
    int y = 0;
    QString text;
    int chars = 0;
    selection field = selection::gamepath;
    handler action = handler::none;
    bool enabled = true;
    QString url;
    // What a screen reader says of a picture or a link: the text it shows;
    // none for the logo, which shows the window's title.
    QString name;
};

// An error or success pop-up.
struct popup_spec {
    int width = 250;
    int height = 100;
    QString icon;  // in "UI"
    QPoint ok;
};

// The texts the front end writes itself, besides the widget table's labels
// and the dialogs' titles and filters above: the pop-ups' titles and
// buttons, the progress window's, the question on closing.
struct edition_texts {
    QString error_title;
    QString success_title;
    QString notice_title;
    QString credits_title;
    QString ok;
    QString cancel;        // the progress window's button
    QString checking;      // what the progress window says of a check,
    QString applying;      // of the apply
    QString verifying;     // and of the read-back
    QString game_caption;  // the output "Appliquer" works on
    QString dlc_caption;
    QString stop_title;  // the question when the main window is closed during a patch
    QString stop_question;
    QString stop_yes;
    QString stop_no;
    QString no_browser;      // a link with no browser to open it
    QString startup_failed;  // the start-up failure report, before what failed
    // The question before an apply into a card's root or an emulator's
    // folder: its title and cancel button, and the catalogue's texts where
    // it lacks them (the keys below).
    QString way_title;
    QString way_cancel;
    QString card_question;      // "cardquestion"
    QString emulator_question;  // "emulatorquestion"
    way_option cia_way;         // "ciaway", "ciawaynote"
    way_option luma_way;        // "lumaway", "lumawaynote"
    way_option emulator_way;    // "emulatorway", "emulatorwaynote"
    QString luma_done;          // "lumaconfirm": the success text of the card's form
    QString emulator_done;      // "emulatorconfirm"
    QString dlc_cia_done;       // "dlcciaconfirm": the line added for the DLC's CIA
    QString case_clash;         // "caseclasherror": a folder form refused for names that differ by case
};

struct credits_spec {
    int width = 0;
    int height = 0;
    // true: at the main window's initial centred place instead of centred on its own
    bool at_main_place = false;
    QPoint ok;
};

struct edition {
    QString program;
    int width = 0;
    int height = 0;
    button_kind buttons = button_kind::themed;

    QString catalogue;  // in "UI"
    catalogue_format format = catalogue_format::json;
    // Output names looked up once at start-up (true) or when each output is formed.
    bool names_at_startup = false;

    popup_spec error;
    popup_spec success;
    popup_spec notice;  // a cancel after an output was written
    credits_spec credits;

    QString patch_title;
    QString game_title;
    QString dlc_title;
    QString output_title;
    filter_list patch_filters;
    // The base-game row takes CIA files and decrypted cartridge images
    // (.3ds, .cci); the DLC row CIA files only.
    filter_list game_filters;
    filter_list dlc_filters;

    // A cancelled output dialog plays "close" then queues "main" (true), or
    // plays "main" in a loop (false).
    bool cancelled_output_closes = false;
    bool has_patch_row = false;
    piece_origin source = piece_origin::patch_file;

    std::string game_digest;
    std::string dlc_digest;
    dump_identity game_dump;
    dump_identity dlc_dump;

    std::vector<widget_spec> widgets;
    edition_texts texts;
};

const edition& file_patcher();
const edition& builtin_patcher();

}  // namespace frontend
