#include "frontend/controller.hpp"

#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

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
void abandon_on_failure(F&& body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

}  // namespace

const char* rejection_key(engine::verdict v, engine::target t) {
    const bool game = t == engine::target::game;
    switch (v) {
        case engine::verdict::not_a_dump:
        case engine::verdict::bad_decryption:
            return "baddumperror";
        case engine::verdict::encrypted_cia:
        case engine::verdict::encrypted:
            return "encryptederror";
        case engine::verdict::seed:
            return "seederror";
        case engine::verdict::update:
            return game ? "updateerror" : "baseindlcerror";
        case engine::verdict::dlc:
            return game ? "dlcinbaseerror" : "hasherror";
        case engine::verdict::game:
            return game ? "hasherror" : "baseindlcerror";
        case engine::verdict::damaged:
            return "damageddumperror";
        case engine::verdict::other_version:
            return "hasherror";
    }
    return "hasherror";
}

const char* output_key(engine::fault f, engine::target t) {
    switch (f) {
        case engine::fault::disk_full:
            return "diskfullerror";
        case engine::fault::read_only:
            return "readonlyerror";
        case engine::fault::too_large:
            return "toolargeerror";
        case engine::fault::broken_patch:
            return "brokenpatcherror";
        case engine::fault::other:
            break;
    }
    return t == engine::target::game ? "unknowngamepatcherror" : "unknowndlcpatcherror";
}

const char* patch_key(engine::patch_verdict v) {
    return v == engine::patch_verdict::other_key ? "patchkeyerror" : "patcherror";
}

const char* fallback_key(const char* key, engine::target t) {
    if (std::strcmp(key, "patchkeyerror") == 0) return "patcherror";
    for (const char* dump_key : {"encryptederror", "seederror", "baddumperror", "updateerror", "dlcinbaseerror",
                                 "baseindlcerror", "damageddumperror", "hasherror"})
        if (std::strcmp(key, dump_key) == 0) return "hasherror";
    return output_key(engine::fault::other, t);
}

controller::controller(const edition& ed, const UItxt& catalogue, cues& sound, popups& windows, dialogs& chooser,
                       runner run, QObject* parent)
    : QObject(parent),
      edition_(ed),
      catalogue_(catalogue),
      sound_(sound),
      windows_(windows),
      chooser_(chooser),
      run_(std::move(run)) {
    if (edition_.names_at_startup) {
        gamename_ = lookup(catalogue_, QStringLiteral("gamename")).toStdString();
        dlcname_ = lookup(catalogue_, QStringLiteral("dlcname")).toStdString();
    }
}

QString controller::path(selection s) const {
    switch (s) {
        case selection::patchpath:
            return patchpath_;
        case selection::gamepath:
            return gamepath_;
        case selection::dlcpath:
            return dlcpath_;
        case selection::applypath:
            return applypath_;
    }
    return {};
}

void controller::set_path(selection s, const QString& text) {
    QString* slot = nullptr;
    switch (s) {
        case selection::patchpath:
            slot = &patchpath_;
            break;
        case selection::gamepath:
            slot = &gamepath_;
            break;
        case selection::dlcpath:
            slot = &dlcpath_;
            break;
        case selection::applypath:
            slot = &applypath_;
            break;
    }
    if (*slot == text) return;
    *slot = text;
    emit field_changed(s, text);
}

QString controller::text(const char* key) const { return lookup(catalogue_, QString::fromUtf8(key)); }

QString controller::text_or(const char* key, engine::target t) const {
    const auto found = catalogue_.find(QString::fromUtf8(key));
    return found != catalogue_.end() ? found->second : text(fallback_key(key, t));
}

const char* controller::rejection(const std::string& file, engine::target t) noexcept {
    if (file.empty()) return "hasherror";  // nothing chosen
    try {
        engine::inspection found;
        run_([&](engine::progress& p) { found = engine::inspect_dump(file, t, p); });
        return rejection_key(found.verdict, t);
    } catch (...) {
        return "hasherror";  // unreadable: the text of any refusal
    }
}

