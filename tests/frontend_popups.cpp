// The error, success and credits windows and the links, on Qt's offscreen
// platform, with a resource tree made by the test.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <filesystem>
#include <functional>

#include "frontend/failure.hpp"
#include "frontend/popupwindows.hpp"
#include "tempfolder.hpp"

namespace {

using namespace frontend;

// The pop-up windows in these tests are the real ones; only the cues are faked, and this log
// belongs to the fake itself.
struct fake_cues : cues {
    std::vector<std::string> log;
    void playmusic(const std::string& cue) override { log.push_back("playmusic " + cue); }
    void playsound(const std::string& cue) override { log.push_back("playsound " + cue); }
    void queuemusic(const std::string& cue) override { log.push_back("queuemusic " + cue); }
    void stop() override { log.push_back("stop"); }
};

// A failed ASSERT returns from this helper only. The test is marked as failed but its caller
// carries on.
void write_png(const std::string& path) {
    QImage picture(8, 8, QImage::Format_ARGB32);
    picture.fill(QColor(200, 40, 40));
    ASSERT_TRUE(picture.save(QString::fromStdString(path), "PNG"));
}

// Opened without QIODevice::Text, so the line endings reach the disk exactly as given. The file is
// closed when out goes out of scope, before any window reads it.
void write_text(const std::string& path, const QByteArray& bytes) {
    QFile out(QString::fromStdString(path));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(bytes);
}

// Passed to popup_windows in place of the real screen's size, so expected positions can be fixed
// numbers. A 250 by 100 window lands at (800 - 250) / 2 = 275 and (600 - 100) / 2 = 250.
const QSize screen(800, 600);
const QPoint main_place(200, 60);

class popups_test : public ::testing::Test {
public:
    test_support::temp_folder dir;
    QString previous_cwd = QDir::currentPath();
    fake_cues sound;

    void SetUp() override {
        std::filesystem::create_directory(dir.path() / "UI");
        for (const char* icon : {"sad.png", "sadicon.png", "happy.png", "icon.png"}) write_png(ui(icon));
        // Mixes the three line endings, CR LF, a lone CR and a lone LF; the credits test expects
        // each to become one line break.
        write_text(ui("credits.txt"), "Patch\r\npar l'équipe\rmerci\n");
        // The windows find their icons and text under UI/ relative to the working directory, so
        // this must come before any pop-up opens.
        ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(dir.path().string())));
    }
    void TearDown() override { QDir::setCurrent(previous_cwd); }

    std::string ui(const char* name) const { return dir.file(std::string("UI/") + name); }

    // Gives the window opened last, as open_windows() lists them in order of opening, or null when
    // none is open.
    static QWidget* last(const popup_windows& p) {
        auto open = p.open_windows();
        return open.empty() ? nullptr : open.back();
    }
    // Carries out deletions queued by deleteLater(). No event loop runs in these tests, so they
    // would otherwise stay pending. Pointers to a closed window must not be used after this call.
    static void settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
};

// Half the difference is cut towards zero, as C++ integer division does: 800 - 835 = -35 gives
// -17, where a right shift would give -18. A window larger than the screen gets a negative place
// and is not pushed back to 0.
TEST(centring, half_difference_cut_towards_zero) {
    struct row {
        QSize screen, window;
        QPoint at;
    };
    for (const row& r : {
             row{{800, 600}, {250, 100}, {275, 250}},
             row{{801, 601}, {250, 100}, {275, 250}},    // 275.5 -> 275
             row{{800, 600}, {835, 100}, {-17, 250}},    // -17.5 -> -17, not -18
             row{{100, 100}, {451, 581}, {-175, -240}},  // -175.5, -240.5
             row{{1920, 1080}, {420, 550}, {750, 265}},
         }) {
        EXPECT_EQ(centred(r.screen, r.window), r.at) << r.screen.width() << "x" << r.screen.height();
    }
}

