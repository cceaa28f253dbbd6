// The selection and apply flow, with fake cues, pop-ups and dialogs writing
// one event log, and the real engine on tiny CIA, patch and piece files.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QTimer>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "engine/cia.hpp"
#include "engine/error.hpp"
#include "engine/inspect.hpp"
#include "frontend/controller.hpp"
#include "frontend/failure.hpp"
#include "frontend/filedialogs.hpp"
#include "frontend/playways.hpp"
#include "frontend/progressview.hpp"
#include "qmpatch_fixture.hpp"
#include "systemfeatures.hpp"
#include "tempfolder.hpp"
#include "testkit/ciafixture.hpp"
#include "tools.hpp"

namespace {

using namespace frontend;
using test_support::bytes;
using log_t = std::vector<std::string>;

// Stands in for the sound player. Playing a cue is written to the shared log as operation and
// name, so a test reads sounds, pop-ups, dialogs and field changes in one sequence. A cue listed
// in broken fails each time it is played, whichever of the three operations plays it.
struct fake_cues : cues {
    log_t& log;
    std::set<std::string> broken;  // cues whose file cannot be loaded
    explicit fake_cues(log_t& l) : log(l) {}
    void call(const std::string& op, const std::string& cue) {
        if (broken.count(cue)) {
            // The line goes in before fail, which does not return: a failing cue therefore leaves
            // one entry ending in "(fails)" and never the plain one. The expected logs rely on
            // that, for instance "playsound close (fails)".
            log.push_back(op + " " + cue + " (fails)");
            fail("cannot load sound/" + cue + ".wav");
        }
        log.push_back(op + " " + cue);
    }
    void playmusic(const std::string& cue) override { call("playmusic", cue); }
    void playsound(const std::string& cue) override { call("playsound", cue); }
    void queuemusic(const std::string& cue) override { call("queuemusic", cue); }
    // Stopping names no cue, so it bypasses call and succeeds even when cues are broken.
    void stop() override { log.push_back("stop"); }
};

// Stands in for the pop-ups. One flag makes the error, confirm, notice and credits pop-ups fail
// together, whereas the cues fail by name. The two questions, raise_reports and callback ignore
// that flag and are still logged plainly.
struct fake_popups : popups {
    log_t& log;
    bool broken = false;        // a missing icon: every pop-up fails
    // A test sets this by hand. show() never does, so a pop-up written to the log does not by
    // itself keep the next press from working.
    bool report_shown = false;  // an error or success pop-up waits for its "Ok"
    explicit fake_popups(log_t& l) : log(l) {}
    bool report_open() const override { return report_shown; }
    void raise_reports() override { log.push_back("raise"); }
    void show(const std::string& what) {
        if (broken) {
            log.push_back(what + " (fails)");
            fail("cannot read the picture");
        }
        log.push_back(what);
    }
    void error(const QString& text) override { show("error " + text.toStdString()); }
    void confirm(const QString& text) override { show("confirm " + text.toStdString()); }
    void notice(const QString& text) override { show("notice " + text.toStdString()); }
    // What the player answers when asked whether to stop and quit.
    bool stop_answer = true;
    // The answer is part of the logged line, so an expected log fixes both that the question was
    // put and which way it was answered.
    bool ask_stop() override {
        log.push_back(stop_answer ? "askstop yes" : "askstop no");
        return stop_answer;
    }
    // What the player answers when asked which way to play, and what was asked.
    std::optional<play_way> way_answer = play_way::cia;
    // Holds the latest question, overwritten by the next one. Tests compare its title, text and
    // labels with the edition's texts, which the log line does not carry.
    way_question asked;
    std::optional<play_way> ask_way_to_play(const way_question& q) override {
        asked = q;
        // Logs "cancel" for an empty answer, "cia" for play_way::cia and "folder" for any other
        // value, here play_way::folder_form.
        log.push_back(std::string("askway ") +
                      (way_answer ? (*way_answer == play_way::cia ? "cia" : "folder") : "cancel"));
        return way_answer;
    }
    void credits() override { show("credits"); }
    void callback(const QString& url) override { log.push_back("callback " + url.toStdString()); }
};

// Stands in for the file and folder dialogs. Answers are queued before a handler runs and each
// dialog that opens takes the oldest one, so an answer left in the queue afterwards shows that a
// handler opened no dialog.
struct fake_dialogs : dialogs {
    log_t& log;
    std::deque<QString> answers;
    std::vector<filter_list> filters;
    std::vector<QString> folders;  // where each dialog opened
    explicit fake_dialogs(log_t& l) : log(l) {}
    // An empty queue gives a null QString, the same as a cancelled dialog. A test may therefore
    // call a handler directly, without queueing anything, to see how its dialog is opened.
    QString answer() {
        QString a = answers.empty() ? QString() : answers.front();
        if (!answers.empty()) answers.pop_front();
        return a;
    }
    QString open_file(const QString& title, const filter_list& f, const QString& folder) override {
        log.push_back("openfile " + title.toStdString());
        // Filters are kept for file dialogs, while folders also grows with folder dialogs. The
        // same index in the two vectors need not mean the same dialog.
        filters.push_back(f);
        folders.push_back(folder);
        return answer();
    }
    QString open_folder(const QString& title, const QString& folder) override {
        log.push_back("openfolder " + title.toStdString());
        folders.push_back(folder);
        return answer();
    }
};

// Where the player presses "Annuler": in the job-th engine step run from now
// on, once its stage has done part of its total (0: as soon as it begins, 1:
// after its last chunk).
struct cancel_point {
    // Compared with flow::jobs, which counts from 0: job 0 is the first engine step after the
    // counter was reset and job 1 the next, such as the DLC output after the game output.
    int job = 0;
    engine::stage stage = engine::stage::none;
    double part = 0;
};

// A progress that cancels itself at a cancel point.
class stopper : public engine::progress {
public:
    // With nullopt the progress never cancels itself. The job runner passes one to each step that
    // is not the step to cancel.
    explicit stopper(std::optional<cancel_point> at) : at_(at) {}

protected:
    void reported() override {
        // Reports of other stages are ignored, so a step that goes through several stages is
        // cancelled in the wanted one.
        if (!at_ || stage() != at_->stage) return;
        // A part of 0 cancels at the stage's first report. Otherwise the work done must reach that
        // share of the total: with a part of 0.5 and a total of 1000, the first report of 500 or
        // more cancels. The total must be above 0, because 0 done of 0 would satisfy any share and
        // cancel before a total is known.
        if (at_->part == 0 || (total() > 0 && static_cast<double>(done()) >= at_->part * static_cast<double>(total())))
            cancel();
    }

private:
    std::optional<cancel_point> at_;
};

// Indexed by the numeric value of selection when a field change is logged, so the order must
// follow that enumeration. A new row in the enumeration needs its name here, or the lookup runs
// past the end.
const char* const field_names[] = {"patchpath", "gamepath", "dlcpath", "applypath"};

const std::string open_game = "openfile Sélectionnez la rom du jeu de base (.cia)";
const std::string open_dlc = "openfile Sélectionnez la rom du DLC (.cia)";
const std::string open_patch = "openfile Sélectionnez le patch (.qmpatch)";
// The two editions' titles for the output dialog differ only in the accent of "où". They are
// separate constants because the logs compare exact text: file_patcher shows this one,
// builtin_patcher the one below.
const std::string file_output = "openfolder Sélectionnez le dossier où se trouveront vos roms patchées";
const std::string builtin_output = "openfolder Sélectionnez le dossier ou se trouveront vos roms patchées";

// The bytes of the string without a terminating zero, so sizes can be counted from the literal:
// "HEAD-G" gives 6 bytes.
bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// One press: the handler and, for a "Parcourir", the dialog's answer (a file
// of the fixture folder; "" for cancel).
struct step {
    handler press;
    // Relative to the fixture folder, so "out" and "jeux/game.cia" work alike. It is ignored for
    // "Appliquer", which opens no file dialog. The pointer is not copied, so the text must outlive
    // the press.
    const char* answer = "";
};

// A player's files and the shipped pieces, in a temporary folder that is also
// the working directory (the resource base, with its "patches" folder).
class flow : public ::testing::Test {
public:
    test_support::temp_folder dir;
    // Read when the fixture is built, before SetUp changes the directory. TearDown goes back to
    // it, and runs before the members are destroyed, so the process has left the temporary folder
    // by the time dir goes away.
    QString previous_cwd = QDir::currentPath();
    // Declared before the three fakes because each of them is initialised with a reference to it.
    // Members are built in order of declaration and destroyed in reverse.
    log_t log;
    fake_cues sound{log};
    fake_popups windows{log};
    fake_dialogs chooser{log};
    // The controller keeps looking at this very map: a test that erases "gamename" after start()
    // makes the next output fail. Texts can thus be changed between two presses, except those an
    // edition looks up when it is constructed.
    UItxt catalogue;
    // A copy of the edition under test, with digests replaced to match the fixture's dumps. It has
    // to live as long as the controller, which sees later changes to it, as when apply_as_a_folder
    // sets another game digest after start().
    edition ed;
    std::unique_ptr<controller> c;
    std::optional<cancel_point> cancel;
    // Raised just before a step runs, so a cancelled step counts too. A step that fails by inject
    // is not counted, because the fault is thrown first. Tests set it to 0 when they want to count
    // from a given press.
    int jobs = 0;  // engine steps run since the cancel point was set
    // A fault every engine step fails with instead of running (a disk that
    // fills up, a card that turns read-only...).
    std::optional<engine::fault> inject;
    bool inject_once = false;    // only the next engine step fails
    // Has to be set before start(), which copies it into the edition. Left empty, a readable dump
    // of the right kind with another digest is refused with plain "hasherror".
    dump_identity ed_game_dump;  // what start() gives the edition of the expected game
    // What the player does while an engine step runs (the window's events
    // are handled meanwhile).
    std::function<void()> during_job;

    // start() takes the expected digest over this same vector, padding included, so it has to be
    // what the engine reads back as the RomFS of game.cia. Each call to noise has its own seed,
    // which keeps the two dumps and their outputs different.
    bytes game_romfs = test_support::padded(test_support::noise(1500, 1));
    bytes dlc_romfs = test_support::padded(test_support::noise(900, 2));
    // 12 bytes of text and 1200 of noise, 1212 in all, which is shorter than the RomFS it
    // replaces. The patch therefore changes the length as well as the content.
    bytes new_game = test_support::cat({text("nouveau jeu "), test_support::noise(1200, 3)});
    bytes new_dlc = test_support::cat({text("nouveau dlc "), test_support::noise(700, 4)});
    test_support::target_pieces game_pieces;
    test_support::target_pieces dlc_pieces;