void controller::buttonswitch() {
    bool enabled = (!gamepath_.isEmpty() || !dlcpath_.isEmpty()) && !applypath_.isEmpty() &&
                   (!edition_.has_patch_row || !patchpath_.isEmpty());
    if (enabled == applybutton_) return;
    applybutton_ = enabled;
    emit apply_button_changed(enabled);
}

bool controller::verifyhash(const std::string& digest, const std::string& expected, const char* key) {
    if (digest == expected) {
        sound_.playsound("close");
        sound_.queuemusic("main");
        return true;
    }
    sound_.playsound("objection");
    sound_.queuemusic("main");
    windows_.error(text_or(key, engine::target::game));
    return false;
}

bool controller::ready() const { return !working_ && !windows_.report_open(); }

template <typename F>
void controller::handle(F&& body) noexcept {
    if (!ready()) {
        // Busy, or an ending pop-up still waits for its "Ok": no new work,
        // the pop-up comes to the front instead.
        abandon_on_failure([this] { windows_.raise_reports(); });
        return;
    }
    working_ = true;
    abandon_on_failure(std::forward<F>(body));
    working_ = false;
}

QString controller::start_folder() const {
    if (!last_folder_.isEmpty() && QFileInfo(last_folder_).isDir()) return last_folder_;
    return QDir::homePath();
}

void controller::remember(const QString& chosen, bool is_folder) {
    last_folder_ = is_folder ? QFileInfo(chosen).absoluteFilePath() : QFileInfo(chosen).absolutePath();
}

void controller::explore_cia(engine::target t) {
    const bool game = t == engine::target::game;
    sound_.playsound("open");
    sound_.queuemusic(game ? "explore1" : "explore2");
    const QString chosen = chooser_.open_file(game ? edition_.game_title : edition_.dlc_title,
                                              game ? edition_.game_filters : edition_.dlc_filters, start_folder());
    if (chosen.isEmpty()) {
        // Cancelled: the selection stays as it was, without a pop-up; the
        // cues are those of a refusal.
        sound_.playsound("objection");
        sound_.queuemusic("main");
        return;
    }
    remember(chosen, false);
    take_cia(t, chosen);
}

bool controller::take_cia(engine::target t, const QString& chosen) {
    const bool game = t == engine::target::game;
    const selection field = game ? selection::gamepath : selection::dlcpath;
    const std::string& expected = game ? edition_.game_digest : edition_.dlc_digest;
    set_path(field, chosen);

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
        cancelled = !work([&](engine::progress& p) { digest = engine::romfs_digest(file, t, p); });
        digested = true;
        if (!cancelled) {
            if (digest != expected) refusal = rejection(file, t);
            accepted = verifyhash(digest, expected, refusal);
        }
    } catch (...) {
        // Unreadable, or no dump the engine can read: what its headers tell,
        // if anything. A failure in here abandons the handler.
        if (!digested) refusal = rejection(file, t);
        set_path(field, {});
        sound_.playsound("objection");
        sound_.queuemusic("main");
        windows_.error(text_or(refusal, t));
    }
    if (!accepted) set_path(field, {});
    if (cancelled) {
        // Given up by the player: no objection and no pop-up, the theme again.
        sound_.playmusic("main");
    }
    buttonswitch();
    return accepted;
}

bool controller::work(const job& j) {
    try {
        run_(j);
    } catch (const engine::error& e) {
        if (e.cancelled()) return false;
        throw;
    }
    return true;
}

void controller::exploregame() noexcept {
    handle([this] { explore_cia(engine::target::game); });
}

void controller::exploredlc() noexcept {
    handle([this] { explore_cia(engine::target::dlc); });
}

void controller::explorepatch() noexcept {
    handle([this] {
        sound_.playsound("open");
        sound_.queuemusic("explore0");
        const QString chosen = chooser_.open_file(edition_.patch_title, edition_.patch_filters, start_folder());
        if (chosen.isEmpty()) {
            // Cancelled: the patch file stays as it was, without a pop-up.
            sound_.playsound("objection");
            sound_.queuemusic("main");
            return;
        }
        remember(chosen, false);
        take_patch(chosen);
    });
}

