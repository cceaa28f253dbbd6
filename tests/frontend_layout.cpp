// Both programs' windows and pop-ups as the player sees them, with the demo
// release's own pictures and texts: every widget lies inside its window, no
// two widgets overlap, no text is cut. Runs on Qt's offscreen platform, and
// under Xvfb with a window manager (ctest's layout.xvfb), where a pop-up must
// also stay above the main window once the main window is clicked.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionButton>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>

#include "assets.hpp"
#include "frontend/catalogue.hpp"
#include "frontend/mainwindow.hpp"
#include "frontend/toolkit.hpp"
#include "tempfolder.hpp"

namespace {

using namespace frontend;
namespace fs = std::filesystem;

// Processes events until done() holds or the time is up.
bool wait_for(const std::function<bool()>& done, int ms = 5000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    return true;
}

bool on_screen() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

// The size a text needs in a font, rounded up to whole pixels.
QSize text_size(const QFont& font, const QString& text) {
    const QSizeF size = QFontMetricsF(font).size(0, text);
    return {static_cast<int>(std::ceil(size.width())), static_cast<int>(std::ceil(size.height()))};
}

std::string describe(const QWidget* w) {
    QString text;
    if (auto* label = qobject_cast<const QLabel*>(w))
        text = label->pixmap().isNull() ? label->text() : QStringLiteral("(picture)");
    else if (auto* button = qobject_cast<const QPushButton*>(w))
        text = button->text();
    const QRect g = w->geometry();
    return QStringLiteral("%1 \"%2\" at (%3, %4) size %5x%6")
        .arg(QString::fromUtf8(w->metaObject()->className()), text.left(30))
        .arg(g.x())
        .arg(g.y())
        .arg(g.width())
        .arg(g.height())
        .toStdString();
}

// Whether a widget's text, or picture, fits in the room it is drawn in.
void check_content(const QWidget* w) {
    SCOPED_TRACE(describe(w));
    if (auto* label = qobject_cast<const QLabel*>(w)) {
        const QRect room = label->contentsRect();
        if (!label->pixmap().isNull()) {
            const QSizeF picture = label->pixmap().deviceIndependentSize();
            EXPECT_LE(picture.width(), room.width());
            EXPECT_LE(picture.height(), room.height());
        } else {
            EXPECT_FALSE(label->wordWrap());
            const QSize need = text_size(label->font(), label->text());
            EXPECT_GE(room.width(), need.width());
            EXPECT_GE(room.height(), need.height());
        }
    } else if (auto* button = qobject_cast<const QPushButton*>(w)) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        if (button->autoDefault() || button->isDefault()) option.features |= QStyleOptionButton::AutoDefaultButton;
        const QRect room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        const QSize need = text_size(button->font(), button->text());
        EXPECT_GE(room.width(), need.width());
        EXPECT_GE(room.height(), QFontMetricsF(button->font()).height());
    }
}

bool rows_meet(const QRect& a, const QRect& b) { return a.top() <= b.bottom() && b.top() <= a.bottom(); }

// Every widget of a window (its own top-level pop-ups aside): inside the
// window, overlapping no other, its text or picture whole; a field ends at
// least 4 px before the button of its row.
void walk(const QWidget* window, const std::string& name) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(window->isVisible());
    std::vector<const QWidget*> widgets;
    for (const QWidget* w : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (!w->isWindow() && w->isVisibleTo(window)) widgets.push_back(w);
    ASSERT_FALSE(widgets.empty());
    const QRect inside = window->rect();
    EXPECT_EQ(window->size(), window->minimumSize());
    EXPECT_EQ(window->size(), window->maximumSize());
    for (std::size_t i = 0; i < widgets.size(); ++i) {
        const QWidget* a = widgets[i];
        EXPECT_TRUE(inside.contains(a->geometry()))
            << describe(a) << " in a window of " << inside.width() << "x" << inside.height();
        check_content(a);
        for (std::size_t j = i + 1; j < widgets.size(); ++j) {
            const QWidget* b = widgets[j];
            EXPECT_FALSE(a->geometry().intersects(b->geometry())) << describe(a) << " overlaps " << describe(b);
            const QWidget* field = qobject_cast<const QLineEdit*>(a)   ? a
                                   : qobject_cast<const QLineEdit*>(b) ? b
                                                                       : nullptr;
            const QWidget* button = qobject_cast<const QPushButton*>(a)   ? a
                                    : qobject_cast<const QPushButton*>(b) ? b
                                                                          : nullptr;
            if (field && button && rows_meet(field->geometry(), button->geometry()) && button->x() > field->x()) {
                EXPECT_GE(button->x() - (field->x() + field->width()), 4)
                    << describe(field) << " / " << describe(button);
            }
        }
    }
}

