#include "frontend/controller.hpp"

#include <cstring>

#include "engine/cia.hpp"
#include "engine/error.hpp"
#include "engine/output.hpp"
#include "engine/qmpatch.hpp"
#include "frontend/resources.hpp"

namespace frontend {

namespace {

// A failure outside a guarded step ends the handler where it happened; the
// player is told nothing and the program goes on.
template <typename F>
void abandononfailure(F&& body) noexcept
{
    try {
        body();
    } catch (...) {
    }
}

}  // namespace

const char* rejectionkey(engine::verdict v, engine::target t)
{
    const bool game = t == engine::target::game;
    switch (v) {
    case engine::verdict::notadump:
    case engine::verdict::baddecryption: return "baddumperror";
    case engine::verdict::encryptedcia:
    case engine::verdict::encrypted: return "encryptederror";
    case engine::verdict::seed: return "seederror";
    case engine::verdict::update: return game ? "updateerror" : "baseindlcerror";
    case engine::verdict::dlc: return game ? "dlcinbaseerror" : "hasherror";
    case engine::verdict::game: return game ? "hasherror" : "baseindlcerror";
    case engine::verdict::damaged: return "damageddumperror";
    case engine::verdict::otherversion: return "hasherror";
    }
    return "hasherror";
}

const char* outputkey(engine::fault f, engine::target t)
{
    switch (f) {
    case engine::fault::diskfull: return "diskfullerror";
    case engine::fault::readonly: return "readonlyerror";
    case engine::fault::toolarge: return "toolargeerror";
    case engine::fault::brokenpatch: return "brokenpatcherror";
    case engine::fault::other: break;
    }
    return t == engine::target::game ? "unknowngamepatcherror" : "unknowndlcpatcherror";
}

const char* fallbackkey(const char* key, engine::target t)
{
    for (const char* dumpkey : {"encryptederror", "seederror", "baddumperror", "updateerror", "dlcinbaseerror",
                                "baseindlcerror", "damageddumperror", "hasherror"})
        if (std::strcmp(key, dumpkey) == 0)
            return "hasherror";
    return outputkey(engine::fault::other, t);
}

controller::controller(const edition& ed, const UItxt& catalogue, cues& sound, popups& windows,
                       dialogs& chooser, runner run, QObject* parent)
    : QObject(parent),
      edition_(ed),
      catalogue_(catalogue),
      sound_(sound),
      windows_(windows),
      chooser_(chooser),
      run_(std::move(run))
{
    if (edition_.namesatstartup) {
        gamename_ = lookup(catalogue_, QStringLiteral("gamename")).toStdString();
        dlcname_ = lookup(catalogue_, QStringLiteral("dlcname")).toStdString();
    }
}

QString controller::path(selection s) const
{
    switch (s) {
    case selection::patchpath: return patchpath_;
    case selection::gamepath: return gamepath_;
    case selection::dlcpath: return dlcpath_;
    case selection::applypath: return applypath_;
    }
    return {};
}

void controller::setpath(selection s, const QString& text)
{
    QString* slot = nullptr;
    switch (s) {
    case selection::patchpath: slot = &patchpath_; break;
    case selection::gamepath: slot = &gamepath_; break;
    case selection::dlcpath: slot = &dlcpath_; break;
    case selection::applypath: slot = &applypath_; break;
    }
    if (*slot == text)
        return;
    *slot = text;
    emit fieldchanged(s, text);
}

QString controller::text(const char* key) const { return lookup(catalogue_, QString::fromUtf8(key)); }

QString controller::textor(const char* key, engine::target t) const
{
    const auto found = catalogue_.find(QString::fromUtf8(key));
    return found != catalogue_.end() ? found->second : text(fallbackkey(key, t));
}

const char* controller::rejection(const std::string& file, engine::target t) noexcept
{
    if (file.empty())
        return "hasherror";  // nothing chosen
    try {
        engine::inspection found;
        run_([&](engine::progress& p) { found = engine::inspectdump(file, t, p); });
        return rejectionkey(found.verdict, t);
    } catch (...) {
        return "hasherror";  // unreadable: the text of any refusal
    }
}

void controller::buttonswitch()
{
    bool enabled = (!gamepath_.isEmpty() || !dlcpath_.isEmpty()) && !applypath_.isEmpty()
                   && (!edition_.haspatchrow || !patchpath_.isEmpty());
    if (enabled == applybutton_)
        return;
    applybutton_ = enabled;
    emit applybuttonchanged(enabled);
}

bool controller::verifyhash(const std::string& digest, const std::string& expected, const char* key)
{
    if (digest == expected) {
        sound_.playsound("close");
        sound_.queuemusic("main");
        return true;
    }
    sound_.playsound("objection");
    sound_.queuemusic("main");
    windows_.error(textor(key, engine::target::game));
    return false;
}

void controller::explorecia(engine::target t)
{
    const bool game = t == engine::target::game;
    const selection field = game ? selection::gamepath : selection::dlcpath;
    const std::string& expected = game ? edition_.gamedigest : edition_.dlcdigest;

    sound_.playsound("open");
    sound_.queuemusic(game ? "explore1" : "explore2");
    setpath(field, chooser_.openfile(game ? edition_.gametitle : edition_.dlctitle,
                                     game ? edition_.gamefilters : edition_.dlcfilters));

    bool accepted = false;
    bool cancelled = false;
    bool digested = false;
    // What the refusal says: a dump whose digest did not match (or that could
    // not be digested at all) is inspected for the reason; a matching one
    // never is, whatever happens next.
    const char* refusal = "hasherror";
    std::string file;
    try {
        file = path(field).toStdString();
        std::string digest;
        cancelled = !work([&](engine::progress& p) { digest = engine::romfsdigest(file, t, p); });
        digested = true;
        if (!cancelled) {
            if (digest != expected)
                refusal = rejection(file, t);
            accepted = verifyhash(digest, expected, refusal);
        }
    } catch (...) {
        // Unreadable, or no dump the engine can read: what its headers tell,
        // if anything. A failure in here abandons the handler.
        if (!digested)
            refusal = rejection(file, t);
        setpath(field, {});
        sound_.playsound("objection");
        sound_.queuemusic("main");
        windows_.error(textor(refusal, t));
    }
    if (!accepted)
        setpath(field, {});
    if (cancelled) {
        // Given up by the player: no objection and no pop-up, the theme again.
        sound_.playmusic("main");
    }
    buttonswitch();
}

bool controller::work(const job& j)
{
    try {
        run_(j);
    } catch (const engine::error& e) {
        if (e.cancelled())
            return false;
        throw;
    }
    return true;
}

void controller::exploregame() noexcept
{
    abandononfailure([this] { explorecia(engine::target::game); });
}

void controller::exploredlc() noexcept
{
    abandononfailure([this] { explorecia(engine::target::dlc); });
}

void controller::explorepatch() noexcept
{
    abandononfailure([this] {
        sound_.playsound("open");
        sound_.queuemusic("explore0");
        setpath(selection::patchpath, chooser_.openfile(edition_.patchtitle, edition_.patchfilters));

        bool accepted = false;
        try {
            const std::string file = patchpath_.toStdString();
            run_([&](engine::progress&) { accepted = engine::headertest(file); });
            if (accepted) {
                sound_.playsound("close");
                sound_.queuemusic("main");
            }
        } catch (...) {
            // Once the header test has passed the file stays accepted, even
            // when its cues cannot be played.
        }
        if (!accepted) {
            setpath(selection::patchpath, {});
            sound_.playsound("objection");
            sound_.queuemusic("main");
            windows_.error(text("patcherror"));
        }
        buttonswitch();
    });
}

void controller::exploreoutput() noexcept
{
    abandononfailure([this] {
        sound_.playsound("open");
        sound_.queuemusic("explore3");
        setpath(selection::applypath, chooser_.openfolder(edition_.outputtitle));
        buttonswitch();
        if (!applypath_.isEmpty() || edition_.cancelledoutputcloses) {
            sound_.playsound("close");
            sound_.queuemusic("main");
        } else {
            sound_.playmusic("main");
        }
    });
}

bool controller::produce(engine::target t)
{
    const bool game = t == engine::target::game;
    const std::string cia = (game ? gamepath_ : dlcpath_).toStdString();
    const std::string outdir = applypath_.toStdString();

    if (edition_.source == piecesource::folder) {
        const std::string folder = resource_path(QStringLiteral("patches")).toStdString();
        const std::string name = game ? gamename_ : dlcname_;
        return work([&](engine::progress& p) {
            engine::folder_pieces pieces(folder, t);
            engine::produceoutput(t, cia, pieces, outdir, [&] { return name; }, p);
        });
    }

    const std::string patch = patchpath_.toStdString();
    const char* key = game ? "gamename" : "dlcname";
    // Looked up on the worker once the new RomFS exists; the catalogue is
    // only read after start-up.
    const engine::name_lookup outname = [this, key] { return text(key).toStdString(); };
    return work([&](engine::progress& p) {
        if (game)
            engine::patchgame(cia, patch, outdir, outname, p);
        else
            engine::patchdlc(cia, patch, outdir, outname, p);
    });
}

void controller::applypatch() noexcept
{
    abandononfailure([this] {
        // With no dump selected (a browse handler abandoned after emptying its
        // field left the button enabled) there is nothing to write, and no
        // success to show: the button only catches up with the selection.
        if (gamepath_.isEmpty() && dlcpath_.isEmpty()) {
            buttonswitch();
            return;
        }
        sound_.stop();
        sound_.playsound("prendca");
        for (const engine::target t : {engine::target::game, engine::target::dlc}) {
            const bool game = t == engine::target::game;
            if ((game ? gamepath_ : dlcpath_).isEmpty())
                continue;
            bool done = false;
            try {
                done = produce(t);
            } catch (const engine::error& e) {
                // No room, a folder that cannot be written, a file too large
                // for the card: said as such where the catalogue has the text.
                windows_.error(textor(outputkey(e.fault(), t), t));
                sound_.playmusic("main");
                return;
            } catch (...) {
                windows_.error(text(outputkey(engine::fault::other, t)));
                sound_.playmusic("main");
                return;
            }
            if (!done) {
                // Cancelled: this output was not written, the next one is not
                // attempted; nothing is shown.
                sound_.playmusic("main");
                return;
            }
        }
        sound_.playmusic("applied");
        windows_.confirm(text("patchconfirm"));
    });
}

}  // namespace frontend