TEST_F(popups_test, error_and_success_windows_per_edition) {
    // The editions differ in where "Ok" stands, x = 165 or 200; title and button place are the
    // expectations that change from row to row.
    struct row {
        const edition& (*which)();
        bool success;
        const char* title;
        QPoint ok;
    };
    for (const row& r :
         {row{file_patcher, false, "Erreur", {165, 70}}, row{file_patcher, true, "Patch réussi!", {165, 70}},
          row{builtin_patcher, false, "Erreur", {200, 70}}, row{builtin_patcher, true, "Patch réussi!", {200, 70}}}) {
        SCOPED_TRACE(r.title);
        // Declared before popups, so that the pop-ups' owner is destroyed before their parent
        // window.
        QWidget main_window;
        popup_windows popups(r.which(), sound, screen, main_place, &main_window);
        // The second line is too long for the window on purpose, to show that the label is cut at
        // the margin and neither wraps nor widens the window.
        const QString text = QStringLiteral("Première ligne\nune deuxième ligne bien trop longue pour tenir");
        if (r.success)
            popups.confirm(text);
        else
            popups.error(text);
        QWidget* w = last(popups);
        ASSERT_NE(w, nullptr);
        EXPECT_TRUE(w->isVisible());
        // A top-level window of its own, kept above the main window but not modal.
        EXPECT_EQ(w->parentWidget(), &main_window);
        EXPECT_TRUE(w->isWindow());
        EXPECT_EQ(w->windowType(), Qt::Dialog);
        EXPECT_FALSE(w->isModal());
        EXPECT_EQ(w->windowModality(), Qt::NonModal);
        // With this attribute off, a pop-up left open does not keep the application running once
        // the main window has closed.
        EXPECT_FALSE(w->testAttribute(Qt::WA_QuitOnClose));
        EXPECT_EQ(w->windowTitle(), QString::fromUtf8(r.title));
        EXPECT_FALSE(w->windowIcon().isNull());
        EXPECT_EQ(w->pos(), QPoint(275, 250));
        EXPECT_EQ(w->size(), QSize(250, 100));
        // Equal minimum and maximum sizes mean that the player cannot resize the window.
        EXPECT_EQ(w->minimumSize(), QSize(250, 100));
        EXPECT_EQ(w->maximumSize(), QSize(250, 100));

        auto* label = w->findChild<QLabel*>();
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), text);
        EXPECT_EQ(label->pos(), QPoint(5, 5));
        // 50 characters would pass the window's edge: the label keeps a 5-px margin there too.
        EXPECT_EQ(label->geometry().right() + 1, w->width() - 5);
        EXPECT_FALSE(label->wordWrap());
        EXPECT_TRUE(label->alignment() & Qt::AlignLeft);

        auto* ok = w->findChild<QPushButton*>();
        ASSERT_NE(ok, nullptr);
        EXPECT_EQ(ok->text(), QStringLiteral("Ok"));
        EXPECT_EQ(ok->pos(), r.ok);
        // Compares style pointers in both directions: a classic edition must use the shared
        // classic style object, and another edition must not.
        EXPECT_EQ(ok->style() == classic_style(), r.which().buttons == button_kind::classic);
    }
}

// Both errors open at the same place, the second over the first. Closing the newer one must leave
// the older one alone, and "Ok" on an error plays nothing.
TEST_F(popups_test, errors_stack_and_ok_closes_only_its_own) {
    popup_windows popups(builtin_patcher(), sound, screen, main_place);
    popups.error(QStringLiteral("un"));
    popups.error(QStringLiteral("deux"));
    auto open = popups.open_windows();
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0]->pos(), open[1]->pos());
    open[1]->findChild<QPushButton*>()->click();
    settle();
    EXPECT_EQ(popups.open_windows(), std::vector<QWidget*>{open[0]});
    EXPECT_TRUE(sound.log.empty());
}