// The demo release's tree of one program: its pictures and cues as the demo
// tool draws and synthesises them, its catalogue and credits text.
void make_tree(const fs::path& root, const std::string& program) {
    assets::write_pictures(program, root / "UI");
    assets::write_sounds(root / "sound");
    const fs::path demo = fs::path(TEST_SOURCE_DIR) / ".." / "resources" / "demo";
    for (const fs::path& folder : {demo / "common" / "UI", demo / program / "UI"})
        for (const auto& entry : fs::directory_iterator(folder))
            fs::copy_file(entry.path(), root / "UI" / entry.path().filename(), fs::copy_options::overwrite_existing);
}

class layout_test : public ::testing::Test {
public:
    static inline test_support::temp_folder* trees = nullptr;
    QString previous_cwd = QDir::currentPath();

    static void SetUpTestSuite() {
        trees = new test_support::temp_folder;
        for (const char* program : {"file-patcher", "builtin-patcher"}) make_tree(trees->path() / program, program);
    }
    static void TearDownTestSuite() {
        delete trees;
        trees = nullptr;
    }
    void TearDown() override { QDir::setCurrent(previous_cwd); }

    // Starts a program from its demo tree.
    static std::unique_ptr<main_window> run(const edition& ed) {
        EXPECT_TRUE(QDir::setCurrent(QString::fromStdString((trees->path() / ed.program.toStdString()).string())));
        auto w = startup(ed);
        EXPECT_TRUE(wait_for([&] { return w->isVisible() && (!on_screen() || w->windowHandle()->isExposed()); }));
        return w;
    }

    static QWidget* newest(main_window& w) {
        auto open = w.windows().open_windows();
        return open.empty() ? nullptr : open.back();
    }
};

const edition& (*const editions[])() = {file_patcher, builtin_patcher};

