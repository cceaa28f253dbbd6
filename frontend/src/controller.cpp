#include "frontend/controller.hpp"

#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <algorithm>
#include <utility>
#include <vector>

#include "engine/cia.hpp"
#include "engine/error.hpp"
#include "engine/folderoutput.hpp"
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

QString controller::text_or_given(const char* key, const QString& fallback) const {
    const auto found = catalogue_.find(QString::fromUtf8(key));
    return found != catalogue_.end() ? found->second : fallback;
}

QString controller::text_or_given(const keyed_text& t) const { return text_or_given(t.key, t.fallback); }

way_question controller::way_question_for(play_place place) const {
    const way_texts w = way_texts_for(edition_.texts, place);
    way_question q;
    q.title = edition_.texts.way_title;
    q.cancel = edition_.texts.way_cancel;
    q.text = text_or_given(w.question);
    q.cia = {text_or_given(w.cia_label), text_or_given(w.cia_note)};
    q.folder_form = {text_or_given(w.form_label), text_or_given(w.form_note)};
    return q;
}

QString controller::text_or(const char* key, engine::target t) const {
    const auto found = catalogue_.find(QString::fromUtf8(key));
    return found != catalogue_.end() ? found->second : text(fallback_key(key, t));
}

const dump_identity& controller::expected_dump(engine::target t) const {
    return t == engine::target::game ? edition_.game_dump : edition_.dlc_dump;
}

refusal controller::rejection(const std::string& file, engine::target t, engine::progress& p) const {
    if (file.empty()) return {};  // nothing chosen
    try {
        const dump_refusal why = refusal_for(engine::inspect_dump(file, t, p), t, expected_dump(t));
        return {why.key, QString::fromStdString(why.first), QString::fromStdString(why.second)};
    } catch (const engine::error& e) {
        if (e.cancelled()) throw;
    } catch (...) {
    }
    return {};  // unreadable: the text of any refusal
}

QString controller::refusal_text(const refusal& why, engine::target t) const {
    QString text = text_or(why.key, t);
    if (!why.first.isEmpty()) text.replace(QStringLiteral("%1"), why.first);
    if (!why.second.isEmpty()) text.replace(QStringLiteral("%2"), why.second);
    return text;
}

void controller::buttonswitch() {
    bool enabled = (!gamepath_.isEmpty() || !dlcpath_.isEmpty()) && !applypath_.isEmpty() &&
                   (!edition_.has_patch_row || !patchpath_.isEmpty());
    if (enabled == applybutton_) return;
    applybutton_ = enabled;
    emit apply_button_changed(enabled);
}

bool controller::verifyhash(const std::string& digest, const std::string& expected, const refusal& why) {
    if (digest == expected) {
        sound_.playsound("close");
        sound_.queuemusic("main");
        return true;
    }
    sound_.playsound("objection");
    sound_.queuemusic("main");
    windows_.error(refusal_text(why, engine::target::game));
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
    applying_ = false;
    if (quit_pending_) {
        quit_pending_ = false;
        abandon_on_failure([this] { emit quit_ready(); });
    }
}

