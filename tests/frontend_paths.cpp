// Paths as players have them (accents, spaces, brackets, non-Latin scripts)
// through every step: digest, header test, apply, in both editions; and the
// pop-up a player gets when the output cannot be written. The controller runs
// the real engine on its real worker; cues, pop-ups and dialogs are fakes.
// Registered a second time with LANG=C (tests/paths.cmake): file names are
// UTF-8 whatever the locale says.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/cia.hpp"
#include "engine/qmpatch.hpp"
#include "frontend/catalogue.hpp"
#include "frontend/controller.hpp"
#include "qmpatch_fixture.hpp"
#include "tempfolder.hpp"
#include "testkit/ciafixture.hpp"
#include "tools.hpp"

namespace {

using namespace frontend;
using test_support::bytes;
namespace fs = std::filesystem;
using log_t = std::vector<std::string>;

// Cues and pop-ups write into one shared log, so a single comparison checks their order relative
// to each other as well as their presence.
struct fake_cues : cues {
    log_t& log;
    explicit fake_cues(log_t& l) : log(l) {}
    void playmusic(const std::string& cue) override { log.push_back("playmusic " + cue); }
    void playsound(const std::string& cue) override { log.push_back("playsound " + cue); }
    void queuemusic(const std::string& cue) override { log.push_back("queuemusic " + cue); }
    void stop() override { log.push_back("stop"); }
};

struct fake_popups : popups {
    log_t& log;
    explicit fake_popups(log_t& l) : log(l) {}
    void error(const QString& text) override { log.push_back("error " + text.toStdString()); }
    void confirm(const QString& text) override { log.push_back("confirm " + text.toStdString()); }
    void notice(const QString& text) override { log.push_back("notice " + text.toStdString()); }
    // The two questions are answered at once and leave no entry, so an expected log lists only
    // cues, errors, confirmations and notices.
    bool ask_stop() override { return false; }
    std::optional<play_way> ask_way_to_play(const way_question&) override { return play_way::cia; }
    void credits() override {}
    void callback(const QString&) override {}
};

// Answers each dialog with the next path, given as UTF-8 like the test's own
// file names, handed over as QString the way the toolkit's dialogs return it.
struct fake_dialogs : dialogs {
    // Files and folders are answered from the same queue, so paths must be pushed in the order in
    // which the dialogs will open.
    std::deque<std::string> answers;
    // An empty queue answers with an empty string; calling front() on an empty deque would be
    // undefined.
    QString next() {
        const std::string a = answers.empty() ? std::string() : answers.front();
        if (!answers.empty()) answers.pop_front();
        return QString::fromUtf8(a.data(), static_cast<qsizetype>(a.size()));
    }
    QString open_file(const QString&, const filter_list&, const QString&) override { return next(); }
    QString open_folder(const QString&, const QString&) override { return next(); }
};

QString u(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// No progress window: the work runs on the worker thread all the same.
struct quiet_view : progress_view {
    void open(engine::progress&) override {}
    void attach(engine::progress*) override {}
    void update(engine::stage, const QString&, std::uint64_t, std::uint64_t) override {}
    void close() override {}
};

// Member order matters here. log precedes the two fakes that hold references to it, view precedes
// runner, and c follows everything handed to it. Destruction runs in reverse, so the controller
// goes before the cues, dialogs, catalogue and runner it was given.
struct paths : ::testing::Test {
    test_support::temp_folder dir;
    // Read once, when the fixture is built and before SetUp changes the folder. It therefore still
    // names the original folder when a test calls SetUp again.
    QString previous_cwd = QDir::currentPath();
    log_t log;
    fake_cues sound{log};
    fake_popups windows{log};
    fake_dialogs chooser;
    quiet_view view;
    background_runner runner{nullptr, view};
    UItxt catalogue;
    edition ed;
    std::unique_ptr<controller> c;

    // The old images go through padded() and the new ones do not. Outputs are compared byte for
    // byte, so an output with padding after the new image would fail.
    bytes game_romfs = test_support::padded(test_support::noise(3000, 1));
    bytes dlc_romfs = test_support::padded(test_support::noise(2000, 2));
    bytes new_game = test_support::noise(3300, 3);
    bytes new_dlc = test_support::noise(1700, 4);
    test_support::target_pieces game_pieces, dlc_pieces;

    // every name a player might have, each in its own folder
    const std::string game_cia = "Téléchargements/Jeu (FR)/mon dump.cia";
    const std::string dlc_cia = "ゲーム/dlc.cia";
    const std::string patch_file = "Patchs d'été/traduction v1.0 — finale.qmpatch";
    const std::string out_dir = "Sortie 出力/roms patchées";
    const std::string gamename = "Jeu patché (FR) ゲーム.cia";
    const std::string dlcname = "DLC patché – été.cia";

    std::string at(const std::string& name) const { return dir.file(name); }
    // The same as a path, for std::filesystem (names are UTF-8 everywhere).
    fs::path where(const std::string& name) const { return test_support::fspath(dir.file(name)); }

    // create_directories accepts a folder that already exists, so several files can share a folder
    // and SetUp can run again over the same tree.
    void place(const std::string& name, const bytes& data) const {
        fs::create_directories(where(name).parent_path());
        test_support::write_file(at(name), data);
    }

    // Runs once before each test and again for each row of failed_output_shows_the_targets_error,
    // so each step must work on a tree that already holds these files.
    void SetUp() override {
        // A set of pieces is a head, a bsdiff from the old image to the new one, and a foot.
        game_pieces = {test_support::noise(700, 5), test_support::bsdiff(game_romfs, new_game),
                       test_support::noise(300, 6)};
        dlc_pieces = {test_support::noise(500, 7), test_support::bsdiff(dlc_romfs, new_dlc),
                      test_support::noise(200, 8)};
        test_support::cia game, dlc;
        game.contents = {test_support::content(game_romfs)};
        // The DLC image is the second content, behind one that is mere noise. The digest set in
        // start() covers the image alone, so the engine has to reach past the first content.
        dlc.contents = {test_support::content(test_support::noise(700, 9)), test_support::content(dlc_romfs)};
        place(game_cia, game.build());
        place(dlc_cia, dlc.build());
        // One patch file carries the pieces of both targets.
        place(patch_file, test_support::patch_file(game_pieces, dlc_pieces, engine::build_key()));
        fs::create_directories(where(out_dir));
        // the built-in pieces, in the resource folder "patches" of the working directory
        place("patches/gameromfs.bsdiff", game_pieces.romfs_patch);
        place("patches/head.bin", game_pieces.head);
        place("patches/foot.bin", game_pieces.foot);
        place("patches/dlcromfs.bsdiff", dlc_pieces.romfs_patch);
        place("patches/dlchead.bin", dlc_pieces.head);
        place("patches/dlcfoot.bin", dlc_pieces.foot);

        // Each message's text is its own key, so a log line such as "error hasherror" shows which
        // key the controller looked up.
        for (const char* key :
             {"hasherror", "patcherror", "unknowngamepatcherror", "unknowndlcpatcherror", "patchconfirm"})
            catalogue[QString::fromUtf8(key)] = QString::fromUtf8(key);
        // Output file names come from the catalogue and not from a dialog, so accented and
        // Japanese names enter by this route too.
        catalogue[QStringLiteral("gamename")] = u(gamename);
        catalogue[QStringLiteral("dlcname")] = u(dlcname);
        // From here on relative names such as patches/head.bin resolve inside the temporary
        // folder. TearDown leaves it again before dir is destroyed.
        ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(test_support::utf8(dir.path()))));
    }