TEST_F(layout_test, main_windows_and_popups_fit) {
    for (auto which : editions) {
        const edition& ed = which();
        SCOPED_TRACE(ed.program.toStdString());
        const auto w = run(ed);
        const QString catalogue_file = QStringLiteral("UI/") + ed.catalogue;
        const UItxt texts = ed.format == catalogue_format::json ? load_json(catalogue_file) : loadtxt(catalogue_file);
        walk(w.get(), "main window");

        // A long path in every field: the fields keep their size.
        for (QWidget* widget : w->widgets())
            if (auto* field = qobject_cast<read_only_field*>(widget))
                field->show_path(QStringLiteral("/home/joueur/Téléchargements/sauvegardes/") +
                                 QString(80, QLatin1Char('x')) +
                                 QStringLiteral("/Le Phare de Brume (Europe) (Fr).cia"));
        walk(w.get(), "main window with long paths");

        std::vector<std::pair<std::string, std::function<void()>>> popups;
        // Every error text of the catalogue, those that say what is wrong with
        // a dump or an output included: each demo catalogue has them all.
        for (const char* key : {"hasherror",      "patcherror",       "unknowngamepatcherror", "unknowndlcpatcherror",
                                "encryptederror", "seederror",        "baddumperror",          "updateerror",
                                "dlcinbaseerror", "baseindlcerror",   "damageddumperror",      "diskfullerror",
                                "readonlyerror",  "toolargeerror",    "brokenpatcherror",      "patchkeyerror",
                                "dlccancelled",   "otherregionerror", "othertitleerror",       "otherrevisionerror",
                                "samefileerror",  "dumpgoneerror",    "dumpchangederror"}) {
            const bool optional = (std::string(key) == "patcherror" && !ed.has_patch_row) ||
                                  (std::string(key) == "patchkeyerror" && !ed.has_patch_row) ||
                                  (std::string(key) == "dlccancelled" && ed.has_patch_row);
            if (optional && !texts.count(QString::fromLatin1(key))) continue;
            SCOPED_TRACE(key);
            ASSERT_TRUE(texts.count(QString::fromLatin1(key)));
            // at most three lines of at most 35 characters, with the longest
            // words the program puts in their places
            QString text = lookup(texts, QString::fromLatin1(key));
            if (std::string(key) == "otherregionerror") {
                QString longest_region;
                for (const char letter : {'J', 'E', 'P', 'K', 'C', 'W'})
                    if (QString::fromUtf8(region_name(letter)).size() > longest_region.size())
                        longest_region = QString::fromUtf8(region_name(letter));
                text.replace(QStringLiteral("%1"), longest_region).replace(QStringLiteral("%2"), longest_region);
            }
            if (std::string(key) == "otherrevisionerror")
                text.replace(QStringLiteral("%1"), QStringLiteral("v1.10.2"))
                    .replace(QStringLiteral("%2"), QStringLiteral("v1.10.2"));
            const QStringList lines = text.split(QLatin1Char('\n'));
            EXPECT_LE(lines.size(), 3);
            for (const QString& line : lines) EXPECT_LE(line.size(), 35) << line.toStdString();
            // A cancel's text comes in a notice, the others in an error pop-up.
            if (std::string(key) == "dlccancelled")
                popups.emplace_back(key, [&, text] { w->windows().notice(text); });
            else
                popups.emplace_back(key, [&, text] { w->windows().error(text); });
        }
        // A DLC output that fails after the game's was written: its text and
        // one line more.
        if (!ed.has_patch_row) {
            const QString more = lookup(texts, QStringLiteral("gameonlywritten"));
            EXPECT_FALSE(more.contains(QLatin1Char('\n')));
            EXPECT_LE(more.size(), 35);
            for (const char* key : {"unknowndlcpatcherror", "diskfullerror", "readonlyerror", "toolargeerror"})
                popups.emplace_back(std::string(key) + " + gameonlywritten", [&, key, more] {
                    w->windows().error(lookup(texts, QString::fromLatin1(key)) + QLatin1Char('\n') + more);
                });
        }
        popups.emplace_back("no browser", [&] { w->windows().error(ed.texts.no_browser); });
        // A folder form refused for names a card takes for one, in the
        // built-in words (no demo catalogue has them).
        const QStringList clash_lines = ed.texts.case_clash.split(QLatin1Char('\n'));
        EXPECT_LE(clash_lines.size(), 3);
        for (const QString& line : clash_lines) EXPECT_LE(line.size(), 35) << line.toStdString();
        popups.emplace_back("caseclasherror", [&] { w->windows().error(ed.texts.case_clash); });
        popups.emplace_back("patchconfirm",
                            [&] { w->windows().confirm(lookup(texts, QStringLiteral("patchconfirm"))); });
        popups.emplace_back("credits", [&] { w->windows().credits(); });
        for (const auto& [name, open] : popups) {
            open();
            QWidget* popup = newest(*w);
            ASSERT_NE(popup, nullptr);
            EXPECT_TRUE(wait_for([&] { return !on_screen() || popup->windowHandle()->isExposed(); }));
            walk(popup, name);
            EXPECT_NE(popup->findChild<QPushButton*>(), nullptr);
            popup->close();
        }

        // The question when the main window is closed during a patch: walked
        // while it is open, then answered as Escape does (the patch goes on).
        bool walked = false;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible() || (on_screen() && !box->windowHandle()->isExposed())) return;
            walk(box, "the question on closing");
            EXPECT_EQ(box->windowTitle(), ed.texts.stop_title);
            walked = true;
            box->reject();
        });
        poll.start(20);
        EXPECT_FALSE(w->windows().ask_stop()) << "Escape goes on with the patch";
        EXPECT_TRUE(walked);

        // The question before an apply into a card's root or an emulator's
        // folder, with the built-in texts: walked while open, then cancelled.
        const edition_texts& t = ed.texts;
        for (const auto& [name, question] :
             {std::pair{"the question on a card",
                        way_question{t.way_title, t.card_question, t.cia_way, t.luma_way, t.way_cancel}},
              std::pair{"the question in an emulator's folder",
                        way_question{t.way_title, t.emulator_question, t.cia_way, t.emulator_way, t.way_cancel}}}) {
            bool seen = false;
            QTimer look;
            QObject::connect(&look, &QTimer::timeout, [&, name = name] {
                auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget());
                if (!box || !box->isVisible() || (on_screen() && !box->windowHandle()->isExposed())) return;
                walk(box, name);
                EXPECT_EQ(box->windowTitle(), t.way_title);
                EXPECT_EQ(box->findChildren<QPushButton*>().size(), 3);
                seen = true;
                box->reject();
            });
            look.start(20);
            EXPECT_FALSE(w->windows().ask_way_to_play(question).has_value()) << "cancelled";
            EXPECT_TRUE(seen) << name;
        }
        // Where the outputs went, the DLC's CIA line added: within the
        // success pop-up.
        for (const QString& said :
             {t.luma_done + QLatin1Char('\n') + t.dlc_cia_done, t.emulator_done + QLatin1Char('\n') + t.dlc_cia_done}) {
            const QStringList lines = said.split(QLatin1Char('\n'));
            EXPECT_LE(lines.size(), 4);
            for (const QString& line : lines) EXPECT_LE(line.size(), 35) << line.toStdString();
            w->windows().confirm(said);
            QWidget* popup = newest(*w);
            ASSERT_NE(popup, nullptr);
            EXPECT_TRUE(wait_for([&] { return !on_screen() || popup->windowHandle()->isExposed(); }));
            walk(popup, said.toStdString());
            popup->close();
        }
    }
}

