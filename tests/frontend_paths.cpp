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

#include "testkit/ciafixture.hpp"
#include "engine/cia.hpp"
#include "engine/qmpatch.hpp"
#include "frontend/catalogue.hpp"
#include "frontend/controller.hpp"
#include "qmpatch_fixture.hpp"
#include "tempfolder.hpp"
#include "tools.hpp"

namespace {

using namespace frontend;
using testsupport::bytes;
namespace fs = std::filesystem;
using log_t = std::vector<std::string>;

struct fakecues : cues {
    log_t& log;
    explicit fakecues(log_t& l) : log(l) {}
    void playmusic(const std::string& cue) override { log.push_back("playmusic " + cue); }
    void playsound(const std::string& cue) override { log.push_back("playsound " + cue); }
    void queuemusic(const std::string& cue) override { log.push_back("queuemusic " + cue); }
    void stop() override { log.push_back("stop"); }
};

struct fakepopups : popups {
    log_t& log;
    explicit fakepopups(log_t& l) : log(l) {}
    void error(const QString& text) override { log.push_back("error " + text.toStdString()); }
    void confirm(const QString& text) override { log.push_back("confirm " + text.toStdString()); }
    void credits() override {}
    void callback(const QString&) override {}
};

// Answers each dialog with the next path, given as UTF-8 like the test's own
// file names, handed over as QString the way the toolkit's dialogs return it.
struct fakedialogs : dialogs {
    std::deque<std::string> answers;
    QString next() {
        const std::string a = answers.empty() ? std::string() : answers.front();
        if (!answers.empty()) answers.pop_front();
        return QString::fromUtf8(a.data(), static_cast<qsizetype>(a.size()));
    }
    QString openfile(const QString&, const filterlist&, const QString&) override { return next(); }
    QString openfolder(const QString&, const QString&) override { return next(); }
};

QString u(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// No progress window: the work runs on the worker thread all the same.
struct quietview : progressview {
    void open(engine::progress&) override {}
    void attach(engine::progress*) override {}
    void update(const QString&, std::uint64_t, std::uint64_t) override {}
    void close() override {}
};

struct paths : ::testing::Test {
    testsupport::tempfolder dir;
    QString previouscwd = QDir::currentPath();
    log_t log;
    fakecues sound{log};
    fakepopups windows{log};
    fakedialogs chooser;
    quietview view;
    backgroundrunner runner{nullptr, view};
    UItxt catalogue;
    edition ed;
    std::unique_ptr<controller> c;

    bytes gameromfs = testsupport::padded(testsupport::noise(3000, 1));
    bytes dlcromfs = testsupport::padded(testsupport::noise(2000, 2));
    bytes newgame = testsupport::noise(3300, 3);
    bytes newdlc = testsupport::noise(1700, 4);
    testsupport::targetpieces gamepieces, dlcpieces;

    // every name a player might have, each in its own folder
    const std::string gamecia = "Téléchargements/Jeu (FR)/mon dump.cia";
    const std::string dlccia = "ゲーム/dlc.cia";
    const std::string patchfile = "Patchs d'été/traduction v1.0 — finale.qmpatch";
    const std::string outdir = "Sortie 出力/roms patchées";
    const std::string gamename = "Jeu patché (FR) ゲーム.cia";
    const std::string dlcname = "DLC patché – été.cia";

    std::string at(const std::string& name) const { return dir.file(name); }
    // The same as a path, for std::filesystem (names are UTF-8 everywhere).
    fs::path where(const std::string& name) const { return testsupport::fspath(dir.file(name)); }

    void place(const std::string& name, const bytes& data) const {
        fs::create_directories(where(name).parent_path());
        testsupport::writefile(at(name), data);
    }

    void SetUp() override {
        gamepieces = {testsupport::noise(700, 5), testsupport::bsdiff(gameromfs, newgame), testsupport::noise(300, 6)};
        dlcpieces = {testsupport::noise(500, 7), testsupport::bsdiff(dlcromfs, newdlc), testsupport::noise(200, 8)};
        testsupport::cia game, dlc;
        game.contents = {testsupport::content(gameromfs)};
        dlc.contents = {testsupport::content(testsupport::noise(700, 9)), testsupport::content(dlcromfs)};
        place(gamecia, game.build());
        place(dlccia, dlc.build());
        place(patchfile, testsupport::patchfile(gamepieces, dlcpieces, engine::buildkey()));
        fs::create_directories(where(outdir));
        // the built-in pieces, in the resource folder "patches" of the working directory
        place("patches/gameromfs.bsdiff", gamepieces.romfspatch);
        place("patches/head.bin", gamepieces.head);
        place("patches/foot.bin", gamepieces.foot);
        place("patches/dlcromfs.bsdiff", dlcpieces.romfspatch);
        place("patches/dlchead.bin", dlcpieces.head);
        place("patches/dlcfoot.bin", dlcpieces.foot);

        for (const char* key :
             {"hasherror", "patcherror", "unknowngamepatcherror", "unknowndlcpatcherror", "patchconfirm"})
            catalogue[QString::fromUtf8(key)] = QString::fromUtf8(key);
        catalogue[QStringLiteral("gamename")] = u(gamename);
        catalogue[QStringLiteral("dlcname")] = u(dlcname);
        ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(testsupport::utf8(dir.path()))));
    }

