// The patcher's controller: the selection, the "Parcourir" and "Appliquer"
// handlers and the state of the "Appliquer" button.
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <string>

#include "engine/error.hpp"
#include "engine/inspect.hpp"
#include "engine/qmpatch.hpp"
#include "engine/types.hpp"
#include "frontend/catalogue.hpp"
#include "frontend/cues.hpp"
#include "frontend/dialogs.hpp"
#include "frontend/edition.hpp"
#include "frontend/keys.hpp"
#include "frontend/playways.hpp"
#include "frontend/popups.hpp"
#include "frontend/worker.hpp"

namespace frontend {

// What a refused dump is told: the catalogue key, and the texts that take
// the places of "%1" and "%2" in its text.
struct refusal {
    const char* key = "hasherror";
    QString first;
    QString second;
};

// What a file dropped on the window is taken for.
enum class drop_kind { patch, game, dlc, folder };

class controller : public QObject {
    Q_OBJECT

public:
    // catalogue must outlive the controller. Built-in-patch edition: the
    // output names are looked up here, once.
    // run: how the engine's work is run (with progress and cancel).
    controller(const edition& ed, const UItxt& catalogue, cues& sound, popups& windows, dialogs& chooser, runner run,
               QObject* parent = nullptr);

    QString patchpath() const { return patchpath_; }
    QString gamepath() const { return gamepath_; }
    QString dlcpath() const { return dlcpath_; }
    QString applypath() const { return applypath_; }
    QString path(selection s) const;
    bool applybutton() const { return applybutton_; }

    // Handlers. Each runs to its end or, on a failure outside its guarded
    // steps, stops silently where the failure happened; none throws. None
    // starts while another runs or while the error or success pop-up that
    // ended one is open: it then only brings that pop-up to the front.
    void explorepatch() noexcept;
    void exploregame() noexcept;
    void exploredlc() noexcept;
    void exploreoutput() noexcept;
    void applypatch() noexcept;

    // Files dropped on the window. On a row (its field): the file or folder
    // is taken as if chosen in that row's dialog, with the same checks, cues
    // and pop-ups, without the dialog's own cues. Anywhere else: each goes
    // to the row its kind fits (drop_kind_of), in the order of the drop;
    // after a refused file nothing more of that drop is taken.
    void drop_on_row(selection row, const QString& path) noexcept;
    void drop_anywhere(const QStringList& paths) noexcept;
    // Whether a drop of path on row can be taken there at all (a folder on
    // the output row, a file on another row whose button is enabled).
    bool takes_drop(selection row, const QString& path) const;
    // The row a dropped file fits: a folder the output row; a patch file by
    // its header or its ".qmpatch" name (patch-file edition); a dump by its headers, the DLC row
    // for a DLC (built-in-patch edition), the base-game row for anything
    // else, which that row's check then refuses as it would from its dialog.
    drop_kind drop_kind_of(const QString& path) noexcept;

    // False while a handler runs or its ending pop-up is open.
    bool ready() const;
    // The window system asks to close the main window: true when it may
    // close now. While work runs it may not: during an apply the player is
    // asked whether to stop the patch and quit; stopping, like a close
    // during any other work, cancels the work (what it was writing is
    // removed, as with "Annuler"), and quit_ready() follows once the
    // handler has ended.
    bool close_requested() noexcept;
    // Where the next dialog opens: the folder of the last file (or the last
    // folder) chosen in any row, else the user's home folder.
    QString start_folder() const;

    // Recomputes the state of the "Appliquer" button.
    void buttonswitch();
    // Compares a RomFS digest with the expected one and plays the outcome;
    // a refusal shows the text of why (or of "hasherror" where the catalogue
    // has no such key).
    bool verifyhash(const std::string& digest, const std::string& expected, const refusal& why = {});

signals:
    void field_changed(frontend::selection field, const QString& text);
    void apply_button_changed(bool enabled);
    // applypatch: the output now produced and how many there are, e.g.
    // "Jeu de base (1/2)"; the text is empty once the apply has ended.
    void apply_step(const QString& caption);
    // The main window may now close: the player asked to quit while work
    // ran, and it has stopped.
    void quit_ready();

private:
    // Runs body as a handler: not while another runs or its pop-up is open.
    template <typename F>
    void handle(F&& body) noexcept;
    void explore_cia(engine::target t);
    // The checks of a chosen or dropped CIA, patch file or output folder,
    // from the moment the path is known; false when it was refused.
    bool take_cia(engine::target t, const QString& file);
    bool take_patch(const QString& file);
    void take_output(const QString& folder);
    // After a dialog's answer: remembers where it was made.
    void remember(const QString& chosen, bool is_folder);
    // Produces one output; false when the player cancelled it.
    bool produce(engine::target t);
    // The game's output in the folder form of place (game patching from the
    // card, the emulator's mods); false when the player cancelled it.
    bool produce_folder_form(const output_place& place);
    // The question for an apply into place, its texts from the catalogue
    // where it has them.
    way_question way_question_for(play_place place) const;
    // The text of key, or fallback where the catalogue lacks it.
    QString text_or_given(const char* key, const QString& fallback) const;
    QString text_or_given(const keyed_text& t) const;
    // Fails with fault::output_is_input when an output would replace one
    // of the files chosen (the dumps, the patch file) or the shipped pieces;
    // checked before any work, for every output whose name is known.
    void check_outputs(const std::vector<engine::target>& targets);
    // After an output failed its own hashes: the key that says what went
    // wrong, "dumpchangederror" when the dump no longer has the digest it
    // was accepted with (read again for that), else "brokenpatcherror".
    const char* broken_output_key(engine::target t);
    // Runs one engine step; false when the player cancelled it.
    bool work(const job& j);
    void set_path(selection s, const QString& text);
    QString text(const char* key) const;
    // The text of key, or of its fallback (fallback_key) where the catalogue
    // lacks it; fails when both are missing.
    QString text_or(const char* key, engine::target t) const;
    // What is wrong with the dump at file, refused for the row of t, from
    // its headers (engine::inspect_dump): "hasherror" when it cannot be
    // read. Fails only on a cancel. Runs inside a job.
    refusal rejection(const std::string& file, engine::target t, engine::progress& p) const;
    // The text of why, its places filled.
    QString refusal_text(const refusal& why, engine::target t) const;
    const dump_identity& expected_dump(engine::target t) const;

    const edition& edition_;
    const UItxt& catalogue_;
    cues& sound_;
    popups& windows_;
    dialogs& chooser_;
    runner run_;
    std::string gamename_;
    std::string dlcname_;

    QString patchpath_;
    QString gamepath_;
    QString dlcpath_;
    QString applypath_;
    bool applybutton_ = false;
    bool working_ = false;
    bool applying_ = false;
    // The player asked to quit: nothing more starts, and the window closes
    // once the handler ends.
    std::atomic<bool> quit_pending_{false};
    // The job running now (set and cleared on its thread), for a cancel.
    std::atomic<engine::progress*> current_{nullptr};
    QString last_folder_;
};

}  // namespace frontend