// The progress window with each of its texts, the output's caption
// included; its title, the program's, whole.
TEST_F(layout_test, the_progress_window_fits_its_texts) {
    for (auto which : editions) {
        const edition& ed = which();
        SCOPED_TRACE(ed.program.toStdString());
        const auto w = run(ed);
        engine::progress job;
        w->progress().open(job);
        QDialog* window = w->progress().window();
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->windowTitle(), w->windowTitle());
        EXPECT_TRUE(wait_for([&] { return !on_screen() || window->windowHandle()->isExposed(); }));
        const QSize size = window->size();
        for (const engine::stage stage : {engine::stage::digest, engine::stage::apply, engine::stage::verify})
            for (const QString& caption : {QString(), QStringLiteral("Jeu de base (1/2)"), QStringLiteral("DLC (2/2)"),
                                           QStringLiteral("Jeu de base"), QStringLiteral("DLC")}) {
                const QString text = stage_text(ed.texts, stage, caption);
                w->progress().update(stage, caption, 5, 10);
                QCoreApplication::processEvents();
                walk(window, text.toStdString());
                EXPECT_EQ(window->size(), size) << "the window keeps its size";
            }
        // its title in a bold font a fifth larger than the programs' fits
        // beside the icon and buttons of a title bar (110 px under openbox)
        QFont bold = window->font();
        bold.setBold(true);
        EXPECT_LE(QFontMetrics(bold).horizontalAdvance(window->windowTitle()) * 6 / 5 + 110, window->width());
        w->progress().close();
    }
}

// Another system's font engine or style may make a field wider than here:
// the field then gives way to its button and to the window's edge.
TEST_F(layout_test, wider_fields_give_way_to_their_buttons) {
    for (auto which : editions) {
        edition wide = which();
        SCOPED_TRACE(wide.program.toStdString());
        for (widget_spec& spec : wide.widgets)
            if (spec.kind == widget_kind::field) spec.chars *= 3;
        const auto w = run(wide);
        walk(w.get(), "main window with wide fields");
    }
}

TEST_F(layout_test, fields_show_the_end_of_a_long_path) {
    const auto w = run(builtin_patcher());
    auto* field = qobject_cast<read_only_field*>(w->widgets()[2]);
    ASSERT_NE(field, nullptr);
    const QString path =
        QStringLiteral("/home/joueur/Téléchargements/un dossier au nom très long/encore/Phare (Fr).cia");
    ASSERT_GT(field->fontMetrics().horizontalAdvance(path), field->width());
    emit w->control().field_changed(selection::gamepath, path);
    // with the system's separators
    EXPECT_EQ(field->text(), QDir::toNativeSeparators(path));
    EXPECT_EQ(field->toolTip(), QDir::toNativeSeparators(path));
    EXPECT_EQ(field->cursorPosition(), path.size());
    field->grab();  // lays the text out as painted
    // The cursor, after the last character, stands in sight at the right:
    // the text is scrolled to its end.
    const QRect cursor = field->inputMethodQuery(Qt::ImCursorRectangle).toRect();
    EXPECT_GT(cursor.x(), field->width() / 2);
    EXPECT_LE(cursor.x(), field->contentsRect().right());

    emit w->control().field_changed(selection::gamepath, QString());
    EXPECT_TRUE(field->toolTip().isEmpty());
}

// Client windows of the X server, bottom to top, as the window manager stacks them.
std::vector<WId> stacking() {
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST_STACKING")});
    if (!xprop.waitForFinished(5000)) return {};
    std::vector<WId> ids;
    const QString out = QString::fromLatin1(xprop.readAllStandardOutput());
    for (const auto& m : QRegularExpression(QStringLiteral("0x[0-9a-fA-F]+")).globalMatch(out))
        ids.push_back(static_cast<WId>(m.captured(0).toULongLong(nullptr, 16)));
    return ids;
}