bool controller::take_patch(const QString& chosen) {
    set_path(selection::patchpath, chosen);
    bool accepted = false;
    const char* refusal = "patcherror";
    try {
        const std::string file = patchpath_.toStdString();
        // As far as it can be checked without the dumps: the header, the key,
        // the piece list and the sizes (the file-patcher patches the game).
        engine::patch_verdict found = engine::patch_verdict::damaged;
        run_([&](engine::progress&) { found = engine::check_patch(file, engine::target::game); });
        accepted = found == engine::patch_verdict::sound;
        refusal = patch_key(found);
        if (accepted) {
            sound_.playsound("close");
            sound_.queuemusic("main");
        }
    } catch (...) {
        // Once the check has passed the file stays accepted, even when its
        // cues cannot be played.
    }
    if (!accepted) {
        set_path(selection::patchpath, {});
        sound_.playsound("objection");
        sound_.queuemusic("main");
        windows_.error(text_or(refusal, engine::target::game));
    }
    buttonswitch();
    return accepted;
}

void controller::exploreoutput() noexcept {
    handle([this] {
        sound_.playsound("open");
        sound_.queuemusic("explore3");
        const QString chosen = chooser_.open_folder(edition_.output_title, start_folder());
        if (chosen.isEmpty()) {
            // Cancelled: the folder stays as it was; the cues of a cancel.
            if (edition_.cancelled_output_closes) {
                sound_.playsound("close");
                sound_.queuemusic("main");
            } else {
                sound_.playmusic("main");
            }
            return;
        }
        remember(chosen, true);
        take_output(chosen);
    });
}

void controller::take_output(const QString& folder) {
    set_path(selection::applypath, folder);
    buttonswitch();
    sound_.playsound("close");
    sound_.queuemusic("main");
}

namespace {

handler browse_handler(selection row) {
    switch (row) {
        case selection::patchpath:
            return handler::explorepatch;
        case selection::gamepath:
            return handler::exploregame;
        case selection::dlcpath:
            return handler::exploredlc;
        case selection::applypath:
            return handler::exploreoutput;
    }
    return handler::none;
}

}  // namespace

bool controller::takes_drop(selection row, const QString& path) const {
    // A row takes what its "Parcourir" button would give, and only while the
    // button can be pressed.
    bool enabled = false;
    for (const widget_spec& w : edition_.widgets)
        if (w.kind == widget_kind::button && w.action == browse_handler(row)) enabled = w.enabled;
    const QFileInfo info(path);
    return enabled && !path.isEmpty() && (row == selection::applypath ? info.isDir() : info.isFile());
}

drop_kind controller::drop_kind_of(const QString& path) noexcept {
    if (QFileInfo(path).isDir()) return drop_kind::folder;
    const std::string file = path.toStdString();
    if (edition_.has_patch_row && engine::header_test(file)) return drop_kind::patch;
    if (takes_drop(selection::dlcpath, path)) {
        try {
            engine::inspection found;
            run_([&](engine::progress&) { found = engine::inspect_dump(file, engine::target::game); });
            if (found.verdict == engine::verdict::dlc) return drop_kind::dlc;
        } catch (...) {
            // unreadable: the base-game row says so
        }
    }
    return drop_kind::game;
}

void controller::drop_on_row(selection row, const QString& path) noexcept {
    if (!takes_drop(row, path)) return;
    handle([this, row, path] {
        remember(path, row == selection::applypath);
        switch (row) {
            case selection::patchpath:
                take_patch(path);
                break;
            case selection::gamepath:
                take_cia(engine::target::game, path);
                break;
            case selection::dlcpath:
                take_cia(engine::target::dlc, path);
                break;
            case selection::applypath:
                take_output(path);
                break;
        }
    });
}