bool controller::close_requested() noexcept {
    if (!working_) return true;
    if (quit_pending_) return false;  // asked already: the window closes once the work has stopped
    bool stop = true;
    if (applying_) {
        try {
            stop = windows_.ask_stop();
        } catch (...) {
            stop = false;
        }
    }
    if (!stop) return false;
    // The work may have ended while the player answered.
    if (!working_) return true;
    quit_pending_ = true;
    if (engine::progress* p = current_.load()) p->cancel();
    return false;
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
    refusal why;
    try {
        const std::string file = path(field).toStdString();
        std::string digest;
        // One operation, one progress window: the digest, then for a dump
        // that does not match what is wrong with it.
        cancelled = !work([&](engine::progress& p) {
            try {
                digest = engine::romfs_digest(file, t, p);
                digested = true;
            } catch (const engine::error& e) {
                if (e.cancelled()) throw;
            }
            if (!digested || digest != expected) why = rejection(file, t, p);
        });
        if (!cancelled && !digested) throw engine::error("no dump the engine can read");
        if (!cancelled) accepted = verifyhash(digest, expected, why);
    } catch (...) {
        // Unreadable, or no dump the engine can read: what its headers tell,
        // if anything. A failure in here abandons the handler.
        set_path(field, {});
        sound_.playsound("objection");
        sound_.queuemusic("main");
        windows_.error(refusal_text(why, t));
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
    // The player asked to quit: nothing more starts.
    if (quit_pending_) return false;
    try {
        run_([&](engine::progress& p) {
            current_.store(&p);
            struct clear {
                std::atomic<engine::progress*>& current;
                ~clear() { current.store(nullptr); }
            } cleared{current_};
            if (quit_pending_) p.cancel();
            j(p);
        });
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
    const char* refused_key = "patcherror";
    try {
        const std::string file = patchpath_.toStdString();
        // As far as it can be checked without the dumps: the header, the key,
        // the piece list and the sizes (the file-patcher patches the game).
        engine::patch_verdict found = engine::patch_verdict::damaged;
        run_([&](engine::progress&) { found = engine::check_patch(file, engine::target::game); });
        accepted = found == engine::patch_verdict::sound;
        refused_key = patch_key(found);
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
        windows_.error(text_or(refused_key, engine::target::game));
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
    // A patch file by its header, or by its name when it is too damaged for
    // that: the patch row then says what is wrong with it.
    if (edition_.has_patch_row &&
        (engine::header_test(file) ||
         QFileInfo(path).suffix().compare(QLatin1String("qmpatch"), Qt::CaseInsensitive) == 0))
        return drop_kind::patch;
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
        // In the order of the drop, one pop-up at a time: after a refused
        // file nothing more of the drop is taken.
        for (const QString& p : paths) {
            if (p.isEmpty()) continue;
            const drop_kind kind = drop_kind_of(p);
            remember(p, kind == drop_kind::folder);
            bool taken = true;
            switch (kind) {
                case drop_kind::patch:
                    taken = take_patch(p);
                    break;
                case drop_kind::game:
                    taken = take_cia(engine::target::game, p);
                    break;
                case drop_kind::dlc:
                    taken = take_cia(engine::target::dlc, p);
                    break;
                case drop_kind::folder:
                    take_output(p);
                    break;
            }
            if (!taken || quit_pending_) return;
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

void controller::check_outputs(const std::vector<engine::target>& targets) {
    std::vector<std::string> chosen;
    for (const QString& file : {patchpath_, gamepath_, dlcpath_})
        if (!file.isEmpty()) chosen.push_back(file.toStdString());
    const std::string out_dir = applypath_.toStdString();
    for (const engine::target t : targets) {
        const bool game = t == engine::target::game;
        std::string name;
        if (edition_.names_at_startup) {
            name = game ? gamename_ : dlcname_;
        } else {
            // A catalogue without the name fails that output later, where
            // the name is looked up.
            const auto found = catalogue_.find(QString::fromUtf8(game ? "gamename" : "dlcname"));
            if (found == catalogue_.end()) continue;
            name = found->second.toStdString();
        }
        std::vector<std::string> inputs = chosen;
        if (edition_.source == piece_origin::folder) {
            const auto pieces =
                engine::folder_pieces(resource_path(QStringLiteral("patches")).toStdString(), t).files();
            inputs.insert(inputs.end(), pieces.begin(), pieces.end());
        }
        if (!name.empty()) engine::check_not_an_input(out_dir, name, inputs);
    }
}

bool controller::produce_folder_form(const output_place& place) {
    const std::string cia = gamepath_.toStdString();
    const std::string root = place.root.toStdString();
    const engine::folder_form form =
        place.place == play_place::card_root ? engine::folder_form::luma : engine::folder_form::emulator;
    if (edition_.source == piece_origin::folder) {
        const std::string folder = resource_path(QStringLiteral("patches")).toStdString();
        return work([&](engine::progress& p) {
            engine::folder_pieces pieces(folder, engine::target::game);
            engine::produce_folder(form, cia, pieces, root, p);
        });
    }
    const std::string patch = patchpath_.toStdString();
    return work([&](engine::progress& p) {
        engine::patch_file_pieces pieces(patch, engine::target::game);
        engine::produce_folder(form, cia, pieces, root, p);
    });
}

const char* controller::broken_output_key(engine::target t) {
    const std::string cia = (t == engine::target::game ? gamepath_ : dlcpath_).toStdString();
    const std::string& expected = t == engine::target::game ? edition_.game_digest : edition_.dlc_digest;
    // Only on this path, the dump is read once more: one replaced or changed
    // since it was chosen explains the failure better than a faulty patch.
    std::string digest;
    try {
        if (!work([&](engine::progress& p) { digest = engine::romfs_digest(cia, t, p); })) return "brokenpatcherror";
    } catch (...) {
        // unreadable now: gone, or the failure stays as it was found
        return QFileInfo::exists(QString::fromStdString(cia)) ? "brokenpatcherror" : "dumpgoneerror";
    }
    return digest == expected ? "brokenpatcherror" : "dumpchangederror";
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

        // Into a memory card's root or an emulator's folder the player first
        // chooses the way to play; the DLC is always a CIA.
        std::optional<output_place> form_place;
        if (!gamepath_.isEmpty()) {
            const output_place place = place_of(applypath_);
            if (place.place != play_place::folder) {
                const std::optional<play_way> way = windows_.ask_way_to_play(way_question_for(place.place));
                if (!way) return;  // cancelled: nothing is done
                if (*way == play_way::folder_form) form_place = place;
            }
        }
        applying_ = true;

        // The progress window says which output it works on until the end.
        struct steps_end {
            controller* c;
            ~steps_end() { emit c->apply_step({}); }
        } steps{this};

        sound_.stop();
        sound_.playsound("prendca");
        QStringList written;  // names of the outputs written so far
        // An output that would replace a file the player chose is refused
        // before anything is done.
        try {
            std::vector<engine::target> cias = targets;
            if (form_place) std::erase(cias, engine::target::game);
            check_outputs(cias);
        } catch (const engine::error& e) {
            windows_.error(text_or(output_key(e.fault(), targets.front()), targets.front()));
            sound_.playmusic("main");
            return;
        }
        const auto count = static_cast<int>(targets.size());
        for (int i = 0; i < count; ++i) {
            const engine::target t = targets[static_cast<std::size_t>(i)];
            const bool game = t == engine::target::game;
            QString caption = game ? edition_.texts.game_caption : edition_.texts.dlc_caption;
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
                done = game && form_place ? produce_folder_form(*form_place) : produce(t);
            } catch (const engine::error& e) {
                // No room, a folder that cannot be written, a file too large
                // for the card, a dump gone or changed: said as such where
                // the catalogue has the text.
                const char* key =
                    e.fault() == engine::fault::broken_patch ? broken_output_key(t) : output_key(e.fault(), t);
                emit apply_step({});
                // A folder form that cannot express the game: the text says
                // to choose the CIA, where the catalogue has none.
                windows_.error(partial(e.fault() == engine::fault::name_clash
                                           ? text_or_given(key, edition_.texts.case_clash)
                                           : text_or(key, t)));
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
                // before: the player is told which, in a pop-up that is no
                // error (the player chose it).
                emit apply_step({});
                if (!written.isEmpty()) windows_.notice(text_or("dlccancelled", t));
                sound_.playmusic("main");
                return;
            }
            written << caption;
        }
        emit apply_step({});
        sound_.playmusic("applied");
        if (!form_place) {
            windows_.confirm(text("patchconfirm"));
            return;
        }
        // Where each output went: the game's folder, the DLC's CIA beside it.
        const way_texts w = way_texts_for(edition_.texts, form_place->place);
        QString said = text_or_given(w.done);
        if (!dlcpath_.isEmpty()) said += QLatin1Char('\n') + text_or_given(w.dlc_done);
        windows_.confirm(said);
    });
}

}  // namespace frontend