bool window_manager() {
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
    return xprop.waitForFinished(5000) && xprop.exitCode() == 0 && xprop.readAllStandardOutput().contains("window id");
}

// Position of id in the stacking order, -1 when it is not there.
long stack_place(WId id) {
    const auto order = stacking();
    const auto found = std::find(order.begin(), order.end(), id);
    return found == order.end() ? -1 : found - order.begin();
}

TEST_F(layout_test, popup_stays_above_the_main_window_when_the_main_window_is_clicked) {
    if (!on_screen() || !window_manager())
        GTEST_SKIP() << "needs an X server with a window manager (ctest -R layout.xvfb)";
    const auto w = run(builtin_patcher());
    w->windows().error(QStringLiteral("Erreur de test"));
    QWidget* popup = newest(*w);
    ASSERT_NE(popup, nullptr);
    EXPECT_TRUE(popup->isWindow());
    EXPECT_FALSE(popup->isModal());
    ASSERT_TRUE(wait_for([&] { return popup->windowHandle()->isExposed() && stack_place(popup->winId()) >= 0; }));
    ASSERT_GE(stack_place(w->winId()), 0);

    // A click on the main window, away from the pop-up: the window manager
    // raises and activates the main window.
    const QPoint corner = w->mapToGlobal(QPoint(3, 3));
    ASSERT_FALSE(popup->frameGeometry().contains(corner));
    QProcess::execute(QStringLiteral("xdotool"),
                      {QStringLiteral("mousemove"), QString::number(corner.x()), QString::number(corner.y()),
                       QStringLiteral("click"), QStringLiteral("1")});
    EXPECT_TRUE(wait_for([&] { return w->isActiveWindow(); }, 3000));
    wait_for([] { return false; }, 300);
    EXPECT_GT(stack_place(popup->winId()), stack_place(w->winId()));

    // The same when the program raises its main window itself.
    w->raise();
    w->activateWindow();
    wait_for([] { return false; }, 300);
    EXPECT_GT(stack_place(popup->winId()), stack_place(w->winId()));
    EXPECT_TRUE(popup->isVisible());
}

// Keys typed on the X server's keyboard reach the pop-up's "Ok", also after
// the main window was clicked and the pop-up activated again.
TEST_F(layout_test, popup_answers_the_keyboard) {
    if (!on_screen() || !window_manager())
        GTEST_SKIP() << "needs an X server with a window manager (ctest -R layout.xvfb)";
    const auto w = run(file_patcher());
    for (const char* key : {"Return", "Escape"}) {
        SCOPED_TRACE(key);
        w->windows().error(QStringLiteral("Erreur de test"));
        QWidget* popup = newest(*w);
        ASSERT_TRUE(wait_for([&] { return popup->windowHandle()->isExposed(); }));
        const QPoint corner = w->mapToGlobal(QPoint(200, 5));
        QProcess::execute(QStringLiteral("xdotool"),
                          {QStringLiteral("mousemove"), QString::number(corner.x()), QString::number(corner.y()),
                           QStringLiteral("click"), QStringLiteral("1")});
        EXPECT_TRUE(wait_for([&] { return w->isActiveWindow(); }, 3000));
        QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"),
                                                      QString::number(popup->winId())});
        EXPECT_TRUE(wait_for([&] { return popup->isActiveWindow(); }, 3000));
        QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QString::fromLatin1(key)});
        EXPECT_TRUE(wait_for([&] { return w->windows().open_windows().empty(); }, 3000));
    }
}

TEST_F(layout_test, startup_failure_box_is_french) {
    if (!on_screen()) GTEST_SKIP() << "the report box shows only on a screen";
    const fs::path tree = trees->path() / "broken";
    fs::remove_all(tree);
    make_tree(tree, "builtin-patcher");
    fs::remove(tree / "UI" / "logo.png");
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(tree.string())));

    QString text;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            text = box->text();
            box->accept();
        }
    });
    poll.start(50);
    testing::internal::CaptureStderr();
    EXPECT_EQ(start(builtin_patcher()), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(text.startsWith(QStringLiteral("Le programme ne peut pas démarrer : impossible de lire l'image")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QString::fromStdString((tree / "UI" / "logo.png").string()))) << text.toStdString();
}

}  // namespace