// The error window needs sad.png and the credits need icon.png. The icon is loaded after the
// window has its title and is shown, but before its label and button are made. The failure
// therefore reaches the caller while a bare window stays open and listed.
TEST_F(popups_test, missing_icon_leaves_the_window_as_far_as_built_and_fails) {
    std::filesystem::remove(ui("sad.png"));
    std::filesystem::remove(ui("icon.png"));
    popup_windows popups(file_patcher(), sound, screen, main_place);
    EXPECT_THROW(popups.error(QStringLiteral("texte")), failure);
    EXPECT_THROW(popups.credits(), failure);
    auto open = popups.open_windows();
    ASSERT_EQ(open.size(), 2u);
    for (QWidget* w : open) {
        EXPECT_TRUE(w->isVisible());
        EXPECT_EQ(w->findChild<QLabel*>(), nullptr);
        EXPECT_EQ(w->findChild<QPushButton*>(), nullptr);
    }
    EXPECT_EQ(open[0]->windowTitle(), QStringLiteral("Erreur"));
    EXPECT_EQ(open[0]->size(), QSize(250, 100));
    EXPECT_EQ(open[1]->windowTitle(), QStringLiteral("Crédits"));
}

TEST_F(popups_test, credits_text_read_at_each_opening_in_colour009) {
    popup_windows popups(file_patcher(), sound, screen, main_place);
    popups.credits();
    QWidget* first = last(popups);
    ASSERT_NE(first, nullptr);
    auto* label = first->findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QStringLiteral("Patch\npar l'équipe\nmerci\n"));
    EXPECT_EQ(label->pos(), QPoint(5, 5));
    EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(0x00, 0x00, 0x99));
    EXPECT_TRUE(label->alignment() & Qt::AlignHCenter);
    // The width is checked as a range, from the longest line's advance up to less than 20 pixels
    // more, because the exact figure depends on the font.
    const int longest = label->fontMetrics().horizontalAdvance(QStringLiteral("par l'équipe"));
    EXPECT_GE(label->width(), longest);
    EXPECT_LT(label->width(), longest + 20);  // as wide as its longest line, not the window
    EXPECT_EQ(first->windowTitle(), QStringLiteral("Crédits"));
    EXPECT_EQ(first->size(), QSize(450, 580));
    // Centred on the test screen: (800 - 450) / 2 = 175 and (600 - 580) / 2 = 10.
    EXPECT_EQ(first->pos(), QPoint(175, 10));
    EXPECT_EQ(first->findChild<QPushButton*>()->pos(), QPoint(190, 545));

    // The file is rewritten while the first window is open; the next opening must show the new
    // text, so the text cannot be cached.
    write_text(ui("credits.txt"), "Nouveaux crédits");
    popups.credits();
    EXPECT_EQ(last(popups)->findChild<QLabel*>()->text(), QStringLiteral("Nouveaux crédits"));

    std::filesystem::remove(ui("credits.txt"));
    // A missing text fails as a missing icon does: the call throws and the window stays without a
    // label. It counts as the third open window below.
    EXPECT_THROW(popups.credits(), failure);
    EXPECT_EQ(last(popups)->findChild<QLabel*>(), nullptr);
    EXPECT_EQ(popups.open_windows().size(), 3u);
}

// This edition has its own layout: 400 by 480 with "Ok" at height 450, against 450 by 580 and 545
// in the file edition.
TEST_F(popups_test, builtin_credits_stand_at_the_main_windows_first_place) {
    popup_windows popups(builtin_patcher(), sound, screen, main_place);
    popups.credits();
    QWidget* w = last(popups);
    EXPECT_EQ(w->pos(), main_place);
    EXPECT_EQ(w->size(), QSize(400, 480));
    EXPECT_EQ(w->findChild<QPushButton*>()->pos(), QPoint(200, 450));
}

TEST_F(popups_test, success_ok_opens_credits_whose_ok_plays_main) {
    popup_windows popups(file_patcher(), sound, screen, main_place);
    popups.confirm(QStringLiteral("Bravo"));
    QWidget* success = last(popups);
    // "Ok" closes the success window and opens the credits in its place, so exactly one window is
    // left. The pointer success is not used again, since settle() may have deleted its window.
    success->findChild<QPushButton*>()->click();
    settle();
    ASSERT_EQ(popups.open_windows().size(), 1u);
    QWidget* credits = last(popups);
    EXPECT_EQ(credits->windowTitle(), QStringLiteral("Crédits"));
    EXPECT_TRUE(sound.log.empty());  // the music goes on under the credits

    credits->findChild<QPushButton*>()->click();
    settle();
    EXPECT_TRUE(popups.open_windows().empty());
    EXPECT_EQ(sound.log, std::vector<std::string>{"playmusic main"});
}