    // Lays out the files in the order they depend on each other: dumps, then the pieces made from
    // them, then the patch file and the shipped folder made from the pieces. The working directory
    // changes last, once the folder is complete.
    void SetUp() override {
        auto cia_file = [&](const std::string& name, const bytes& romfs) {
            test_support::cia cia;
            cia.contents = {test_support::content(romfs)};
            test_support::write_file(dir.file(name), cia.build());
        };
        cia_file("game.cia", game_romfs);
        cia_file("dlc.cia", dlc_romfs);
        // A readable CIA whose RomFS matches neither digest, so its refusal comes from comparing
        // digests. The two text files that follow are refused earlier, because they cannot be read
        // as what they claim to be.
        cia_file("other.cia", test_support::noise(1500, 9));
        test_support::write_file(dir.file("notes.txt"), text("bonjour\n"));
        test_support::write_file(dir.file("bad.qmpatch"), text("QMP pas un patch"));
        std::filesystem::create_directory(dir.path() / "out");

        // Head, RomFS patch and foot, in the order of target_pieces. Head and foot are plain text
        // that differs between game and DLC, so an output assembled with the wrong target's pieces
        // does not compare equal.
        game_pieces = {text("HEAD-G"), test_support::bsdiff(game_romfs, new_game), text("FOOT-G")};
        dlc_pieces = {text("HEAD-D"), test_support::bsdiff(dlc_romfs, new_dlc), text("FOOT-D")};
        // Holds the same pieces as the "patches" folder below, under the key the engine was built
        // with. The two editions must therefore write identical outputs, and the tests compare
        // both with the same expected bytes.
        test_support::write_file(dir.file("patch.qmpatch"),
                                 test_support::patch_file(game_pieces, dlc_pieces, engine::build_key()));
        std::filesystem::create_directory(dir.path() / "patches");
        test_support::write_file(dir.file("patches/gameromfs.bsdiff"), game_pieces.romfs_patch);
        test_support::write_file(dir.file("patches/head.bin"), game_pieces.head);
        test_support::write_file(dir.file("patches/foot.bin"), game_pieces.foot);
        test_support::write_file(dir.file("patches/dlcromfs.bsdiff"), dlc_pieces.romfs_patch);
        test_support::write_file(dir.file("patches/dlchead.bin"), dlc_pieces.head);
        test_support::write_file(dir.file("patches/dlcfoot.bin"), dlc_pieces.foot);

        // Each of these keys is its own text, so the log shows which key was chosen instead of a
        // sentence. Keys absent from this list are missing from the catalogue on purpose: a test
        // adds the ones whose effect it checks.
        for (const char* key :
             {"hasherror", "patcherror", "unknowngamepatcherror", "unknowndlcpatcherror", "patchconfirm"})
            catalogue[QString::fromUtf8(key)] = QString::fromUtf8(key);
        // Real file names, not keys, because outputs are written under them. The accent makes each
        // apply go through a name outside ASCII, which is why the tests open outputs through
        // test_support::fspath.
        catalogue[QStringLiteral("gamename")] = QStringLiteral("jeu patché.cia");
        catalogue[QStringLiteral("dlcname")] = QStringLiteral("dlc patché.cia");
        // builtin_patcher finds its pieces through a "patches" folder relative to the working
        // directory. Were this to fail, the fatal assertion would keep the test body from running
        // against some other folder.
        ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(dir.path().string())));
    }

    void TearDown() override { QDir::setCurrent(previous_cwd); }

    // Builds a new controller, with nothing selected, in place of the former one. It can be called
    // several times in a test: the log, the job counter, the queued answers, the catalogue, the
    // files and any injected fault stay as they were, so tests reset those they depend on.
    void start(const edition& base) {
        ed = base;
        // The digest is taken over the RomFS alone. That is what lets a cartridge image holding
        // the same RomFS pass the same check as the CIA.
        ed.game_digest = engine::md5_hex(game_romfs.data(), game_romfs.size());
        ed.dlc_digest = engine::md5_hex(dlc_romfs.data(), dlc_romfs.size());
        // what the fixtures' dumps are is said by the tests that need it
        ed.game_dump = ed_game_dump;
        ed.dlc_dump = {};
        // This callback runs each engine step at once on the calling thread, so when a press
        // returns its work is over and the log is complete.
        c = std::make_unique<controller>(ed, catalogue, sound, windows, chooser, [this](const job& j) {
            if (inject) {
                // Copied out first, because inject_once empties the optional before the throw.
                const engine::fault f = *inject;
                if (inject_once) inject.reset();
                throw engine::error(f, "injected fault");
            }
            // Compared before the counter goes up, so a cancel point with job 0 hits the first
            // step after a reset.
            stopper p(cancel && cancel->job == jobs ? cancel : std::nullopt);
            ++jobs;
            // Called while the controller already considers itself at work but before the engine
            // has done anything. Whatever a test does here, such as a click, a drop or a close,
            // reaches the controller in the middle of a handler.
            if (during_job) during_job();
            j(p);
        });
        QObject::connect(c.get(), &controller::field_changed, [this](selection s, const QString& t) {
            // Only the file name is logged, which keeps the temporary folder's path out of the
            // expected logs. An emptied field gives an entry that ends at the equals sign, such as
            // "gamepath=".
            log.push_back(std::string(field_names[static_cast<int>(s)]) + "=" + QFileInfo(t).fileName().toStdString());
        });
        QObject::connect(c.get(), &controller::apply_button_changed,
                         [this](bool on) { log.push_back(on ? "applybutton=on" : "applybutton=off"); });
        QObject::connect(c.get(), &controller::quit_ready, [this] { log.push_back("quitready"); });
    }

    void press(const step& s) {
        // The answer is queued before the handler is called. If the handler gives up before its
        // dialog, the answer stays in the queue and would go to the next dialog, so tests that
        // refuse presses clear the queue afterwards.
        if (s.press != handler::applypatch)
            chooser.answers.push_back(*s.answer ? QString::fromStdString(dir.file(s.answer)) : QString());
        switch (s.press) {
            case handler::explorepatch:
                c->explorepatch();
                break;
            case handler::exploregame:
                c->exploregame();
                break;
            case handler::exploredlc:
                c->exploredlc();
                break;
            case handler::exploreoutput:
                c->exploreoutput();
                break;
            case handler::applypatch:
                c->applypatch();
                break;
            default:
                // FAIL returns from press only. The test goes on, already marked as failed.
                FAIL() << "no such press";
        }
    }

    std::string output(const std::string& name) const { return dir.file("out/" + name); }
    void apply_as_a_folder();
    // What a finished output must hold: the target's head, the whole new RomFS, then the foot. For
    // the game that is 6 + 1212 + 6 = 1224 bytes.
    bytes expected(const test_support::target_pieces& p, const bytes& romfs) const {
        return test_support::cat({p.head, romfs, p.foot});
    }
};

// Ready-made presses shared by the table and the tests. Their short names can be hidden by a local
// variable, in which case the global one is written ::game.
const step patch{handler::explorepatch, "patch.qmpatch"};
const step game{handler::exploregame, "game.cia"};
const step dlc{handler::exploredlc, "dlc.cia"};
const step out{handler::exploreoutput, "out"};
const step apply{handler::applypatch};

// One row of the table. The rows are positional, so a field added in the middle shifts the values
// of each row. The cancel point stands last with a default so that rows without one can leave it
// out.
struct scenario {
    const char* name;
    const edition& (*which)();
    std::vector<step> before;  // their log is dropped
    // Runs after the "before" presses and ahead of the checked ones: the place to delete a piece
    // or plant an old output once the selections have been accepted. Anything it logs is dropped
    // as well.
    std::function<void(flow&)> prepare;
    // Takes effect after the "before" presses, like broken_popups, so the selections that set the
    // scene still succeed.
    std::set<std::string> broken_cues;
    bool broken_popups;
    std::vector<step> presses;
    log_t expected;
    std::function<void(flow&)> check;
    std::optional<cancel_point> cancel = {};
};

bool output_empty(flow& f) { return std::filesystem::is_empty(f.dir.path() / "out"); }