void controller::drop_anywhere(const QStringList& paths) noexcept {
    handle([this, paths] {
        std::vector<std::pair<drop_kind, QString>> sorted;
        for (const QString& p : paths)
            if (!p.isEmpty()) sorted.emplace_back(drop_kind_of(p), p);
        // In the rows' order: the patch file, the dumps, the folder.
        std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        // One pop-up at a time: after a refused file the other files are not
        // taken (a folder, which is never refused, still is).
        bool refused = false;
        for (const auto& [kind, p] : sorted) {
            if (refused && kind != drop_kind::folder) continue;
            remember(p, kind == drop_kind::folder);
            switch (kind) {
                case drop_kind::patch:
                    refused = !take_patch(p);
                    break;
                case drop_kind::game:
                    refused = !take_cia(engine::target::game, p);
                    break;
                case drop_kind::dlc:
                    refused = !take_cia(engine::target::dlc, p);
                    break;
                case drop_kind::folder:
                    take_output(p);
                    break;
            }
        }
    });
}

bool controller::produce(engine::target t) {
    const bool game = t == engine::target::game;
    const std::string cia = (game ? gamepath_ : dlcpath_).toStdString();
    const std::string out_dir = applypath_.toStdString();

    if (edition_.source == piece_origin::folder) {
        const std::string folder = resource_path(QStringLiteral("patches")).toStdString();
        const std::string name = game ? gamename_ : dlcname_;
        return work([&](engine::progress& p) {
            engine::folder_pieces pieces(folder, t);
            engine::produce_output(
                t, cia, pieces, out_dir, [&] { return name; }, p);
        });
    }

    const std::string patch = patchpath_.toStdString();
    const char* key = game ? "gamename" : "dlcname";
    // Looked up on the worker once the new RomFS exists; the catalogue is
    // only read after start-up.
    const engine::name_lookup out_name = [this, key] { return text(key).toStdString(); };
    return work([&](engine::progress& p) {
        if (game)
            engine::patchgame(cia, patch, out_dir, out_name, p);
        else
            engine::patchdlc(cia, patch, out_dir, out_name, p);
    });
}

void controller::applypatch() noexcept {
    handle([this] {
        // With no dump selected (a browse handler abandoned after emptying its
        // field left the button enabled) there is nothing to write, and no
        // success to show: the button only catches up with the selection.
        if (gamepath_.isEmpty() && dlcpath_.isEmpty()) {
            buttonswitch();
            return;
        }
        std::vector<engine::target> targets;
        if (!gamepath_.isEmpty()) targets.push_back(engine::target::game);
        if (!dlcpath_.isEmpty()) targets.push_back(engine::target::dlc);

        // The progress window says which output it works on until the end.
        struct steps_end {
            controller* c;
            ~steps_end() { emit c->apply_step({}); }
        } steps{this};

        sound_.stop();
        sound_.playsound("prendca");
        QStringList written;  // names of the outputs written so far
        const auto count = static_cast<int>(targets.size());
        for (int i = 0; i < count; ++i) {
            const engine::target t = targets[static_cast<std::size_t>(i)];
            const bool game = t == engine::target::game;
            QString caption = game ? QStringLiteral("Jeu de base") : QStringLiteral("DLC");
            if (count > 1) caption += QStringLiteral(" (%1/%2)").arg(i + 1).arg(count);
            emit apply_step(caption);
            // What an earlier output written in this apply adds to a pop-up.
            auto partial = [&](QString text) {
                const auto more = catalogue_.find(QStringLiteral("gameonlywritten"));
                if (!written.isEmpty() && more != catalogue_.end()) text += QLatin1Char('\n') + more->second;
                return text;
            };
            bool done = false;
            try {
                done = produce(t);
            } catch (const engine::error& e) {
                // No room, a folder that cannot be written, a file too large
                // for the card: said as such where the catalogue has the text.
                emit apply_step({});
                windows_.error(partial(text_or(output_key(e.fault(), t), t)));
                sound_.playmusic("main");
                return;
            } catch (...) {
                emit apply_step({});
                windows_.error(partial(text(output_key(engine::fault::other, t))));
                sound_.playmusic("main");
                return;
            }
            if (!done) {
                // Cancelled: this output was not written, the next one is not
                // attempted. Nothing is shown unless an output was written
                // before: the player is told which.
                emit apply_step({});
                if (!written.isEmpty()) windows_.error(text_or("dlccancelled", t));
                sound_.playmusic("main");
                return;
            }
            written << caption;
        }
        emit apply_step({});
        sound_.playmusic("applied");
        windows_.confirm(text("patchconfirm"));
    });
}

}  // namespace frontend