    void TearDown() override { QDir::setCurrent(previous_cwd); }

    // Works on a copy of the edition, because the digests must match this test's random images.
    // They are taken over the images, not over the CIA files around them. A second call replaces
    // the controller with a new one that has nothing selected.
    void start(const edition& base) {
        ed = base;
        ed.game_digest = engine::md5_hex(game_romfs.data(), game_romfs.size());
        ed.dlc_digest = engine::md5_hex(dlc_romfs.data(), dlc_romfs.size());
        // The tests read the log and the output straight after applypatch(), so they rely on run()
        // returning only once the job is done.
        c = std::make_unique<controller>(ed, catalogue, sound, windows, chooser,
                                         [this](const job& j) { runner.run(j); });
    }

    // Presses "Parcourir" with the dialog answering name (a path in dir).
    template <typename Handler>
    void browse(Handler handler, const std::string& name) {
        // The answer is queued first because the handler asks its dialog at once. A handler that
        // opened no dialog would leave the path for the next one.
        chooser.answers.push_back(at(name));
        (c.get()->*handler)();
    }

    bytes output(const std::string& name) const { return test_support::read_file(at(out_dir + "/" + name)); }
    // The output is head, new image and foot with nothing between. With the sizes asked of noise,
    // the game gives 700 + 3300 + 300 = 4300 bytes.
    bytes expected(const test_support::target_pieces& p, const bytes& romfs) const {
        return test_support::cat({p.head, romfs, p.foot});
    }
};

// Only the game is chosen, although the patch file also carries the DLC's pieces.
TEST_F(paths, patch_file_edition_every_step) {
    start(file_patcher());
    browse(&controller::explorepatch, patch_file);
    browse(&controller::exploregame, game_cia);
    browse(&controller::exploreoutput, out_dir);
    // A path squeezed through a narrower character set on its way would come back altered and
    // differ here.
    EXPECT_EQ(c->patchpath(), u(at(patch_file)));
    EXPECT_EQ(c->gamepath(), u(at(game_cia)));
    EXPECT_EQ(c->applypath(), u(at(out_dir)));
    ASSERT_TRUE(c->applybutton());
    // Drops whatever the selection steps logged, so the expected list covers the apply step alone.
    log.clear();
    c->applypatch();
    EXPECT_EQ(log, (log_t{"stop", "playsound prendca", "playmusic applied", "confirm patchconfirm"}));
    EXPECT_EQ(output(gamename), expected(game_pieces, new_game));
}