// A selection logs its opening cues, the dialog, the field, then the closing cues. Two refusals
// differ in order: a file that cannot be read empties its field before "playsound objection",
// while a readable dump with the wrong digest empties it after the error. "applybutton" appears
// only when the button changes state.
const std::vector<scenario> table = {
    {"patch-file road: patch, game, output, apply",
     file_patcher,
     {},
     {},
     {},
     false,
     {patch, game, out, apply},
     {"playsound open",
      "queuemusic explore0",
      open_patch,
      "patchpath=patch.qmpatch",
      "playsound close",
      "queuemusic main",
      "playsound open",
      "queuemusic explore1",
      open_game,
      "gamepath=game.cia",
      "playsound close",
      "queuemusic main",
      "playsound open",
      "queuemusic explore3",
      file_output,
      "applypath=out",
      "applybutton=on",
      "playsound close",
      "queuemusic main",
      "stop",
      "playsound prendca",
      "playmusic applied",
      "confirm patchconfirm"},
     [](flow& f) {
         // Compares whole files, so a wrong head, RomFS or foot fails as surely as a missing
         // output.
         EXPECT_EQ(test_support::read_file(f.output("jeu patché.cia")), f.expected(f.game_pieces, f.new_game));
         // the one output and nothing else
         EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.dir.path() / "out"),
                                 std::filesystem::directory_iterator()),
                   1);
     }},
    {"patch-file: game and output without a patch keep Appliquer disabled",
     file_patcher,
     {game},
     {},
     {},
     false,
     {out},
     {"playsound open", "queuemusic explore3", file_output, "applypath=out", "playsound close", "queuemusic main"},
     {}},
    // A cancelled dialog changes nothing: field, "Appliquer" and pop-ups stay
    // as they were; only the cues of the dialog's end play.
    {"cancelled game dialog keeps the accepted game",
     builtin_patcher,
     {game, out},
     {},
     {},
     false,
     {{handler::exploregame, ""}},
     {"playsound open", "queuemusic explore1", open_game, "playsound objection", "queuemusic main"},
     [](flow& f) {
         // The field still holds the full path, of which the file name is compared. That is enough
         // here, since no other game.cia exists in the fixture folder in this scenario.
         EXPECT_EQ(QFileInfo(f.c->gamepath()).fileName(), "game.cia");
         EXPECT_TRUE(f.c->applybutton());
     }},
    {"cancelled DLC dialog keeps the accepted DLC",
     builtin_patcher,
     {dlc, out},
     {},
     {},
     false,
     {{handler::exploredlc, ""}},
     {"playsound open", "queuemusic explore2", open_dlc, "playsound objection", "queuemusic main"},
     [](flow& f) {
         EXPECT_EQ(QFileInfo(f.c->dlcpath()).fileName(), "dlc.cia");
         EXPECT_TRUE(f.c->applybutton());
     }},
    {"a short text file is no CIA: hasherror",
     builtin_patcher,
     {},
     {},
     {},
     false,
     {{handler::exploredlc, "notes.txt"}},
     {"playsound open", "queuemusic explore2", open_dlc, "dlcpath=notes.txt", "dlcpath=", "playsound objection",
      "queuemusic main", "error hasherror"},
     {}},
    {"a CIA of another dump: hasherror",
     file_patcher,
     {},
     {},
     {},
     false,
     {{handler::exploregame, "other.cia"}},
     {"playsound open", "queuemusic explore1", open_game, "gamepath=other.cia", "playsound objection",
      "queuemusic main", "error hasherror", "gamepath="},
     {}},
    {"the DLC dump is checked against the DLC digest",
     builtin_patcher,
     {},
     {},
     {},
     false,
     {{handler::exploredlc, "game.cia"}, dlc},
     {"playsound open", "queuemusic explore2", open_dlc, "dlcpath=game.cia", "playsound objection", "queuemusic main",
      "error hasherror", "dlcpath=", "playsound open", "queuemusic explore2", open_dlc, "dlcpath=dlc.cia",
      "playsound close", "queuemusic main"},
     {}},
    {"cancelled patch dialog keeps the accepted patch",
     file_patcher,
     {patch, game, out},
     {},
     {},
     false,
     {{handler::explorepatch, ""}},
     {"playsound open", "queuemusic explore0", open_patch, "playsound objection", "queuemusic main"},
     [](flow& f) {
         // A cancel differs from a bad choice: the next scenario selects a file that is no patch,
         // and there the accepted one is lost.
         EXPECT_EQ(QFileInfo(f.c->patchpath()).fileName(), "patch.qmpatch");
         EXPECT_TRUE(f.c->applybutton());
     }},
    {"a file that is no patch loses the accepted one",
     file_patcher,
     {patch},
     {},
     {},
     false,
     {{handler::explorepatch, "bad.qmpatch"}},
     {"playsound open", "queuemusic explore0", open_patch, "patchpath=bad.qmpatch", "patchpath=", "playsound objection",
      "queuemusic main", "error patcherror"},
     {}},
    {"built-in: only the DLC and an output write only the DLC",
     builtin_patcher,
     {dlc, out},
     {},
     {},
     false,
     {apply},
     {"stop", "playsound prendca", "playmusic applied", "confirm patchconfirm"},
     [](flow& f) {
         EXPECT_EQ(test_support::read_file(f.output("dlc patché.cia")), f.expected(f.dlc_pieces, f.new_dlc));
         // Without a base game selected there is no game output, even though the game's pieces do
         // lie in the "patches" folder.
         EXPECT_FALSE(std::filesystem::exists(test_support::fspath(f.output("jeu patché.cia"))));
     }},
    {"built-in: both targets",
     builtin_patcher,
     {game, dlc, out},
     {},
     {},
     false,
     {apply},
     {"stop", "playsound prendca", "playmusic applied", "confirm patchconfirm"},
     [](flow& f) {
         EXPECT_EQ(test_support::read_file(f.output("jeu patché.cia")), f.expected(f.game_pieces, f.new_game));
         EXPECT_EQ(test_support::read_file(f.output("dlc patché.cia")), f.expected(f.dlc_pieces, f.new_dlc));
     }},
    {"a failed game output stops before the DLC",
     builtin_patcher,
     {game, dlc, out},
     [](flow& f) { std::filesystem::remove(f.dir.file("patches/gameromfs.bsdiff")); },
     {},
     false,
     {apply},
     {"stop", "playsound prendca", "error unknowngamepatcherror", "playmusic main"},
     [](flow& f) { EXPECT_TRUE(std::filesystem::is_empty(f.dir.path() / "out")); }},
    {"a failed DLC output keeps the game output",
     builtin_patcher,
     {game, dlc, out},
     [](flow& f) { std::filesystem::remove(f.dir.file("patches/dlcfoot.bin")); },
     {},
     false,
     {apply},
     {"stop", "playsound prendca", "error unknowndlcpatcherror", "playmusic main"},
     [](flow& f) {
         // Outputs are made one after the other, game first, so the game's is already complete
         // when the DLC's foot turns out to be missing. It is not taken back.
         EXPECT_TRUE(std::filesystem::exists(test_support::fspath(f.output("jeu patché.cia"))));
         EXPECT_FALSE(std::filesystem::exists(test_support::fspath(f.output("dlc patché.cia"))));
     }},
    {"patch-file: a catalogue without gamename fails the game output",
     file_patcher,
     {patch, game, out},
     [](flow& f) { f.catalogue.erase(QStringLiteral("gamename")); },
     {},
     false,
     {apply},
     {"stop", "playsound prendca", "error unknowngamepatcherror", "playmusic main"},
     [](flow& f) { EXPECT_TRUE(std::filesystem::is_empty(f.dir.path() / "out")); }},
    {"a second Appliquer rewrites the outputs",
     builtin_patcher,
     {game, out, apply},
     [](flow& f) { test_support::write_file(f.output("jeu patché.cia"), text("abîmé")); },
     {},
     false,
     {apply},
     {"stop", "playsound prendca", "playmusic applied", "confirm patchconfirm"},
     [](flow& f) {
         // The output had been overwritten with "abîmé" beforehand, so these bytes can only come
         // from the second apply: an existing output is replaced, not kept.
         EXPECT_EQ(test_support::read_file(f.output("jeu patché.cia")), f.expected(f.game_pieces, f.new_game));
         EXPECT_TRUE(f.c->applybutton());
     }},
    {"a matching dump whose close cue fails is rejected",
     builtin_patcher,
     {},
     {},
     {"close"},
     false,
     {game},
     {"playsound open", "queuemusic explore1", open_game, "gamepath=game.cia", "playsound close (fails)",
      "gamepath=", "playsound objection", "queuemusic main", "error hasherror"},
     {}},
    {"a patch file whose close cue fails stays accepted, silently",
     file_patcher,
     {game, out},
     {},
     {"close"},
     false,
     {patch},
     {"playsound open", "queuemusic explore0", open_patch, "patchpath=patch.qmpatch", "playsound close (fails)",
      "applybutton=on"},
     {}},
    {"patch-file: a cancelled output dialog keeps the folder and plays main",
     file_patcher,
     {patch, game, out},
     {},
     {},
     false,
     {{handler::exploreoutput, ""}},
     {"playsound open", "queuemusic explore3", file_output, "playmusic main"},
     [](flow& f) { EXPECT_TRUE(f.c->applybutton()); }},
    {"built-in: a cancelled output dialog keeps the folder, plays close then main",
     builtin_patcher,
     {game, out},
     {},
     {},
     false,
     {{handler::exploreoutput, ""}},
     {"playsound open", "queuemusic explore3", builtin_output, "playsound close", "queuemusic main"},
     [](flow& f) { EXPECT_EQ(QFileInfo(f.c->applypath()).fileName(), "out"); }},
    {"an open cue that fails abandons the handler before its dialog",
     builtin_patcher,
     {},
     {},
     {"open"},
     false,
     {game},
     {"playsound open (fails)"},
     [](flow& f) { EXPECT_EQ(f.chooser.answers.size(), 1u); }},
    {"a failing pop-up in the rejection path abandons: no buttonswitch",
     builtin_patcher,
     {game, out},
     {},
     {},
     true,
     {{handler::exploregame, "other.cia"}},
     {"playsound open", "queuemusic explore1", open_game, "gamepath=other.cia", "playsound objection",
      "queuemusic main", "error hasherror (fails)", "gamepath=", "playsound objection", "queuemusic main",
      "error hasherror (fails)"},
     [](flow& f) { EXPECT_TRUE(f.c->applybutton()); }},
    {"a failed main after a failed output ends the handler quietly",
     builtin_patcher,
     {game, out},
     [](flow& f) { std::filesystem::remove(f.dir.file("patches/head.bin")); },
     {"main"},
     false,
     {apply},
     {"stop", "playsound prendca", "error unknowngamepatcherror", "playmusic main (fails)"},
     {}},
    // "Annuler" during the work
    {"a cancelled check empties the field without a word and plays main",
     builtin_patcher,
     {game, out},
     {},
     {},
     false,
     {{handler::exploregame, "game.cia"}},
     {"playsound open", "queuemusic explore1", open_game, "gamepath=", "playmusic main", "applybutton=off"},
     {},
     cancel_point{0, engine::stage::digest, 0}},
    {"a check cancelled after its last chunk is cancelled all the same",
     builtin_patcher,
     {dlc},
     {},
     {},
     false,
     {{handler::exploredlc, "dlc.cia"}},
     {"playsound open", "queuemusic explore2", open_dlc, "dlcpath=", "playmusic main"},
     {},
     cancel_point{0, engine::stage::digest, 1}},
    {"after a cancelled check a new selection is checked again",
     file_patcher,
     {},
     {},
     {},
     false,
     {{handler::exploregame, "other.cia"}, game},
     {"playsound open", "queuemusic explore1", open_game, "gamepath=other.cia", "gamepath=", "playmusic main",
      "playsound open", "queuemusic explore1", open_game, "gamepath=game.cia", "playsound close", "queuemusic main"},
     {},
     cancel_point{0, engine::stage::digest, 0}},
    {"a cancelled apply writes nothing, skips the DLC and plays main",
     builtin_patcher,
     {game, dlc, out},
     {},
     {},
     false,
     {apply},
     {"stop", "playsound prendca", "playmusic main"},
     output_empty,
     cancel_point{0, engine::stage::apply, 0}},
    {"an apply cancelled after its last chunk leaves nothing either",
     file_patcher,
     {patch, game, out},
     {},
     {},
     false,
     {apply},
     {"stop", "playsound prendca", "playmusic main"},
     output_empty,
     cancel_point{0, engine::stage::apply, 1}},
    {"a cancelled DLC apply keeps the finished game output and says so",
     builtin_patcher,
     {game, dlc, out},
     {},
     {},
     false,
     {apply},
     {"stop", "playsound prendca", "notice unknowndlcpatcherror", "playmusic main"},
     [](flow& f) {
         // The cancel point is job 1 at half its total. Job 0 wrote the game to its end and job 1
         // was the DLC, stopped midway.
         EXPECT_EQ(test_support::read_file(f.output("jeu patché.cia")), f.expected(f.game_pieces, f.new_game));
         // Exactly one entry is allowed in the folder, so a partly written or temporary DLC file
         // left behind would fail the scenario.
         EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.dir.path() / "out"),
                                 std::filesystem::directory_iterator()),
                   1);
     },
     cancel_point{1, engine::stage::apply, 0.5}},
    {"a cancelled apply leaves an earlier output as it was",
     builtin_patcher,
     {game, out},
     [](flow& f) { test_support::write_file(f.output("jeu patché.cia"), text("ancien")); },
     {},
     false,
     {apply},
     {"stop", "playsound prendca", "playmusic main"},
     [](flow& f) { EXPECT_EQ(test_support::read_file(f.output("jeu patché.cia")), text("ancien")); },
     cancel_point{0, engine::stage::apply, 1}},
    // An abandoned handler can leave "Appliquer" enabled with both dumps
    // emptied (here a rejection whose pop-up cannot be shown): pressing it
    // writes nothing and shows no success.
    {"Appliquer with no dump selected does nothing but catch the button up",
     builtin_patcher,
     {game, out},
     {},
     {},
     true,
     {{handler::exploregame, "other.cia"}, apply},
     {"playsound open", "queuemusic explore1", open_game, "gamepath=other.cia", "playsound objection",
      "queuemusic main", "error hasherror (fails)", "gamepath=", "playsound objection", "queuemusic main",
      "error hasherror (fails)", "applybutton=off"},
     output_empty},
};

}  // namespace

