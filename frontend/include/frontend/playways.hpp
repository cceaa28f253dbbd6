// Where an output folder stands among the ways to play a translation, and
// the question that offers them.
#pragma once

#include <QString>

namespace frontend {

// An ordinary folder (a CIA is written there), the root of a memory card
// (it holds "Nintendo 3DS" or "luma": the console's custom firmware can patch
// the installed game from it), or an emulator's user folder (it holds "load"
// and "sdmc", or it is its "load/mods" folder).
enum class play_place { folder, card_root, emulator };

struct output_place {
    play_place place = play_place::folder;
    // the card's root or the emulator's user folder; empty for a folder
    QString root;
};

output_place place_of(const QString& folder);

// The answer to the question: the installable CIA, or the form the place
// offers (game patching from the card, the emulator's mods folder).
enum class play_way { cia, folder_form };

struct way_option {
    QString label;  // the button
    QString note;   // one line on what it needs
};

struct way_question {
    QString title;
    QString text;
    way_option cia;
    way_option folder_form;
    QString cancel;
};

struct edition_texts;

// A text the catalogue may give under key, else the edition's own.
struct keyed_text {
    const char* key;
    QString fallback;
};

// What the question says for a place (card_root or emulator), and the
// success texts of its folder form: one table for every front end.
struct way_texts {
    keyed_text question;
    keyed_text cia_label;
    keyed_text cia_note;
    keyed_text form_label;
    keyed_text form_note;
    keyed_text done;      // the success text of the folder form
    keyed_text dlc_done;  // the line it gains when the DLC's CIA went beside
};

way_texts way_texts_for(const edition_texts& t, play_place place);

}  // namespace frontend
