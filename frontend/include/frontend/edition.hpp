// What tells the two programs apart, as data: one description per edition.
#pragma once

#include <QPoint>
#include <QString>
#include <string>
#include <vector>

#include "frontend/dialogs.hpp"

namespace frontend {

// Themed: the platform's default push buttons. Classic: raised buttons of
// Qt's "Windows" style.
enum class buttonkind { themed, classic };

enum class catalogueformat { json, sectioned };

// Where applypatch takes the patch pieces from: the selected patch file, or
// the "patches" resource folder.
enum class piecesource { patchfile, folder };

// The selection fields a read-only field can show.
enum class selection { patchpath, gamepath, dlcpath, applypath };

// What a button calls.
enum class handler { none, explorepatch, exploregame, exploredlc, exploreoutput, applypatch, credits };

enum class widgetkind {
    picture,         // text: picture file in "UI"
    label,           // text: the label
    field,           // read-only field showing `field`, `chars` characters wide
    button,          // text: the label; calls `action`
    picturelink,     // text: picture file in "UI"; opens `url`
    textlink,        // text: the link text; opens `url`
    cataloguelabel,  // text: the catalogue key whose text is shown
};

struct widgetspec {
    widgetkind kind = widgetkind::label;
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
struct popupspec {
    int width = 250;
    int height = 100;
    QString icon;  // in "UI"
    QPoint ok;
};

struct creditsspec {
    int width = 0;
    int height = 0;
    // true: at the main window's initial centred place instead of centred on its own
    bool atmainplace = false;
    QPoint ok;
};

struct edition {
    QString program;
    int width = 0;
    int height = 0;
    buttonkind buttons = buttonkind::themed;

    QString catalogue;  // in "UI"
    catalogueformat format = catalogueformat::json;
    // Output names looked up once at start-up (true) or when each output is formed.
    bool namesatstartup = false;

    popupspec error;
    popupspec success;
    creditsspec credits;

    QString patchtitle;
    QString gametitle;
    QString dlctitle;
    QString outputtitle;
    filterlist patchfilters;
    // The base-game row takes CIA files and decrypted cartridge images
    // (.3ds, .cci); the DLC row CIA files only.
    filterlist gamefilters;
    filterlist dlcfilters;

    // A cancelled output dialog plays "close" then queues "main" (true), or
    // plays "main" in a loop (false).
    bool cancelledoutputcloses = false;
    bool haspatchrow = false;
    piecesource source = piecesource::patchfile;

    std::string gamedigest;
    std::string dlcdigest;

    std::vector<widgetspec> widgets;
};

const edition& filepatcher();
const edition& builtinpatcher();

}  // namespace frontend