// The parameter is an index into table, not the row itself. A row added to the table becomes a
// test without further change, and one inserted in the middle renumbers those after it.
class flow_scenario : public flow, public ::testing::WithParamInterface<std::size_t> {};

// Runs one row: start, the "before" presses, prepare, then the checked presses with the faults
// switched on. SCOPED_TRACE puts the row's name in each failure, since the test's own name shows
// only the index.
TEST_P(flow_scenario, logs) {
    const scenario& s = table.at(GetParam());
    SCOPED_TRACE(s.name);
    start(s.which());
    for (const step& st : s.before) press(st);
    if (s.prepare) s.prepare(*this);
    // Dropped after prepare, so the expected log begins with the first checked press.
    log.clear();
    sound.broken = s.broken_cues;
    windows.broken = s.broken_popups;
    cancel = s.cancel;
    // Reset together with the cancel point, whose job number is counted from here. The digests run
    // by the "before" presses would otherwise shift it.
    jobs = 0;
    for (const step& st : s.presses) press(st);
    EXPECT_EQ(log, s.expected);
    if (s.check) s.check(*this);
}

INSTANTIATE_TEST_SUITE_P(table, flow_scenario, ::testing::Range<std::size_t>(0, table.size()));

TEST_F(flow, dialogs_filter_in_order_and_all_files_show_every_name) {
    start(file_patcher());
    press(patch);
    press(game);
    start(builtin_patcher());
    press(dlc);
    const std::pair<QString, QString> all_files{"all files", "*"};
    // The dialogs belong to the fixture, not to the controller, so openings add up across both
    // calls of start(): patch and game from file_patcher, then the DLC from builtin_patcher.
    ASSERT_EQ(chooser.filters.size(), 3u);
    EXPECT_EQ(chooser.filters[0], (filter_list{{"Quillmark Patch", "*.qmpatch"}, all_files}));
    EXPECT_EQ(chooser.filters[1], (filter_list{{"3DS rom", "*.cia *.3ds *.cci"}, all_files}));
    EXPECT_EQ(chooser.filters[2], (filter_list{{"cia files", "*.cia"}, all_files}));
    // the base-game row takes cartridge images too, the DLC row CIA files only
    press(game);
    start(file_patcher());
    // Called directly and not through press, so no answer is queued and the dialog counts as
    // cancelled. Only its filter matters here.
    c->exploredlc();
    ASSERT_EQ(chooser.filters.size(), 5u);
    // The label follows the edition, "cia files" or "3DS rom", while the patterns follow the row:
    // three kinds of file for the base game and CIA alone for the DLC.
    EXPECT_EQ(chooser.filters[3], (filter_list{{"cia files", "*.cia *.3ds *.cci"}, all_files}));
    EXPECT_EQ(chooser.filters[4], (filter_list{{"3DS rom", "*.cia"}, all_files}));
    // The form Qt's file dialogs expect: a label with its patterns in brackets, and two semicolons
    // between filters.
    EXPECT_EQ(file_dialogs::filter_string(chooser.filters[3]), "cia files (*.cia *.3ds *.cci);;all files (*)");
    EXPECT_EQ(file_dialogs::filter_string(chooser.filters[0]), "Quillmark Patch (*.qmpatch);;all files (*)");
}

TEST_F(flow, builtin_output_names_are_looked_up_at_construction) {
    catalogue.erase(QStringLiteral("dlcname"));
    // The exception leaves the constructor, so no controller is created. With file_patcher the
    // same missing name shows up only when an output is formed, as the scenario without "gamename"
    // demonstrates.
    EXPECT_THROW(start(builtin_patcher()), failure);
    EXPECT_NO_THROW(start(file_patcher()));  // looks them up when an output is formed
}

// ---------------------------------------------------------------- no work twice

TEST_F(flow, clicks_during_the_work_start_nothing) {
    start(builtin_patcher());
    press(game);
    press(dlc);
    press(out);
    log.clear();
    jobs = 0;
    int presses = 0;
    // This runs in both engine steps of the apply, game and DLC. The counter lets the clicks
    // through in the first one only, so the expected log holds four "raise" entries, one for each
    // call, and not eight.
    during_job = [&] {
        // a triple click on "Appliquer", a "Parcourir" and a drop, all while
        // the game's output is written
        if (presses++ > 0) return;
        c->applypatch();
        c->applypatch();
        c->exploregame();
        c->drop_anywhere({QString::fromStdString(dir.file("game.cia"))});
    };
    press(apply);
    EXPECT_EQ(log, (log_t{"stop", "playsound prendca", "raise", "raise", "raise", "raise", "playmusic applied",
                          "confirm patchconfirm"}));
    // The three folders recorded are those of the selections made before the apply. A fourth would
    // mean that the click on "Parcourir" during the work had opened a dialog.
    EXPECT_EQ(jobs, 2);                                                    // one output each, once
    EXPECT_TRUE(chooser.answers.empty() && chooser.folders.size() == 3u);  // no dialog opened
}

TEST_F(flow, while_an_ending_popup_is_open_the_buttons_take_no_work) {
    for (auto which : {file_patcher, builtin_patcher}) {
        SCOPED_TRACE(which().program.toStdString());
        start(which());
        if (which().has_patch_row) press(patch);
        press(game);
        press(out);
        // Set only after the selections, which would otherwise be refused as well.
        windows.report_shown = true;  // "Patch réussi!" or "Erreur" still waits for its "Ok"
        log.clear();
        jobs = 0;
        // builtin_patcher has no patch row, so it gets three presses and file_patcher four. With
        // the drop below that makes 4 and 5 entries, each of them a "raise" and nothing else.
        for (const step& st : {apply, game, out, step{handler::explorepatch, "patch.qmpatch"}})
            if (st.press != handler::explorepatch || which().has_patch_row) press(st);
        c->drop_on_row(selection::applypath, QString::fromStdString(dir.file("out")));
        EXPECT_EQ(log, log_t(which().has_patch_row ? 5 : 4, "raise"));
        EXPECT_EQ(jobs, 0);
        EXPECT_TRUE(output_empty(*this));
        windows.report_shown = false;  // its "Ok": work is taken again
        // The refused presses left their answers in the queue, since no dialog took them. Leaving
        // them there would feed them to later dialogs.
        chooser.answers.clear();
        log.clear();
        press(apply);
        EXPECT_EQ(log.back(), "confirm patchconfirm");
        // The next edition in the loop expects an empty output folder while its pop-up is open.
        std::filesystem::remove(test_support::fspath(output("jeu patché.cia")));
    }
}

// ---------------------------------------------------------------- partial results

TEST_F(flow, an_output_written_before_a_failure_or_a_cancel_is_said) {
    // With these keys the result is told precisely. Without them the same events fall back on
    // "unknowndlcpatcherror", as the table's scenarios show.
    catalogue[QStringLiteral("gameonlywritten")] = QStringLiteral("gameonlywritten");
    catalogue[QStringLiteral("dlccancelled")] = QStringLiteral("dlccancelled");
    catalogue[QStringLiteral("diskfullerror")] = QStringLiteral("diskfullerror");
    start(builtin_patcher());
    press(game);
    press(dlc);
    press(out);

    // the DLC's piece is missing: its failure, then what was written
    std::filesystem::rename(dir.file("patches/dlcfoot.bin"), dir.file("dlcfoot.bin"));
    log.clear();
    press(apply);
    EXPECT_EQ(log,
              (log_t{"stop", "playsound prendca", "error unknowndlcpatcherror\ngameonlywritten", "playmusic main"}));
    std::filesystem::rename(dir.file("dlcfoot.bin"), dir.file("patches/dlcfoot.bin"));

    // cancelled during the DLC
    log.clear();
    // The selections and the earlier apply have already raised the counter. Job 1 has to mean the
    // DLC of this apply, so counting starts again.
    jobs = 0;
    cancel = cancel_point{1, engine::stage::apply, 0.5};
    press(apply);
    // Taken away so that the last part of the test meets the injected fault and no cancel.
    cancel.reset();
    // the player's own choice: no error, a notice
    EXPECT_EQ(log, (log_t{"stop", "playsound prendca", "notice dlccancelled", "playmusic main"}));
    EXPECT_TRUE(std::filesystem::exists(test_support::fspath(output("jeu patché.cia"))));
    EXPECT_FALSE(std::filesystem::exists(test_support::fspath(output("dlc patché.cia"))));

    // a failure of the game itself writes nothing, and says only that
    std::filesystem::remove_all(dir.path() / "out");
    // Empties the folder of what the two earlier applies wrote, so this case starts without a
    // finished output.
    std::filesystem::create_directory(dir.path() / "out");
    log.clear();
    // Stays set, so any engine step fails. One error is logged all the same, because a failed game
    // output ends the apply before the DLC.
    inject = engine::fault::disk_full;
    press(apply);
    EXPECT_EQ(log, (log_t{"stop", "playsound prendca", "error diskfullerror", "playmusic main"}));
}

// Collects the step texts from three applies in one list, with "|" after each. The count such as
// "(1/2)" appears when two outputs are to be made and is left out for one. Each apply ends with
// two empty texts, which clear the step.
TEST_F(flow, the_progress_window_says_which_output_is_produced) {
    std::vector<QString> steps;
    using edition_of = const edition& (*)();
    const std::vector<std::pair<edition_of, std::vector<step>>> roads = {
        {builtin_patcher, {game, dlc, out}}, {builtin_patcher, {dlc, out}}, {file_patcher, {patch, game, out}}};
    for (const auto& [which, presses] : roads) {
        start(which());
        // Connected after start(), because the signal belongs to the new controller. The previous
        // controller's connection goes away with it.
        QObject::connect(c.get(), &controller::apply_step, [&](const QString& s) { steps.push_back(s); });
        for (const step& st : presses) press(st);
        press(apply);
        steps.push_back(QStringLiteral("|"));
    }
    const std::vector<QString> expected = {"Jeu de base (1/2)", "DLC (2/2)", "", "", "|", "DLC", "", "", "|",
                                           "Jeu de base",       "",          "", "|"};
    EXPECT_EQ(steps, expected);
}

// ---------------------------------------------------------------- stale temporary files