// Closing by other means only closes. No credits follow the success window, which is why the test
// opens them itself, and no music follows the credits.
TEST_F(popups_test, closing_through_the_window_system_skips_the_ok_action) {
    popup_windows popups(file_patcher(), sound, screen, main_place);
    popups.confirm(QStringLiteral("Bravo"));
    last(popups)->close();
    popups.credits();
    last(popups)->close();
    settle();
    EXPECT_TRUE(popups.open_windows().empty());
    EXPECT_TRUE(sound.log.empty());
}

TEST_F(popups_test, return_and_escape_press_ok) {
    // What "Ok" leads to differs by window: nothing for an error, the credits after a success, the
    // main music after the credits. A null next means that no window may remain.
    struct row {
        const char* name;
        std::function<void(popup_windows&)> open;
        std::vector<std::string> sound;  // after "Ok"
        const char* next;                // window open after "Ok", if any
    };
    const std::vector<row> rows = {
        {"error", [](popup_windows& p) { p.error(QStringLiteral("texte")); }, {}, nullptr},
        {"success", [](popup_windows& p) { p.confirm(QStringLiteral("Bravo")); }, {}, "Crédits"},
        {"credits", [](popup_windows& p) { p.credits(); }, {"playmusic main"}, nullptr},
    };
    for (const row& r : rows) {
        // Three windows, three keys and two receivers make 18 runs. Each has its own
        // popup_windows, so no window carries over from one run to the next.
        for (const int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
            // The key reaches "Ok", which has the focus, or the window when
            // nothing in it has.
            for (const bool to_the_window : {false, true}) {
                SCOPED_TRACE(std::string(r.name) + " key " + std::to_string(key) + (to_the_window ? " window" : " ok"));
                // The cue log belongs to the fixture and outlives each run, so it has to be
                // emptied here.
                sound.log.clear();
                popup_windows popups(builtin_patcher(), sound, screen, main_place);
                r.open(popups);
                QWidget* w = last(popups);
                auto* ok = w->findChild<QPushButton*>();
                // focusWidget() names the child that would take the keys even when the window is
                // not the active one, so this does not depend on the platform's window activation.
                ASSERT_EQ(w->focusWidget(), ok);
                QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
                // Only a press is sent, with no release, so the action has to happen on the press.
                // A key that the button ignores is passed on by Qt to the window around it.
                QCoreApplication::sendEvent(to_the_window ? w : static_cast<QWidget*>(ok), &press);
                settle();
                EXPECT_EQ(sound.log, r.sound);
                const auto open = popups.open_windows();
                if (r.next) {
                    ASSERT_EQ(open.size(), 1u);
                    EXPECT_EQ(open[0]->windowTitle(), QString::fromUtf8(r.next));
                } else {
                    EXPECT_TRUE(open.empty());
                }
            }
        }
    }
    // Other keys do nothing.
    popup_windows popups(file_patcher(), sound, screen, main_place);
    // The key goes to the window itself, and the error must still be open afterwards.
    popups.error(QStringLiteral("texte"));
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QCoreApplication::sendEvent(last(popups), &press);
    settle();
    EXPECT_EQ(popups.open_windows().size(), 1u);
}

// The pop-ups are children of the main window, so Qt deletes them with it while popups itself
// lives on. Its list must then be empty and not hold pointers to deleted windows. The main window
// sits in a unique_ptr so that it can end in the middle of the test.
TEST_F(popups_test, popups_end_with_their_main_window) {
    auto main_window = std::make_unique<QWidget>();
    popup_windows popups(file_patcher(), sound, screen, main_place, main_window.get());
    popups.error(QStringLiteral("un"));
    popups.credits();
    ASSERT_EQ(popups.open_windows().size(), 2u);
    main_window.reset();
    EXPECT_TRUE(popups.open_windows().empty());
}

