// The patcher's controller: the selection, the "Parcourir" and "Appliquer"
// handlers and the state of the "Appliquer" button.
#pragma once

#include <QObject>
#include <QString>
#include <string>

#include "engine/error.hpp"
#include "engine/inspect.hpp"
#include "engine/types.hpp"
#include "frontend/catalogue.hpp"
#include "frontend/cues.hpp"
#include "frontend/dialogs.hpp"
#include "frontend/edition.hpp"
#include "frontend/popups.hpp"
#include "frontend/worker.hpp"

namespace frontend {

// The catalogue key whose text tells the player what is wrong with a dump
// refused for the row of t: "encryptederror", "seederror", "baddumperror",
// "updateerror", "dlcinbaseerror", "baseindlcerror", "damageddumperror" (its
// own hashes fail); "hasherror" for a dump
// of another version (the text of any refusal until these keys existed).
const char* rejectionkey(engine::verdict v, engine::target t);

// The catalogue key whose text tells what went wrong with an output of t:
// "diskfullerror", "readonlyerror", "toolargeerror", "brokenpatcherror" (the
// output fails its own hashes: the patch is faulty); for any other fault
// the target's "unknowngamepatcherror" or "unknowndlcpatcherror".
const char* outputkey(engine::fault f, engine::target t);

// The key each one falls back on in a catalogue without it: the key every
// such case had before ("hasherror", or the target's "unknown...patcherror").
const char* fallbackkey(const char* key, engine::target t);

class controller : public QObject {
    Q_OBJECT

public:
    // catalogue must outlive the controller. Built-in-patch edition: the
    // output names are looked up here, once.
    // run: how the engine's work is run (with progress and cancel).
    controller(const edition& ed, const UItxt& catalogue, cues& sound, popups& windows,
               dialogs& chooser, runner run, QObject* parent = nullptr);

    QString patchpath() const { return patchpath_; }
    QString gamepath() const { return gamepath_; }
    QString dlcpath() const { return dlcpath_; }
    QString applypath() const { return applypath_; }
    QString path(selection s) const;
    bool applybutton() const { return applybutton_; }

    // Handlers. Each runs to its end or, on a failure outside its guarded
    // steps, stops silently where the failure happened; none throws.
    void explorepatch() noexcept;
    void exploregame() noexcept;
    void exploredlc() noexcept;
    void exploreoutput() noexcept;
    void applypatch() noexcept;

    // Recomputes the state of the "Appliquer" button.
    void buttonswitch();
    // Compares a RomFS digest with the expected one and plays the outcome;
    // a refusal shows the text of key (or of "hasherror" where the catalogue
    // has no such key).
    bool verifyhash(const std::string& digest, const std::string& expected, const char* key = "hasherror");

signals:
    void fieldchanged(frontend::selection field, const QString& text);
    void applybuttonchanged(bool enabled);

private:
    void explorecia(engine::target t);
    // Produces one output; false when the player cancelled it.
    bool produce(engine::target t);
    // Runs one engine step; false when the player cancelled it.
    bool work(const job& j);
    void setpath(selection s, const QString& text);
    QString text(const char* key) const;
    // The text of key, or of its fallback (fallbackkey) where the catalogue
    // lacks it; fails when both are missing.
    QString textor(const char* key, engine::target t) const;
    // The key that says what is wrong with the dump at file, refused for the
    // row of t, from its headers (engine::inspectdump); "hasherror" when it
    // cannot be read. Never fails.
    const char* rejection(const std::string& file, engine::target t) noexcept;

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
};

}  // namespace frontend