TEST_F(flow, an_apply_removes_the_temporary_files_of_ended_programs_only) {
    // The number that stands in the temporary names of this very process. A file that carries it
    // may belong to an output being written, so it must stay.
    const std::string self = std::to_string(QCoreApplication::applicationPid());
    // The names recognised here are a dot, the output's name, ".patching-", a process number, and
    // a suffix of six characters. The kept names each break one of these points: letters for the
    // number, a suffix of four characters, or no leading dot. The large numbers are taken to
    // belong to no running process.
    const struct {
        const char* name;
        bool stays;
    } files[] = {
        {".jeu patché.cia.patching-999999999.Ab12Cd", false},  // its program has ended
        {".new.patching-999999998.x9Y8z7", false},
        {".new.patching-pid.Ab12Cd", true},  // not our name pattern
        {".new.patching-999999999.Ab12", true},
        {"new.patching-999999999.Ab12Cd", true},
        {"mes notes.txt", true},
    };
    std::vector<std::pair<std::string, bool>> all;
    for (const auto& f : files) all.emplace_back(f.name, f.stays);
    all.emplace_back(".new.patching-" + self + ".Qw3rTy", true);  // this very program's
    // another program that runs
    all.emplace_back(".new.patching-" + std::to_string(test_support::another_running_process()) + ".Ab12Cd", true);
    for (const auto& [name, stays] : all) test_support::write_file(output(name), text("restes"));
    start(builtin_patcher());
    press(game);
    press(out);
    press(apply);
    // Checked after a successful apply: leftovers are removed along the way, and the files that
    // stay do not hinder the output.
    for (const auto& [name, stays] : all)
        EXPECT_EQ(std::filesystem::exists(test_support::fspath(output(name))), stays) << name;
    EXPECT_EQ(log.back(), "confirm patchconfirm");
}

// ---------------------------------------------------------------- the patch file at selection

TEST_F(flow, a_patch_file_is_checked_at_selection_as_far_as_it_can_be) {
    const bytes whole = test_support::read_file(dir.file("patch.qmpatch"));
    engine::aes_key other = engine::build_key();
    // Flips a single bit of the first byte, which is enough for the file to have been made with
    // another key while everything else about it is well formed.
    other.key[0] ^= 0x80;
    // The first 200 bytes of a good patch file, which makes it one cut short in copying or
    // downloading.
    test_support::write_file(dir.file("cut.qmpatch"), bytes(whole.begin(), whole.begin() + 200));
    test_support::write_file(dir.file("other.qmpatch"), test_support::patch_file(game_pieces, dlc_pieces, other));
    // The log of a refused patch file. Its field is filled, then emptied before the objection, the
    // order of a file that cannot be read.
    auto refused = [](const char* file, const char* key) {
        return log_t{"playsound open", "queuemusic explore0", open_patch,        std::string("patchpath=") + file,
                     "patchpath=",     "playsound objection", "queuemusic main", std::string("error ") + key};
    };
    // A truncated file says "patcherror" in both rounds. A file with another key says
    // "patchkeyerror" if the catalogue has it and falls back on "patcherror" if not, which keeps
    // older catalogues usable.
    for (const bool new_key : {true, false}) {
        SCOPED_TRACE(new_key ? "with patchkeyerror" : "without patchkeyerror");
        if (new_key)
            catalogue[QStringLiteral("patchkeyerror")] = QStringLiteral("patchkeyerror");
        else
            catalogue.erase(QStringLiteral("patchkeyerror"));
        start(file_patcher());
        log.clear();
        press({handler::explorepatch, "cut.qmpatch"});
        EXPECT_EQ(log, refused("cut.qmpatch", "patcherror"));
        log.clear();
        press({handler::explorepatch, "other.qmpatch"});
        EXPECT_EQ(log, refused("other.qmpatch", new_key ? "patchkeyerror" : "patcherror"));
    }
}

// ---------------------------------------------------------------- remembered folders

TEST_F(flow, dialogs_open_where_the_last_choice_was_made) {
    std::filesystem::create_directories(dir.path() / "jeux" / "dlc");
    std::filesystem::copy_file(dir.file("game.cia"), dir.file("jeux/game.cia"));
    std::filesystem::copy_file(dir.file("dlc.cia"), dir.file("jeux/dlc/dlc.cia"));
    start(builtin_patcher());
    press({handler::exploregame, "jeux/game.cia"});
    press({handler::exploredlc, ""});           // cancelled: remembers nothing
    press({handler::exploredlc, "notes.txt"});  // refused, but chosen there
    press({handler::exploredlc, "jeux/dlc/dlc.cia"});
    press(out);
    // A drop opens no dialog but still counts as the latest choice: the dialog after it opens in
    // "jeux" and not where the output folder was chosen.
    c->drop_on_row(selection::gamepath, QString::fromStdString(dir.file("jeux/game.cia")));
    press({handler::exploreoutput, ""});
    const QString d = QDir::fromNativeSeparators(QString::fromStdString(dir.path().string()));
    // One remembered folder serves all rows. In order: home at first, "jeux" after the game,
    // "jeux" again because a cancel changes nothing, the fixture folder after the refused
    // notes.txt, "jeux/dlc" after the DLC, and "jeux" after the drop.
    const std::vector<QString> expected = {QDir::homePath(), d + "/jeux", d + "/jeux", d, d + "/jeux/dlc", d + "/jeux"};
    EXPECT_EQ(chooser.folders, expected);
    // a remembered folder that is gone: home again
    std::filesystem::remove_all(dir.path() / "jeux");
    press({handler::exploregame, ""});
    EXPECT_EQ(chooser.folders.back(), QDir::homePath());
}

// ---------------------------------------------------------------- what a refusal says

namespace {

const char* const dump_keys[] = {"encryptederror", "seederror",        "baddumperror",  "updateerror",
                                 "dlcinbaseerror", "damageddumperror", "baseindlcerror"};
const char* const output_keys[] = {"diskfullerror", "readonlyerror", "toolargeerror", "brokenpatcherror"};

// The three identifiers share their low half, 000F7C40, and differ in the high half, which tells a
// base game, an update and a DLC of one title apart.
constexpr std::uint64_t game_id = 0x00040000000F7C40ull;
constexpr std::uint64_t update_id = 0x0004000E000F7C40ull;
constexpr std::uint64_t dlc_id = 0x0004008C000F7C40ull;

// A dump with a TMD and decrypted, well-formed contents, before whatever
// change makes it one of the refused kinds.
test_support::cia well_formed(std::uint64_t title_id, std::uint32_t seed) {
    test_support::cia c;
    c.with_tmd = true;
    c.contents = {test_support::game_content(test_support::noise(2000, seed), title_id)};
    return c;
}

struct refused_case {
    const char* file;
    selection row;
    const char* key;      // with the specific keys in the catalogue
    const char* verdict;  // what engine-bench inspect says, for the reader
};

// The row counts as much as the file: update.cia says "updateerror" for the base game and
// "baseindlcerror" for the DLC, although its verdict is "update" both times. A dump of the right
// kind with nothing else wrong ends in "hasherror".
const refused_case refusals[] = {
    {"encrypted-cia.cia", selection::gamepath, "encryptederror", "encrypted-cia"},
    {"encrypted.cia", selection::gamepath, "encryptederror", "encrypted"},
    {"seed.cia", selection::gamepath, "seederror", "seed"},
    {"bad-decryption.cia", selection::gamepath, "baddumperror", "bad-decryption"},
    {"notes.txt", selection::gamepath, "baddumperror", "not-a-dump"},
    {"cut.cia", selection::gamepath, "baddumperror", "not-a-dump"},
    {"update.cia", selection::gamepath, "updateerror", "update"},
    {"dlc-kind.cia", selection::gamepath, "dlcinbaseerror", "dlc"},
    {"other-version.cia", selection::gamepath, "hasherror", "other-version"},
    {"damaged.cia", selection::gamepath, "damageddumperror", "damaged"},
    {"update.cia", selection::dlcpath, "baseindlcerror", "update"},
    {"game-kind.cia", selection::dlcpath, "baseindlcerror", "game"},
    {"game.3ds", selection::dlcpath, "baseindlcerror", "game"},
    {"seed-dlc.cia", selection::dlcpath, "seederror", "seed"},
    {"other-dlc.cia", selection::dlcpath, "hasherror", "other-version"},
};

class refusals_flow : public flow {
public:
    // Adds the dumps to refuse on top of the usual files. The base SetUp has to come first, since
    // it creates the folder and game_romfs is reused for the cartridge image.
    void SetUp() override {
        flow::SetUp();
        auto put = [&](const char* name, const test_support::cia& c) {
            test_support::write_file(dir.file(name), c.build());
        };
        // Two levels of encryption are told apart. Here the CIA's own content type marks the
        // content as encrypted; in the next dump the container is plain and the flag inside the
        // content is what differs.
        test_support::cia encrypted_cia = well_formed(game_id, 20);
        encrypted_cia.content_types = {0x0001};
        put("encrypted-cia.cia", encrypted_cia);
        test_support::cia encrypted = well_formed(game_id, 21);
        encrypted.contents[0].flags7 = 0;
        put("encrypted.cia", encrypted);
        test_support::cia seed = well_formed(game_id, 22);
        // The values 0x24 here and 0x20 in the DLC below both lead to the verdict "seed". The 0x04
        // present in one of them does not change it.
        seed.contents[0].flags7 = 0x24;
        put("seed.cia", seed);
        test_support::cia seed_dlc = well_formed(dlc_id, 23);
        seed_dlc.contents[0].flags7 = 0x20;
        put("seed-dlc.cia", seed_dlc);
        test_support::cia bad = well_formed(game_id, 24);
        // A RomFS begins with the letters IVFC. Changing the first one, with the flags still
        // declaring the content decrypted, makes a dump whose decryption went wrong.
        bad.contents[0].romfs[0] = 'V';
        put("bad-decryption.cia", bad);
        put("update.cia", well_formed(update_id, 25));
        put("dlc-kind.cia", well_formed(dlc_id, 26));
        put("game-kind.cia", well_formed(game_id, 27));
        test_support::cia other = well_formed(game_id, 28);
        // The title is changed after well_formed built the content. The dump stays intact and is a
        // base game, just not the expected one.
        other.contents[0].title_id = 0x00040000000F7D00ull;
        put("other-version.cia", other);
        // the same with a RomFS byte changed and no hash made again (an already patched copy)
        bytes damaged = other.build();
        // XOR with 1 is certain to change the byte, here 0x200 + 0x1000 + 40 = 4648 bytes after
        // the start of the first content. The hashes were computed by build() before that and no
        // longer agree, so the verdict becomes "damaged" instead of "other-version".
        damaged[static_cast<std::size_t>(other.first_content()) + 0x200 + 0x1000 + 40] ^= 1;
        test_support::write_file(dir.file("damaged.cia"), damaged);
        put("other-dlc.cia", well_formed(dlc_id, 30));
        const bytes whole = well_formed(game_id, 29).build();
        // Lacks its last 2500 bytes. The check can still compute a digest of it, so its refusal
        // follows the order of a readable dump, even though the inspection calls it "not-a-dump".
        test_support::write_file(dir.file("cut.cia"), bytes(whole.begin(), whole.end() - 2500));
        // the accepted game's RomFS as a cartridge image
        test_support::ncsd image;
        // Same RomFS as game.cia, hence the same digest: the base-game row accepts it. In the DLC
        // row the engine cannot read it as a dump, which is why it also stands in the table of
        // refusals.
        image.partitions = {test_support::content(game_romfs)};
        image.partitions[0].title_id = game_id;
        image.partitions[0].flags7 = 0x04;
        test_support::write_file(dir.file("game.3ds"), image.build());
    }