// No patch file is browsed for: this edition takes its pieces from the patches folder.
TEST_F(paths, builtin_edition_both_targets) {
    start(builtin_patcher());
    browse(&controller::exploregame, game_cia);
    browse(&controller::exploredlc, dlc_cia);
    browse(&controller::exploreoutput, out_dir);
    EXPECT_EQ(c->gamepath(), u(at(game_cia)));
    EXPECT_EQ(c->dlcpath(), u(at(dlc_cia)));
    ASSERT_TRUE(c->applybutton());
    log.clear();
    c->applypatch();
    // Two targets still give one round of cues and one confirmation.
    EXPECT_EQ(log, (log_t{"stop", "playsound prendca", "playmusic applied", "confirm patchconfirm"}));
    EXPECT_EQ(output(gamename), expected(game_pieces, new_game));
    EXPECT_EQ(output(dlcname), expected(dlc_pieces, new_dlc));
}

// When the output cannot be written the player gets the target's error
// pop-up and the "main" loop, and the output folder stays as it was.
TEST_F(paths, failed_output_shows_the_targets_error) {
    const log_t game_failed{"stop", "playsound prendca", "error unknowngamepatcherror", "playmusic main"};
    // Each row breaks one thing between the choice and the apply. The folder that takes the
    // output's name holds a subfolder, so a plain remove or rename could not clear it away.
    const struct {
        const char* name;
        std::function<void(paths&)> change;  // after the selection, before "Appliquer"
    } cases[] = {
        {"output folder removed after it was chosen", [](paths& p) { fs::remove_all(p.where(p.out_dir)); }},
        {"dump removed after it was accepted", [](paths& p) { fs::remove(p.where(p.game_cia)); }},
        {"dump emptied after it was accepted", [](paths& p) { fs::resize_file(p.where(p.game_cia), 0); }},
        {"output name is an existing folder",
         [](paths& p) { fs::create_directories(p.where(p.out_dir + "/" + p.gamename + "/sauvegarde")); }},
        {"output name is empty", [](paths& p) { p.catalogue[QStringLiteral("gamename")] = QString(); }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // SetUp only adds files, so a folder left at the output's name by the previous row has to
        // go first. SetUp then restores the dump and the catalogue entry that a row may have
        // changed.
        fs::remove_all(where(out_dir));
        SetUp();
        start(file_patcher());
        browse(&controller::explorepatch, patch_file);
        browse(&controller::exploregame, game_cia);
        browse(&controller::exploreoutput, out_dir);
        ASSERT_TRUE(c->applybutton());
        k.change(*this);
        // Listed after the change, so what the row itself made counts as already there. A missing
        // folder gives an empty list.
        std::vector<std::string> before;
        if (fs::exists(where(out_dir)))
            for (const auto& e : fs::recursive_directory_iterator(where(out_dir)))
                before.push_back(test_support::utf8(e.path()));
        log.clear();
        c->applypatch();
        EXPECT_EQ(log, game_failed);
        std::vector<std::string> after;
        if (fs::exists(where(out_dir)))
            for (const auto& e : fs::recursive_directory_iterator(where(out_dir)))
                after.push_back(test_support::utf8(e.path()));
        // Names are compared, not contents: a partial output or a temporary file left behind would
        // show up as an extra entry.
        EXPECT_EQ(after, before);
        // A failure keeps the selection usable, so the player can try again.
        EXPECT_TRUE(c->applybutton());
    }
}

// The catalogue comes from the resource tree, which may itself lie under
// such a folder.
TEST_F(paths, catalogues_under_such_a_folder) {
    const std::string json = "{\"gamename\": \"" + gamename + "\"}";
    place("José/Jeux/patcher ゲーム/UI/msg.json", bytes(json.begin(), json.end()));
    // In the text form a line starting with # gives the key and the next line its text. The line
    // break is not part of the value, as the comparison below requires.
    const std::string txt = "#gamename\n" + gamename + "\n";
    place("José/Jeux/patcher ゲーム/UI/msg_cmn.txt", bytes(txt.begin(), txt.end()));
    EXPECT_EQ(lookup(load_json(u(at("José/Jeux/patcher ゲーム/UI/msg.json"))), QStringLiteral("gamename")),
              u(gamename));
    EXPECT_EQ(lookup(loadtxt(u(at("José/Jeux/patcher ゲーム/UI/msg_cmn.txt"))), QStringLiteral("gamename")),
              u(gamename));
}

}  // namespace