    void TearDown() override { QDir::setCurrent(previouscwd); }

    void start(const edition& base) {
        ed = base;
        ed.gamedigest = engine::md5hex(gameromfs.data(), gameromfs.size());
        ed.dlcdigest = engine::md5hex(dlcromfs.data(), dlcromfs.size());
        c = std::make_unique<controller>(ed, catalogue, sound, windows, chooser,
                                         [this](const job& j) { runner.run(j); });
    }

    // Presses "Parcourir" with the dialog answering name (a path in dir).
    template <typename Handler>
    void browse(Handler handler, const std::string& name) {
        chooser.answers.push_back(at(name));
        (c.get()->*handler)();
    }

    bytes output(const std::string& name) const { return testsupport::readfile(at(outdir + "/" + name)); }
    bytes expected(const testsupport::targetpieces& p, const bytes& romfs) const {
        return testsupport::cat({p.head, romfs, p.foot});
    }
};

TEST_F(paths, patch_file_edition_every_step) {
    start(filepatcher());
    browse(&controller::explorepatch, patchfile);
    browse(&controller::exploregame, gamecia);
    browse(&controller::exploreoutput, outdir);
    EXPECT_EQ(c->patchpath(), u(at(patchfile)));
    EXPECT_EQ(c->gamepath(), u(at(gamecia)));
    EXPECT_EQ(c->applypath(), u(at(outdir)));
    ASSERT_TRUE(c->applybutton());
    log.clear();
    c->applypatch();
    EXPECT_EQ(log, (log_t{"stop", "playsound prendca", "playmusic applied", "confirm patchconfirm"}));
    EXPECT_EQ(output(gamename), expected(gamepieces, newgame));
}

TEST_F(paths, builtin_edition_both_targets) {
    start(builtinpatcher());
    browse(&controller::exploregame, gamecia);
    browse(&controller::exploredlc, dlccia);
    browse(&controller::exploreoutput, outdir);
    EXPECT_EQ(c->gamepath(), u(at(gamecia)));
    EXPECT_EQ(c->dlcpath(), u(at(dlccia)));
    ASSERT_TRUE(c->applybutton());
    log.clear();
    c->applypatch();
    EXPECT_EQ(log, (log_t{"stop", "playsound prendca", "playmusic applied", "confirm patchconfirm"}));
    EXPECT_EQ(output(gamename), expected(gamepieces, newgame));
    EXPECT_EQ(output(dlcname), expected(dlcpieces, newdlc));
}

// When the output cannot be written the player gets the target's error
// pop-up and the "main" loop, and the output folder stays as it was.
TEST_F(paths, failed_output_shows_the_targets_error) {
    const log_t gamefailed{"stop", "playsound prendca", "error unknowngamepatcherror", "playmusic main"};
    const struct {
        const char* name;
        std::function<void(paths&)> change;  // after the selection, before "Appliquer"
    } cases[] = {
        {"output folder removed after it was chosen", [](paths& p) { fs::remove_all(p.where(p.outdir)); }},
        {"dump removed after it was accepted", [](paths& p) { fs::remove(p.where(p.gamecia)); }},
        {"dump emptied after it was accepted", [](paths& p) { fs::resize_file(p.where(p.gamecia), 0); }},
        {"output name is an existing folder",
         [](paths& p) { fs::create_directories(p.where(p.outdir + "/" + p.gamename + "/sauvegarde")); }},
        {"output name is empty", [](paths& p) { p.catalogue[QStringLiteral("gamename")] = QString(); }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        fs::remove_all(where(outdir));
        SetUp();
        start(filepatcher());
        browse(&controller::explorepatch, patchfile);
        browse(&controller::exploregame, gamecia);
        browse(&controller::exploreoutput, outdir);
        ASSERT_TRUE(c->applybutton());
        k.change(*this);
        std::vector<std::string> before;
        if (fs::exists(where(outdir)))
            for (const auto& e : fs::recursive_directory_iterator(where(outdir)))
                before.push_back(testsupport::utf8(e.path()));
        log.clear();
        c->applypatch();
        EXPECT_EQ(log, gamefailed);
        std::vector<std::string> after;
        if (fs::exists(where(outdir)))
            for (const auto& e : fs::recursive_directory_iterator(where(outdir)))
                after.push_back(testsupport::utf8(e.path()));
        EXPECT_EQ(after, before);
        EXPECT_TRUE(c->applybutton());
    }
}

// The catalogue comes from the resource tree, which may itself lie under
// such a folder.
TEST_F(paths, catalogues_under_such_a_folder) {
    const std::string json = "{\"gamename\": \"" + gamename + "\"}";
    place("José/Jeux/patcher ゲーム/UI/msg.json", bytes(json.begin(), json.end()));
    const std::string txt = "#gamename\n" + gamename + "\n";
    place("José/Jeux/patcher ゲーム/UI/msg_cmn.txt", bytes(txt.begin(), txt.end()));
    EXPECT_EQ(lookup(loadjson(u(at("José/Jeux/patcher ゲーム/UI/msg.json"))), QStringLiteral("gamename")), u(gamename));
    EXPECT_EQ(lookup(loadtxt(u(at("José/Jeux/patcher ゲーム/UI/msg_cmn.txt"))), QStringLiteral("gamename")),
              u(gamename));
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