    // Puts in the catalogue the keys of each refused dump and failed output
    // (dump_keys, output_keys), which otherwise fall back on "hasherror" and
    // the target's "unknown...patcherror".
    void with_specific_keys() {
        for (const char* key : dump_keys) catalogue[QString::fromUtf8(key)] = QString::fromUtf8(key);
        for (const char* key : output_keys) catalogue[QString::fromUtf8(key)] = QString::fromUtf8(key);
    }

    // The log of one "Parcourir" of a row answered with file.
    log_t browse(selection row, const char* file) {
        log.clear();
        press({row == selection::gamepath ? handler::exploregame : handler::exploredlc, file});
        return log;
    }
};

// What the player is shown for a refused dump, and the rest as for any refusal.
log_t refused_log(selection row, const std::string& file, const std::string& key, bool readable) {
    const bool game = row == selection::gamepath;
    const std::string field = game ? "gamepath=" : "dlcpath=";
    log_t l = {"playsound open", game ? "queuemusic explore1" : "queuemusic explore2", game ? open_game : open_dlc,
               field + file};
    // The one difference between the two refusals is when the field is emptied. For seed.cia
    // "gamepath=" comes last, after the error; for notes.txt it follows directly on
    // "gamepath=notes.txt".
    if (readable)
        l.insert(l.end(), {"playsound objection", "queuemusic main", "error " + key, field});
    else
        l.insert(l.end(), {field, "playsound objection", "queuemusic main", "error " + key});
    return l;
}

// The digest fails (no dump the engine can read) for these: the refusal
// comes from the failure's path.
bool unreadable(const refused_case& r) {
    // The names are compared as strings, because comparing two const char pointers would compare
    // addresses. game.3ds counts as unreadable in the DLC row alone.
    return std::string(r.file) == "notes.txt" || (std::string(r.file) == "game.3ds" && r.row == selection::dlcpath);
}

}  // namespace

// Checks each refusal from two sides: the log the player's choice leads to, and the verdict the
// engine gives when asked directly about the same file and target. A mismatch shows whether the
// choice of text or the inspection has changed.
TEST_F(refusals_flow, each_verdict_shows_its_text_in_both_editions) {
    with_specific_keys();
    for (auto which : {file_patcher, builtin_patcher}) {
        start(which());
        for (const refused_case& r : refusals) {
            SCOPED_TRACE(which().program.toStdString() + " " + r.file + " " + r.verdict);
            EXPECT_EQ(browse(r.row, r.file), refused_log(r.row, r.file, r.key, !unreadable(r)));
            EXPECT_TRUE(c->path(r.row).isEmpty());
            EXPECT_STREQ(engine::verdict_word(engine::inspect_dump(dir.file(r.file), r.row == selection::gamepath
                                                                                         ? engine::target::game
                                                                                         : engine::target::dlc)
                                                  .verdict),
                         r.verdict);
        }
    }
}

TEST_F(refusals_flow, a_catalogue_without_the_specific_keys_says_hasherror) {
    for (auto which : {file_patcher, builtin_patcher}) {
        start(which());
        for (const refused_case& r : refusals) {
            SCOPED_TRACE(which().program.toStdString() + " " + r.file);
            EXPECT_EQ(browse(r.row, r.file), refused_log(r.row, r.file, "hasherror", !unreadable(r)));
        }
    }
    // one key present, the others missing: each falls back on its own
    catalogue[QStringLiteral("seederror")] = QStringLiteral("seederror");
    start(builtin_patcher());
    EXPECT_EQ(browse(selection::gamepath, "seed.cia"), refused_log(selection::gamepath, "seed.cia", "seederror", true));
    EXPECT_EQ(browse(selection::gamepath, "update.cia"),
              refused_log(selection::gamepath, "update.cia", "hasherror", true));
}

// A matching digest is accepted whatever the headers say (the fixtures' game
// and DLC have no NoCrypto flag and a filler TMD), and nothing is inspected.
TEST_F(refusals_flow, a_matching_dump_is_accepted_whatever_its_flags) {
    with_specific_keys();
    start(builtin_patcher());
    // The inspection would turn this dump down, yet the row accepts it just below. The digest
    // decides first, and the headers matter only for explaining a mismatch.
    EXPECT_EQ(engine::inspect_dump(dir.file("game.cia"), engine::target::game).verdict, engine::verdict::not_a_dump);
    EXPECT_EQ(browse(selection::gamepath, "game.cia"),
              (log_t{"playsound open", "queuemusic explore1", open_game, "gamepath=game.cia", "playsound close",
                     "queuemusic main"}));
    EXPECT_EQ(jobs, 1);  // the digest, no inspection
    EXPECT_EQ(browse(selection::dlcpath, "dlc.cia"), (log_t{"playsound open", "queuemusic explore2", open_dlc,
                                                            "dlcpath=dlc.cia", "playsound close", "queuemusic main"}));
}

// A decrypted cartridge image of the game is taken in the base-game row of
// both editions and patched into the same CIA as the CIA dump.
TEST_F(refusals_flow, a_cartridge_image_of_the_game_is_patched_like_its_cia) {
    with_specific_keys();
    for (auto which : {file_patcher, builtin_patcher}) {
        SCOPED_TRACE(which().program.toStdString());
        start(which());
        if (which().has_patch_row) press(patch);
        // The output folder is chosen before the game, so the game is the last thing missing and
        // "applybutton=on" ends its log.
        press(out);
        EXPECT_EQ(browse(selection::gamepath, "game.3ds"),
                  (log_t{"playsound open", "queuemusic explore1", open_game, "gamepath=game.3ds", "playsound close",
                         "queuemusic main", "applybutton=on"}));
        log.clear();
        press(apply);
        EXPECT_EQ(log, (log_t{"stop", "playsound prendca", "playmusic applied", "confirm patchconfirm"}));
        // The pieces apply to the RomFS and bring their own head and foot. Nothing of the
        // cartridge image's wrapping reaches the output, which equals the one made from the CIA.
        EXPECT_EQ(test_support::read_file(output("jeu patché.cia")), expected(game_pieces, new_game));
        // Removed so that the file compared in the next round is the one written by that edition.
        std::filesystem::remove(test_support::fspath(output("jeu patché.cia")));
    }
}

// Files dropped anywhere on the window go to the rows their kind fits: a DLC
// by its headers to the DLC row (builtin-patcher; file-patcher's DLC row
// takes nothing, so there the base-game row refuses it), a folder to the
// output row; they are taken in the order of the drop, and after a refusal
// nothing more of that drop is.
TEST_F(refusals_flow, dropped_files_go_to_the_rows_their_kind_fits) {
    with_specific_keys();
    auto paths = [&](std::initializer_list<const char*> names) {
        QStringList list;
        for (const char* n : names) list << QString::fromStdString(dir.file(n));
        return list;
    };
    start(builtin_patcher());
    log.clear();
    // Four paths in a deliberate order. The folder and the game are accepted and switch the button
    // on, then the DLC is refused for its digest, which ends the drop. No opening cue or dialog
    // title is logged, since a drop goes straight to the field.
    c->drop_anywhere(paths({"out", "game.cia", "dlc-kind.cia", "game.3ds"}));
    EXPECT_EQ(log, (log_t{"applypath=out", "playsound close", "queuemusic main", "gamepath=game.cia", "playsound close",
                          "queuemusic main", "applybutton=on", "dlcpath=dlc-kind.cia", "playsound objection",
                          "queuemusic main", "error hasherror", "dlcpath="}))
        << "the cartridge image after the refused DLC is not taken";

    // a good dump, a patch file cut short, a folder: the dump, the refusal, nothing more
    start(file_patcher());
    log.clear();
    c->drop_anywhere(paths({"game.cia", "bad.qmpatch", "out"}));
    EXPECT_EQ(log, (log_t{"gamepath=game.cia", "playsound close", "queuemusic main", "patchpath=bad.qmpatch",
                          "patchpath=", "playsound objection", "queuemusic main", "error patcherror"}));
    // The folder came after the refused patch file, so the output row was never reached.
    EXPECT_TRUE(c->applypath().isEmpty());

    start(file_patcher());
    log.clear();
    // The DLC's headers are recognised, but this edition sends it to the base-game row, whose
    // refusal then names the real mistake: "dlcinbaseerror".
    c->drop_anywhere(paths({"patch.qmpatch", "dlc-kind.cia"}));
    EXPECT_EQ(log, (log_t{"patchpath=patch.qmpatch", "playsound close", "queuemusic main", "gamepath=dlc-kind.cia",
                          "playsound objection", "queuemusic main", "error dlcinbaseerror", "gamepath="}));
    EXPECT_TRUE(chooser.folders.empty());  // no dialog
}

// Goes through each fault, edition, target and state of the catalogue. A fault with a key of its
// own shows that key when the catalogue has it. The general fault, with the empty key, falls back
// on the target's "unknown" text each time.
TEST_F(refusals_flow, output_failures_say_what_went_wrong) {
    const struct {
        engine::fault fault;
        const char* key;
    } faults[] = {
        {engine::fault::disk_full, "diskfullerror"},
        {engine::fault::read_only, "readonlyerror"},
        {engine::fault::too_large, "toolargeerror"},
        {engine::fault::broken_patch, "brokenpatcherror"},
        {engine::fault::other, ""},
    };
    // The round with the specific keys comes first and the second erases them again, since the
    // catalogue is kept from one start() to the next.
    for (const bool specific_keys : {true, false}) {
        if (specific_keys)
            with_specific_keys();
        else
            for (const char* key : output_keys) catalogue.erase(QString::fromUtf8(key));
        for (auto which : {file_patcher, builtin_patcher}) {
            for (const auto& f : faults) {
                for (const bool game : {true, false}) {
                    if (!game && which().has_patch_row) continue;  // file-patcher's DLC row is disabled
                    SCOPED_TRACE(which().program.toStdString() + " " + (game ? "game " : "dlc ") + f.key +
                                 (specific_keys ? "" : " (catalogue without the specific keys)"));
                    inject.reset();
                    start(which());
                    if (which().has_patch_row) press(patch);
                    // The loop variable game hides the press of that name, hence the qualified
                    // name.
                    press(game ? ::game : dlc);
                    press(out);
                    log.clear();
                    // Set after the selections, whose digests are engine steps too and would fail
                    // with the same fault.
                    inject = f.fault;
                    press(apply);
                    inject.reset();
                    const std::string fallback = game ? "unknowngamepatcherror" : "unknowndlcpatcherror";
                    const std::string key = specific_keys && *f.key ? f.key : fallback;
                    EXPECT_EQ(log, (log_t{"stop", "playsound prendca", "error " + key, "playmusic main"}));
                    EXPECT_TRUE(output_empty(*this));
                }
            }
        }
    }
}

// The real thing, where a write can be made to fail: a file larger than the
// process may write fails with EFBIG, said as a file too large.
TEST_F(refusals_flow, a_write_that_the_system_refuses_as_file_too_large) {
    if (!test_support::file_size_limit::available()) GTEST_SKIP() << "no per-process file size limit here";
    with_specific_keys();
    start(builtin_patcher());
    press(game);
    press(out);
    log.clear();
    {
        // The game's output takes 1224 bytes, more than the 1000 allowed, so the system itself
        // refuses the write. The limit covers the whole process, and the block ends it before the
        // results are examined.
        const test_support::file_size_limit cap(1000);
        press(apply);
    }
    EXPECT_EQ(log, (log_t{"stop", "playsound prendca", "error toolargeerror", "playmusic main"}));
    EXPECT_TRUE(output_empty(*this));
}