TEST_F(popups_test, link_without_a_browser_copies_the_address_and_says_so) {
    const QString url = QStringLiteral("https://forum.example.org/sujet?id=42");
    for (const bool browser : {true, false}) {
        SCOPED_TRACE(browser ? "browser" : "no browser");
        // The clipboard is shared by the whole application, so each pass sets a known text first.
        // That tells an untouched clipboard from one that received the address.
        QGuiApplication::clipboard()->setText(QStringLiteral("avant"));
        popup_windows popups(file_patcher(), sound, screen, main_place);
        std::vector<QString> asked;
        // Stands in for the system's browser. Its result says whether the address was opened, and
        // false brings on the copy and the message.
        popups.set_opener([&](const QString& address) {
            asked.push_back(address);
            return browser;
        });
        popups.callback(url);
        EXPECT_EQ(asked, std::vector<QString>{url});
        EXPECT_TRUE(sound.log.empty());
        if (browser) {
            EXPECT_TRUE(popups.open_windows().empty());
            EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("avant"));
            continue;
        }
        EXPECT_EQ(QGuiApplication::clipboard()->text(), url);
        ASSERT_EQ(popups.open_windows().size(), 1u);
        QWidget* w = last(popups);
        EXPECT_EQ(w->windowTitle(), QStringLiteral("Erreur"));
        const QString said = w->findChild<QLabel*>()->text();
        EXPECT_EQ(said, file_patcher().texts.no_browser);
        // The message must name both the browser and the clipboard, so that the player knows where
        // the address went.
        EXPECT_TRUE(said.contains(QStringLiteral("navigateur")) && said.contains(QStringLiteral("presse-papiers")));
    }
}

TEST_F(popups_test, close_all_ends_every_popup) {
    popup_windows popups(builtin_patcher(), sound, screen, main_place);
    popups.error(QStringLiteral("un"));
    popups.confirm(QStringLiteral("deux"));
    popups.credits();
    // A QPointer becomes null when its object is deleted. As settle() is not called here, the
    // check below shows that close_all() deletes the windows at once and does not merely hide
    // them.
    QPointer<QWidget> first = popups.open_windows().front();
    popups.close_all();
    EXPECT_TRUE(popups.open_windows().empty());
    EXPECT_TRUE(first.isNull());
}

// Records the links that were followed; the other calls do nothing.
struct recording_popups : popups {
    std::vector<QString> opened;
    void error(const QString&) override {}
    void confirm(const QString&) override {}
    void notice(const QString&) override {}
    bool ask_stop() override { return false; }
    std::optional<play_way> ask_way_to_play(const way_question&) override { return play_way::cia; }
    void credits() override {}
    void callback(const QString& url) override { opened.push_back(url); }
};

TEST(links, open_on_the_left_button_press_with_a_pointing_hand) {
    recording_popups windows;
    link_label link(windows, QStringLiteral("https://forum.example.org/"));
    EXPECT_EQ(link.cursor().shape(), Qt::PointingHandCursor);

    // Sends a mouse event straight to the label, which need not be shown. sendEvent() returns
    // after the label has handled it, so the results can be checked at once.
    auto send = [&](QEvent::Type type, Qt::MouseButton button) {
        QMouseEvent event(type, QPointF(2, 2), link.mapToGlobal(QPointF(2, 2)), button, button, Qt::NoModifier);
        QCoreApplication::sendEvent(&link, &event);
    };
    // Neither a right press nor a left release may open the link. The left press below opens it
    // without waiting for a release, and exactly once.
    send(QEvent::MouseButtonPress, Qt::RightButton);
    send(QEvent::MouseButtonRelease, Qt::LeftButton);
    EXPECT_TRUE(windows.opened.empty());
    send(QEvent::MouseButtonPress, Qt::LeftButton);
    EXPECT_EQ(windows.opened, std::vector<QString>{QStringLiteral("https://forum.example.org/")});
}

}  // namespace