// ---------------------------------------------------------------- an output never replaces a chosen file

// An output that would replace a file the player chose (a dump, the patch
// file), whatever path leads to it, is refused before any work: nothing is
// written, the chosen files and the folder stay as they were.
TEST_F(flow, an_output_that_would_replace_a_chosen_file_is_refused) {
    namespace fs = std::filesystem;
    catalogue[QStringLiteral("samefileerror")] = QStringLiteral("samefileerror");
    // Gives "out/sub/.." something to pass through: another spelling of the same folder, which a
    // comparison of path texts would take for a different one.
    fs::create_directory(dir.path() / "out" / "sub");
    // Each chosen file stands under the name of an output. In the third row the DLC bears the
    // game's output name, so comparing an output only with its own target's dump would miss it.
    const struct {
        const char* what;
        const edition& (*which)();
        std::vector<step> others;  // chosen first
        handler row;
        const char* source;  // the chosen file's content
        const char* name;    // the output name it stands under
    } rows[] = {
        {"base game", builtin_patcher, {dlc}, handler::exploregame, "game.cia", "jeu patché.cia"},
        {"DLC", builtin_patcher, {game}, handler::exploredlc, "dlc.cia", "dlc patché.cia"},
        {"DLC under the game's output name", builtin_patcher, {game}, handler::exploredlc, "dlc.cia", "jeu patché.cia"},
        {"patch file", file_patcher, {game}, handler::explorepatch, "patch.qmpatch", "jeu patché.cia"},
    };
    enum class kind { same_path, through_parent, hard_link, symbolic_link };
    for (const auto& r : rows) {
        for (const kind k : {kind::same_path, kind::through_parent, kind::hard_link, kind::symbolic_link}) {
            SCOPED_TRACE(std::string(r.what) + " " + std::to_string(static_cast<int>(k)));
            const std::string placed = std::string("out/") + r.name;
            std::string chosen = placed;
            const fs::path source = test_support::fspath(dir.file(r.source));
            const fs::path at = test_support::fspath(dir.file(placed));
            // In the first two kinds the file is copied to the output's place and chosen there. In
            // the link kinds the original is chosen and the output's name is a link to it, so the
            // paths differ while the file is the same.
            if (k == kind::same_path || k == kind::through_parent) {
                fs::copy_file(source, at);
            } else {
                chosen = r.source;
                // With an error code the link functions report failure instead of throwing, so a
                // system without such links skips the case and not the whole test.
                std::error_code made;
                if (k == kind::hard_link)
                    fs::create_hard_link(source, at, made);
                else
                    fs::create_symlink(source, at, made);
                if (made) continue;  // a system that makes no such link here (Wine's symbolic links)
            }
            const bytes before = test_support::read_file(dir.file(chosen));
            start(r.which());
            for (const step& st : r.others) press(st);
            press({r.row, chosen.c_str()});
            press({handler::exploreoutput, k == kind::through_parent ? "out/sub/.." : "out"});
            // The selections are accepted and the button is on: the refusal checked below comes
            // from "Appliquer" itself, not from choosing the file or the folder.
            ASSERT_TRUE(c->applybutton());
            log.clear();
            jobs = 0;
            press(apply);
            EXPECT_EQ(log, (log_t{"stop", "playsound prendca", "error samefileerror", "playmusic main"}));
            EXPECT_EQ(jobs, 0) << "no work started";
            EXPECT_EQ(test_support::read_file(dir.file(chosen)), before);
            std::vector<std::string> left;
            for (const auto& e : fs::directory_iterator(dir.path() / "out"))
                left.push_back(test_support::utf8(e.path().filename()));
            // A directory is listed in no particular order, so both lists are sorted before they
            // are compared.
            std::sort(left.begin(), left.end());
            std::vector<std::string> expected_left = {"sub", r.name};
            std::sort(expected_left.begin(), expected_left.end());
            EXPECT_EQ(left, expected_left) << "nothing written";
            // Removes the copy or the link and leaves the source in place, even through a symbolic
            // link, so the next round can use the name again.
            fs::remove(at);
        }
    }
}

// A dump moved away after it was chosen, or changed since (its output then
// fails the console's hashes), is said to be so: not blamed on the folder or
// the patch.
TEST_F(flow, a_dump_gone_or_changed_since_it_was_chosen_is_said_so) {
    for (const char* key : {"dumpgoneerror", "dumpchangederror", "brokenpatcherror"})
        catalogue[QString::fromUtf8(key)] = QString::fromUtf8(key);
    const bytes original = test_support::read_file(dir.file("game.cia"));
    for (auto which : {file_patcher, builtin_patcher}) {
        SCOPED_TRACE(which().program.toStdString());
        start(which());
        if (which().has_patch_row) press(patch);
        press(game);
        press(out);
        auto applied = [&] {
            log.clear();
            press(apply);
            return log;
        };
        auto failed = [](const std::string& key) {
            return log_t{"stop", "playsound prendca", "error " + key, "playmusic main"};
        };
        // The dump disappears after it was accepted, and the text must speak of the dump. It is
        // put back for the next case.
        std::filesystem::rename(dir.file("game.cia"), dir.file("ailleurs.cia"));
        EXPECT_EQ(applied(), failed("dumpgoneerror"));
        std::filesystem::rename(dir.file("ailleurs.cia"), dir.file("game.cia"));

        // replaced by another dump, whose output fails its own hashes
        test_support::write_file(dir.file("game.cia"), test_support::read_file(dir.file("other.cia")));
        inject = engine::fault::broken_patch;
        // Only the apply step is to fail. Any engine step after it, such as a fresh look at the
        // dump, runs for real and can find that the content has changed.
        inject_once = true;
        EXPECT_EQ(applied(), failed("dumpchangederror"));
        // the same failure with the dump as it was chosen: the patch is at fault
        test_support::write_file(dir.file("game.cia"), original);
        // Has to be set again, because inject_once emptied it at the previous failure. The fault
        // is the same and only the dump differs, which shows that the text depends on the dump's
        // present content.
        inject = engine::fault::broken_patch;
        EXPECT_EQ(applied(), failed("brokenpatcherror"));
        inject_once = false;
        EXPECT_TRUE(output_empty(*this));
    }
}

// Closing the main window while a patch is written asks first: going on
// finishes the patch; stopping cancels it (nothing written) and the window
// may close once the apply has ended. A close during a check asks nothing.
TEST_F(flow, closing_during_an_apply_asks_whether_to_stop) {
    start(builtin_patcher());
    press(game);
    press(out);
    EXPECT_TRUE(c->close_requested()) << "nothing runs";
    std::optional<bool> may_close;
    during_job = [&] {
        // Asks to close once per apply, as long as no answer has been stored. Resetting may_close
        // arms it for the next press.
        if (!may_close) may_close = c->close_requested();
    };

    windows.stop_answer = false;
    log.clear();
    press(apply);
    EXPECT_EQ(may_close, false);
    EXPECT_EQ(log, (log_t{"stop", "playsound prendca", "askstop no", "playmusic applied", "confirm patchconfirm"}));
    EXPECT_TRUE(std::filesystem::exists(test_support::fspath(output("jeu patché.cia"))));
    std::filesystem::remove(test_support::fspath(output("jeu patché.cia")));

    windows.stop_answer = true;
    may_close.reset();
    log.clear();
    press(apply);
    // Even after "yes" the request is turned down at first. The window learns that it may close
    // from quit_ready, logged last, once the handler has ended.
    EXPECT_EQ(may_close, false) << "not before the cancel is done";
    EXPECT_EQ(log, (log_t{"stop", "playsound prendca", "askstop yes", "playmusic main", "quitready"}));
    EXPECT_TRUE(output_empty(*this));
    EXPECT_TRUE(c->close_requested());

    may_close.reset();
    log.clear();
    // A check can be cancelled at no cost, so it is stopped without a question: no "askstop"
    // appears, the field is emptied without an error, and "quitready" follows.
    press(dlc);
    EXPECT_EQ(may_close, false);
    EXPECT_EQ(log, (log_t{"playsound open", "queuemusic explore2", open_dlc, "dlcpath=dlc.cia",
                          "dlcpath=", "playmusic main", "quitready"}));
}

// A well-formed dump of the right kind that is not the one expected says how
// it differs: another region (both named by their product codes), another
// title, another revision; and a check is one job (one progress window),
// the inspection included.
TEST_F(refusals_flow, a_dump_of_another_region_or_revision_says_which) {
    // The first placeholder takes what was found and the second what was expected. The region text
    // is filled with region names, the revision text with version numbers.
    catalogue[QStringLiteral("otherregionerror")] = QStringLiteral("région %1 au lieu de %2");
    catalogue[QStringLiteral("othertitleerror")] = QStringLiteral("othertitleerror");
    catalogue[QStringLiteral("otherrevisionerror")] = QStringLiteral("%1 au lieu de %2");
    // Set before start(), which hands it to the edition. This is the identity the dumps below are
    // compared with: title, version and product code.
    ed_game_dump = {game_id, 0x0400, "CTR-P-ABCP"};
    auto dump = [&](const char* name, std::uint64_t title, std::uint16_t version, const char* code,
                    std::uint32_t seed) {
        test_support::cia c = well_formed(title, seed);
        c.title_version = version;
        c.contents[0].product_code = code;
        test_support::write_file(dir.file(name), c.build());
    };
    // Another title whose product code differs from the expected one in its last letter alone, E
    // for P. That makes it the same game from another region. With a different code, or none at
    // all, it can only be called another title.
    dump("usa.cia", 0x00040000000F7D00ull, 0x0400, "CTR-P-ABCE", 40);
    dump("autre-jeu.cia", 0x000400000012AB00ull, 0x0400, "CTR-P-XYZP", 41);
    dump("sans-code.cia", 0x00040000000F7D00ull, 0x0400, "", 42);
    // A title version keeps its major number from bit 10 up and its minor number in the six bits
    // below, from bit 4. So 0x0400 reads as v1.0 and 0x0410, which is 1024 + 16, as v1.1.
    dump("v1.1.cia", game_id, 0x0410, "CTR-P-ABCP", 43);
    // Agrees with the expected dump in title, version and code and differs in content only. There
    // is no difference to name, so "hasherror" remains.
    dump("pareil.cia", game_id, 0x0400, "CTR-P-ABCP", 44);
    const struct {
        const char* file;
        const char* text;
    } cases[] = {
        {"usa.cia", "région américaine au lieu de européenne"},
        {"autre-jeu.cia", "othertitleerror"},
        {"sans-code.cia", "othertitleerror"},
        {"v1.1.cia", "v1.1 au lieu de v1.0"},
        {"pareil.cia", "hasherror"},
    };
    for (auto which : {file_patcher, builtin_patcher}) {
        start(which());
        for (const auto& k : cases) {
            SCOPED_TRACE(which().program.toStdString() + " " + k.file);
            jobs = 0;
            EXPECT_EQ(browse(selection::gamepath, k.file), refused_log(selection::gamepath, k.file, k.text, true));
            EXPECT_EQ(jobs, 1);
        }
    }
    // without the new keys: "hasherror"
    for (const char* key : {"otherregionerror", "othertitleerror", "otherrevisionerror"})
        catalogue.erase(QString::fromUtf8(key));
    start(builtin_patcher());
    EXPECT_EQ(browse(selection::gamepath, "v1.1.cia"), refused_log(selection::gamepath, "v1.1.cia", "hasherror", true));
}

// ---------------------------------------------------------------- ways to play

// A memory card's root holds "Nintendo 3DS" or "luma"; an emulator's user
// folder holds "load" and "sdmc", or the folder is its "load/mods".
TEST_F(flow, an_output_folder_is_told_apart_by_what_it_holds) {
    namespace fs = std::filesystem;
    // An empty root means that no root is expected, as for an ordinary folder. The last two rows
    // are near misses: "load" without "sdmc" is no emulator, and "Nintendo" is not taken for
    // "Nintendo 3DS".
    const struct {
        const char* folder;
        std::vector<const char*> holds;
        play_place place;
        const char* root;  // relative to the folder
    } cases[] = {
        {"carte", {"Nintendo 3DS"}, play_place::card_root, "."},
        {"carte-luma", {"luma", "DCIM"}, play_place::card_root, "."},
        {"azahar", {"load", "sdmc", "nand"}, play_place::emulator, "."},
        {"azahar2/load/mods", {}, play_place::emulator, "../.."},
        {"seulement-load", {"load"}, play_place::folder, ""},
        {"jeux", {"Nintendo"}, play_place::folder, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.folder);
        const fs::path at = dir.path() / k.folder;
        fs::create_directories(at);
        for (const char* sub : k.holds) fs::create_directory(at / sub);
        const output_place found = place_of(QString::fromStdString(at.string()));
        EXPECT_EQ(found.place, k.place);
        if (*k.root)
            EXPECT_EQ(QDir(found.root).canonicalPath(),
                      QDir(QString::fromStdString((at / k.root).string())).canonicalPath());
        else
            EXPECT_TRUE(found.root.isEmpty());
    }
    // a file named like the folder is no folder
    fs::create_directories(dir.path() / "faux");
    test_support::write_file(dir.file("faux/Nintendo 3DS"), text("x"));
    EXPECT_EQ(place_of(QString::fromStdString(dir.file("faux"))).place, play_place::folder);
}

// "Appliquer" into a card's root asks first which way to play, in the
// catalogue's words where it has them: a cancel does nothing at all, the CIA
// is written as anywhere else; an ordinary folder asks nothing.
TEST_F(flow, an_apply_into_a_card_asks_the_way_to_play_first) {
    std::filesystem::create_directories(dir.path() / "out" / "Nintendo 3DS");
    // Only this label is in the catalogue. The checks below show that texts fall back one by one:
    // the label comes from here, the note beside it still from the edition.
    catalogue[QStringLiteral("lumaway")] = QStringLiteral("Luma, du catalogue");
    start(builtin_patcher());
    press(game);
    press(out);

    windows.way_answer.reset();
    log.clear();
    jobs = 0;
    press(apply);
    // Not even the "stop" that begins an apply is logged, so the question comes before the music
    // is touched and a cancel leaves no trace.
    EXPECT_EQ(log, log_t{"askway cancel"});
    EXPECT_EQ(jobs, 0);
    EXPECT_FALSE(std::filesystem::exists(test_support::fspath(output("jeu patché.cia"))));
    EXPECT_EQ(windows.asked.title, ed.texts.way_title);
    EXPECT_EQ(windows.asked.text, ed.texts.card_question);
    EXPECT_EQ(windows.asked.cia.label, ed.texts.cia_way.label);
    EXPECT_EQ(windows.asked.folder_form.label, QStringLiteral("Luma, du catalogue"));
    EXPECT_EQ(windows.asked.folder_form.note, ed.texts.luma_way.note);

    windows.way_answer = play_way::cia;
    log.clear();
    press(apply);
    EXPECT_EQ(log, (log_t{"askway cia", "stop", "playsound prendca", "playmusic applied", "confirm patchconfirm"}));
    EXPECT_EQ(test_support::read_file(output("jeu patché.cia")), expected(game_pieces, new_game));

    // an emulator's folder offers its mods
    std::filesystem::remove_all(dir.path() / "out" / "Nintendo 3DS");
    // Both folders are needed for an emulator. Later in the test "load" alone is removed, and with
    // "sdmc" left the folder counts as ordinary and nothing is asked.
    for (const char* sub : {"load", "sdmc"}) std::filesystem::create_directory(dir.path() / "out" / sub);
    log.clear();
    press(apply);
    EXPECT_EQ(log.front(), "askway cia");
    EXPECT_EQ(windows.asked.text, ed.texts.emulator_question);
    EXPECT_EQ(windows.asked.folder_form.label, ed.texts.emulator_way.label);

    // anywhere else: no question; a DLC alone is always a CIA
    std::filesystem::remove_all(dir.path() / "out" / "load");
    log.clear();
    press(apply);
    EXPECT_EQ(log.front(), "stop");
    // The folder is a card's root again, so the missing question in this last case comes from
    // having only a DLC selected.
    std::filesystem::create_directory(dir.path() / "out" / "luma");
    start(builtin_patcher());
    press(dlc);
    press(out);
    log.clear();
    press(apply);
    EXPECT_EQ(log, (log_t{"stop", "playsound prendca", "playmusic applied", "confirm patchconfirm"}));
}

namespace {

// The dump jeu.cia and the game's pieces that make translated of it, with
// a card's root as the output folder.
void translation_onto_a_card(test_support::temp_folder& dir, const bytes& original, const bytes& translated) {
    test_support::write_file(dir.file("jeu.cia"), original);
    test_support::write_file(dir.file("jeu-fr.cia"), translated);
    // The translated dump is written to disk just to locate its RomFS. The extents of both dumps
    // then say where to cut the pieces.
    const engine::romfs_extent o = engine::locate_romfs(dir.file("jeu.cia"), engine::target::game);
    const engine::romfs_extent n = engine::locate_romfs(dir.file("jeu-fr.cia"), engine::target::game);
    // Takes the bytes from "from" up to but not including "to", so head, RomFS and foot meet
    // without overlap or gap.
    auto part = [](const bytes& b, std::uint64_t from, std::uint64_t to) {
        return bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
    };
    test_support::write_file(dir.file("patches/gameromfs.bsdiff"),
                             test_support::bsdiff(part(original, o.offset, o.offset + o.size),
                                                  part(translated, n.offset, n.offset + n.size)));
    // The head is everything before the translated RomFS and the foot everything after it. Put
    // around the patched RomFS they rebuild the translated CIA byte for byte. They replace the
    // pieces SetUp wrote, while the DLC's are left alone.
    test_support::write_file(dir.file("patches/head.bin"), part(translated, 0, n.offset));
    test_support::write_file(dir.file("patches/foot.bin"), part(translated, n.offset + n.size, translated.size()));
    std::filesystem::create_directories(dir.path() / "out" / "Nintendo 3DS");
}

}  // namespace

// builtin-patcher with jeu.cia and the DLC chosen, the card as the output
// folder, and "Appliquer" answered with the folder form; the log from there.
void flow::apply_as_a_folder() {
    start(builtin_patcher());
    // start() has just set the digest of the usual game, so jeu.cia would be refused. The
    // replacement comes before the selection, when the controller compares digests.
    ed.game_digest = engine::romfs_digest(dir.file("jeu.cia"), engine::target::game);
    press({handler::exploregame, "jeu.cia"});
    press(dlc);
    press(out);
    windows.way_answer = play_way::folder_form;
    log.clear();
    press(apply);
}

// The game patched for the card's game patching lands in its title's folder
// there, the DLC's CIA beside it, and the success says where each went.
TEST_F(flow, the_game_patched_for_luma_lands_in_its_folder_the_dlc_beside) {
    const test_support::translation t = test_support::translated_game(false);
    translation_onto_a_card(dir, t.original, t.translated);

    apply_as_a_folder();
    // One confirmation with two lines, the game's place and then the DLC's. The folder form
    // changes the game's output only.
    EXPECT_EQ(log,
              (log_t{"askway folder", "stop", "playsound prendca", "playmusic applied",
                     "confirm " + (ed.texts.luma_done + QLatin1Char('\n') + ed.texts.dlc_cia_done).toStdString()}));
    // The folder is named after the title identifier in sixteen hexadecimal digits, the same
    // number as game_id.
    const std::filesystem::path title = dir.path() / "out" / "luma" / "titles" / "00040000000F7C40";
    EXPECT_TRUE(std::filesystem::is_regular_file(title / "code.bin"));
    // Each file the translation changes must be found under "romfs" by its path within the game.
    for (const std::string& changed : t.changed)
        EXPECT_TRUE(std::filesystem::is_regular_file(title / "romfs" / changed)) << changed;
    EXPECT_FALSE(std::filesystem::exists(test_support::fspath(output("jeu patché.cia")))) << "no CIA of the game";
    EXPECT_EQ(test_support::read_file(output("dlc patché.cia")), expected(dlc_pieces, new_dlc));
}

// A translation whose folder would hold names a card takes for one: the
// player is told to choose the CIA (the catalogue's words where it has
// them), nothing is written on the card, and the DLC is not attempted.
TEST_F(flow, a_folder_the_card_cannot_hold_says_to_choose_the_cia) {
    const std::vector<testkit::tree_file> files = {{"msg/fr.bin", bytes(700, 1)}};
    std::vector<testkit::tree_file> translated = files;
    // Differs from "msg/fr.bin" in case alone. A card's file system ignores case, so the two files
    // could not stand side by side there, though they can inside a CIA.
    translated.push_back({"MSG/FR.BIN", bytes(90, 3)});
    const bytes code(4000, 4);
    translation_onto_a_card(dir, test_support::game_cia(files, code, false, bytes(900, 5)),
                            test_support::game_cia(translated, code, false, bytes(900, 5)));
    // The round without the key comes first, because the catalogue keeps the key once it has been
    // added.
    for (const bool in_catalogue : {false, true}) {
        SCOPED_TRACE(in_catalogue ? "the catalogue's text" : "the built-in text");
        if (in_catalogue) catalogue[QStringLiteral("caseclasherror")] = QStringLiteral("Prenez le CIA.");
        apply_as_a_folder();
        const std::string said = in_catalogue ? "Prenez le CIA." : ed.texts.case_clash.toStdString();
        EXPECT_EQ(log, (log_t{"askway folder", "stop", "playsound prendca", "error " + said, "playmusic main"}));
        // Not even the top folder is left on the card, so the clash is reported without a partial
        // result to clean up.
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "out" / "luma"));
        EXPECT_FALSE(std::filesystem::exists(test_support::fspath(output("dlc patché.cia"))));
    }
}
