// Both programs' start-up and main window, built from a small resource tree
// that the test makes (tiny pictures, short WAV cues, catalogues), on Qt's
// offscreen platform and SDL's dummy audio driver.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDataStream>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QGuiApplication>
#include <QHeaderView>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSet>
#include <QTimer>
#include <QTreeView>
#include <QUrl>
#include <QWindow>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "build_settings.hpp"
#include "frontend/failure.hpp"
#include "frontend/mainwindow.hpp"
#include "frontend/popupwindows.hpp"
#include "frontend/sound.hpp"
#include "tempfolder.hpp"

// Texts as text in the failure messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

using namespace frontend;

void write_bytes(const std::string& path, const QByteArray& bytes) {
    QFile out(QString::fromStdString(path));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(bytes);
}

// 20 ms of silence: 16-bit mono PCM at 8000 Hz.
QByteArray short_wav() {
    const quint32 samples = 160;
    QByteArray wav;
    QDataStream out(&wav, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    out.writeRawData("RIFF", 4);
    out << quint32(36 + samples * 2);
    out.writeRawData("WAVEfmt ", 8);
    out << quint32(16) << quint16(1) << quint16(1) << quint32(8000) << quint32(16000) << quint16(2) << quint16(16);
    out.writeRawData("data", 4);
    out << quint32(samples * 2);
    for (quint32 i = 0; i < samples; ++i) out << qint16(0);
    return wav;
}

void write_png(const std::string& path, QSize size) {
    QImage picture(size, QImage::Format_ARGB32);
    picture.fill(QColor(30, 90, 160));
    ASSERT_TRUE(picture.save(QString::fromStdString(path), "PNG"));
}

// A release tree for both programs in one folder, which is the working
// directory (the resource base) while the test runs.
class editions_test : public ::testing::Test {
public:
    test_support::temp_folder dir;
    QString previous_cwd = QDir::currentPath();

    void SetUp() override {
        std::filesystem::create_directories(dir.path() / "UI");
        std::filesystem::create_directories(dir.path() / "sound");
        for (const char* icon : {"icon.png", "sad.png", "sadicon.png", "happy.png", "discord.png", "web.png"})
            write_png(ui(icon), {16, 16});
        write_png(ui("logo.png"), {200, 120});
        write_png(ui("plumeau.png"), {100, 40});
        write_bytes(ui("credits.txt"), "Merci\n");
        write_bytes(ui("msg.json"), R"j({"patchtitle": "Patcheur (fichier)", "hasherror": "Mauvaise rom"})j");
        write_bytes(ui("msg_cmn.txt"),
                    "#patchtitle\nPatcheur intégré\n#version\nv1.2\n#gamename\njeu.cia\n"
                    "#dlcname\ndlc.cia\n");
        for (const char* cue : {"main", "open", "explore0", "explore1", "explore2", "explore3", "close", "objection",
                                "prendca", "applied", "credits"})
            write_bytes(dir.file(std::string("sound/") + cue + ".wav"), short_wav());
        ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(dir.path().string())));
    }
    void TearDown() override { QDir::setCurrent(previous_cwd); }

    std::string ui(const char* name) const { return dir.file(std::string("UI/") + name); }
};

void check_window(main_window& w, const edition& ed, const QString& title) {
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.windowTitle(), title);
    EXPECT_FALSE(w.windowIcon().isNull());
    EXPECT_EQ(w.size(), QSize(ed.width, ed.height));
    EXPECT_EQ(w.minimumSize(), w.maximumSize());
    EXPECT_EQ(w.pos(), centred(QGuiApplication::primaryScreen()->size(), w.size()));

    ASSERT_EQ(w.widgets().size(), ed.widgets.size());
    for (std::size_t i = 0; i < ed.widgets.size(); ++i) {
        const widget_spec& spec = ed.widgets[i];
        QWidget* widget = w.widgets()[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(widget->parentWidget(), &w);
        EXPECT_EQ(widget->pos(), QPoint(spec.x, spec.y));
        EXPECT_EQ(widget->size(), widget->sizeHint());
        switch (spec.kind) {
            case widget_kind::field: {
                auto* field = qobject_cast<QLineEdit*>(widget);
                ASSERT_NE(field, nullptr);
                EXPECT_TRUE(field->isReadOnly());
                EXPECT_TRUE(field->isEnabled());  // the player can select and copy
                EXPECT_TRUE(field->text().isEmpty());
                const int text = spec.chars * field->fontMetrics().horizontalAdvance(QLatin1Char('0'));
                EXPECT_GE(field->width(), text);
                EXPECT_LE(field->width(), text + 24);  // the frame and margins only
                break;
            }
            case widget_kind::button: {
                auto* button = qobject_cast<QPushButton*>(widget);
                ASSERT_NE(button, nullptr);
                EXPECT_EQ(button->text(), spec.text);
                EXPECT_EQ(button->isEnabled(), spec.enabled);
                EXPECT_EQ(button->style() == classic_style(), ed.buttons == button_kind::classic);
                break;
            }
            case widget_kind::picture:
            case widget_kind::picture_link: {
                auto* label = qobject_cast<QLabel*>(widget);
                ASSERT_NE(label, nullptr);
                EXPECT_FALSE(label->pixmap().isNull());
                break;
            }
            case widget_kind::label:
                EXPECT_EQ(qobject_cast<QLabel*>(widget)->text(), spec.text);
                break;
            case widget_kind::text_link:
            case widget_kind::catalogue_label:
                break;
        }
        if (spec.kind == widget_kind::picture_link || spec.kind == widget_kind::text_link) {
            EXPECT_EQ(widget->cursor().shape(), Qt::PointingHandCursor);
            EXPECT_EQ(qobject_cast<link_label*>(widget)->url(), spec.url);
        }
    }
}

TEST_F(editions_test, file_patcher_window) {
    const auto w = startup(file_patcher());
    check_window(*w, file_patcher(), QStringLiteral("Patcheur (fichier)"));
    EXPECT_FALSE(w->applybutton()->isEnabled());
    // The DLC row's button is the eleventh widget, created disabled.
    auto* dlc_button = qobject_cast<QPushButton*>(w->widgets()[10]);
    EXPECT_EQ(dlc_button->pos(), QPoint(332, 402));
    EXPECT_FALSE(dlc_button->isEnabled());
    EXPECT_EQ(qobject_cast<link_label*>(w->widgets()[16])->url(), QString::fromUtf8(settings::chat_url));
}

TEST_F(editions_test, builtin_patcher_window) {
    const auto w = startup(builtin_patcher());
    check_window(*w, builtin_patcher(), QStringLiteral("Patcheur intégré"));
    auto* link = qobject_cast<QLabel*>(w->widgets()[12]);
    EXPECT_EQ(link->text(), QStringLiteral("Forum Plumeau"));
    EXPECT_EQ(link->palette().color(QPalette::WindowText), QColor(0, 0, 255));
    EXPECT_FALSE(link->font().underline());
    EXPECT_EQ(qobject_cast<QLabel*>(w->widgets()[13])->text(), QStringLiteral("v1.2"));
}

TEST_F(editions_test, fields_and_apply_button_follow_the_controller) {
    const auto w = startup(builtin_patcher());
    emit w->control().field_changed(selection::dlcpath, QStringLiteral("/jeux/dlc.cia"));
    emit w->control().apply_button_changed(true);
    EXPECT_EQ(qobject_cast<QLineEdit*>(w->widgets()[5])->text(),
              QDir::toNativeSeparators(QStringLiteral("/jeux/dlc.cia")));
    EXPECT_TRUE(w->applybutton()->isEnabled());
}

TEST_F(editions_test, credits_button_opens_credits_and_plays_its_loop) {
    const auto w = startup(file_patcher());
    auto* sound = dynamic_cast<sound_channel*>(&w->sound());
    ASSERT_NE(sound, nullptr);
    std::mutex lock;
    std::vector<std::string> started;
    sound->set_started_hook([&](const std::string& cue, bool loop) {
        std::lock_guard<std::mutex> hold(lock);
        started.push_back(cue + (loop ? " loop" : " once"));
    });
    qobject_cast<QPushButton*>(w->widgets()[15])->click();
    ASSERT_EQ(w->windows().open_windows().size(), 1u);
    EXPECT_EQ(w->windows().open_windows()[0]->windowTitle(), QStringLiteral("Crédits"));
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(started, std::vector<std::string>{"credits loop"});
    sound->set_started_hook({});
}

TEST_F(editions_test, closing_the_main_window_closes_the_popups) {
    const auto w = startup(builtin_patcher());
    w->windows().error(QStringLiteral("Erreur de test"));
    w->windows().credits();
    ASSERT_EQ(w->windows().open_windows().size(), 2u);
    w->close();
    EXPECT_TRUE(w->windows().open_windows().empty());
}

TEST_F(editions_test, startup_failures_name_the_missing_thing) {
    struct row {
        const edition& (*which)();
        const char* remove;     // file to remove, relative to the tree
        const char* catalogue;  // or a catalogue text to write instead
        const char* named;      // what the report names
    };
    for (const row& r : {
             row{file_patcher, "UI/msg.json", nullptr, "msg.json"},
             row{file_patcher, nullptr, R"({"hasherror": "x"})", "patchtitle"},
             row{file_patcher, "UI/plumeau.png", nullptr, "plumeau.png"},
             row{file_patcher, "UI/web.png", nullptr, "web.png"},
             row{file_patcher, "UI/icon.png", nullptr, "icon.png"},
             row{file_patcher, "sound/main.wav", nullptr, "main"},
             row{builtin_patcher, nullptr, "#patchtitle\nP\n#version\nv\n#gamename\njeu.cia\n", "dlcname"},
             row{builtin_patcher, nullptr, "#patchtitle\nP\n#gamename\nj\n#dlcname\nd\n", "version"},
             row{builtin_patcher, "UI/logo.png", nullptr, "logo.png"},
         }) {
        SCOPED_TRACE(r.named);
        TearDown();
        SetUp();
        const edition& ed = r.which();
        if (r.remove) std::filesystem::remove(dir.file(r.remove));
        if (r.catalogue) write_bytes(ui(ed.catalogue.toUtf8().constData()), r.catalogue);
        try {
            startup(ed);
            ADD_FAILURE() << "start-up went on";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(r.named), std::string::npos) << e.what();
        }
    }

    // For main(): the report goes to stderr and no window is left.
    std::filesystem::remove(ui("logo.png"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(start(builtin_patcher()), nullptr);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("logo.png"), std::string::npos) << report;
    // written in the system's 8-bit encoding (UTF-8 on Linux, the ANSI code page on Windows)
    const std::string french =
        QStringLiteral("Le programme ne peut pas démarrer : impossible de lire l'image").toLocal8Bit().toStdString();
    EXPECT_NE(report.find(french), std::string::npos) << report;
    EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty() ||
                std::none_of(QApplication::topLevelWidgets().begin(), QApplication::topLevelWidgets().end(),
                             [](QWidget* w) { return w->isVisible(); }));
}

// Tab goes through the widgets that take the focus row by row, left to right;
// Return presses the button that has the focus.
TEST_F(editions_test, keyboard_follows_the_rows) {
    for (auto which : {file_patcher, builtin_patcher}) {
        const edition& ed = which();
        SCOPED_TRACE(ed.program.toStdString());
        const auto w = startup(ed);
        std::vector<QWidget*> focusable;
        for (QWidget* widget : w->widgets())
            if ((widget->focusPolicy() & Qt::TabFocus) && widget->isEnabled()) focusable.push_back(widget);
        ASSERT_GE(focusable.size(), 5u);
        std::vector<QWidget*> chain{focusable.front()};
        for (QWidget* next = chain.back()->nextInFocusChain(); next != chain.front(); next = next->nextInFocusChain())
            if (std::find(focusable.begin(), focusable.end(), next) != focusable.end()) chain.push_back(next);
        ASSERT_EQ(chain.size(), focusable.size());
        for (std::size_t i = 1; i < chain.size(); ++i) {
            const QRect a = chain[i - 1]->geometry();
            const QRect b = chain[i]->geometry();
            SCOPED_TRACE(i);
            const bool same_row = a.top() <= b.bottom() && b.top() <= a.bottom();
            if (same_row)
                EXPECT_GT(b.left(), a.left());
            else
                EXPECT_GT(b.top(), a.bottom());
        }

        // The links come last, after "Crédits".
        EXPECT_NE(qobject_cast<link_label*>(chain.back()), nullptr);
        QPushButton* credits = nullptr;
        for (QWidget* widget : chain)
            if (auto* b = qobject_cast<QPushButton*>(widget); b && b->text() == QStringLiteral("Crédits")) credits = b;
        ASSERT_NE(credits, nullptr);
        QKeyEvent key(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QCoreApplication::sendEvent(credits, &key);
        ASSERT_EQ(w->windows().open_windows().size(), 1u);
        EXPECT_EQ(w->windows().open_windows()[0]->windowTitle(), QStringLiteral("Crédits"));
        // Return in a field does nothing.
        QKeyEvent again(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QCoreApplication::sendEvent(chain.front(), &again);
        EXPECT_EQ(w->windows().open_windows().size(), 1u);
    }
}

// What a screen reader is told, read through Qt's accessibility interfaces:
// each field named by its row's label (its buddy), each "Parcourir" by its
// row, the links as links that Tab reaches and Return opens, the pictures by
// what they show.
TEST_F(editions_test, a_screen_reader_hears_each_row_and_link) {
    for (auto which : {file_patcher, builtin_patcher}) {
        const edition& ed = which();
        SCOPED_TRACE(ed.program.toStdString());
        const auto w = startup(ed);
        QStringList opened;
        w->windows().set_opener([&](const QString& url) {
            opened << url;
            return true;
        });
        auto name = [](QWidget* widget) {
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(widget);
            return a ? a->text(QAccessible::Name) : QString();
        };
        auto role = [](QWidget* widget) {
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(widget);
            return a ? a->role() : QAccessible::NoRole;
        };
        QLabel* label = nullptr;
        QSet<QString> button_names;
        int links = 0;
        for (std::size_t i = 0; i < ed.widgets.size(); ++i) {
            const widget_spec& spec = ed.widgets[i];
            QWidget* widget = w->widgets()[i];
            SCOPED_TRACE(spec.text.toStdString());
            switch (spec.kind) {
                case widget_kind::label:
                    label = qobject_cast<QLabel*>(widget);
                    break;
                case widget_kind::field: {
                    ASSERT_NE(label, nullptr);
                    EXPECT_EQ(label->buddy(), widget);
                    QString expected = label->text();
                    expected.chop(1);  // its colon
                    EXPECT_EQ(name(widget), expected);
                    break;
                }
                case widget_kind::button:
                    if (spec.text == QStringLiteral("Parcourir")) {
                        ASSERT_NE(label, nullptr);
                        EXPECT_TRUE(name(widget).startsWith(QStringLiteral("Parcourir : ")));
                        EXPECT_TRUE(name(widget).endsWith(name(label->buddy())));
                        button_names << name(widget);
                    }
                    break;
                case widget_kind::picture:
                    EXPECT_FALSE(name(widget).isEmpty());
                    break;
                case widget_kind::picture_link:
                case widget_kind::text_link: {
                    ++links;
                    EXPECT_EQ(role(widget), QAccessible::Link);
                    EXPECT_EQ(name(widget), spec.name);
                    EXPECT_TRUE(widget->focusPolicy() & Qt::TabFocus);
                    QKeyEvent key(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
                    QCoreApplication::sendEvent(widget, &key);
                    EXPECT_EQ(opened.size(), links);
                    EXPECT_EQ(opened.back(), spec.url);
                    QAccessible::queryAccessibleInterface(widget)->actionInterface()->doAction(
                        QAccessibleActionInterface::pressAction());
                    EXPECT_EQ(opened.size(), links + 1);
                    opened.removeLast();
                    break;
                }
                case widget_kind::catalogue_label:
                    break;
            }
        }
        EXPECT_EQ(button_names.size(), ed.has_patch_row ? 4 : 3);  // one name per row
        EXPECT_GE(links, 1);
        // The logo says the window's title.
        EXPECT_EQ(name(w->widgets()[0]), w->windowTitle());
    }
}

// Drops as the window system delivers them, through Qt's event API.
class drop_test : public editions_test {
public:
    // Sends a drag's enter, move and drop of paths at pos of the main window;
    // true when the window accepted the drop.
    static bool drop(main_window& w, const QStringList& paths, QPoint pos) {
        QMimeData mime;
        QList<QUrl> urls;
        for (const QString& p : paths) urls << QUrl::fromLocalFile(p);
        mime.setUrls(urls);
        QDragEnterEvent enter(pos, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&w, &enter);
        if (!enter.isAccepted()) return false;
        QDropEvent dropped(QPointF(pos), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&w, &dropped);
        QCoreApplication::processEvents();  // the work starts once the drop has returned
        return dropped.isAccepted();
    }
    // A drag as the window system hands it over: to the window, which routes
    // it to the widget that takes drops under the pointer. It enters at the
    // first point, moves through the others and is dropped at the last; the
    // answer at each point (taken there or not), and whether the drop was.
    struct drag_result {
        std::vector<bool> answers;
        bool dropped = false;
    };
    static drag_result drag(main_window& w, const QStringList& paths, const std::vector<QPoint>& points) {
        QMimeData mime;
        QList<QUrl> urls;
        for (const QString& p : paths) urls << QUrl::fromLocalFile(p);
        mime.setUrls(urls);
        QWindow* window = w.windowHandle();
        drag_result r;
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (i == 0) {
                QDragEnterEvent enter(points[i], Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
                QCoreApplication::sendEvent(window, &enter);
                r.answers.push_back(enter.isAccepted() && enter.dropAction() != Qt::IgnoreAction);
            } else {
                QDragMoveEvent move(points[i], Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
                QCoreApplication::sendEvent(window, &move);
                r.answers.push_back(move.isAccepted() && move.dropAction() != Qt::IgnoreAction);
            }
        }
        QDropEvent dropped(QPointF(points.back()), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &dropped);
        QCoreApplication::processEvents();  // the work starts once the drop has returned
        r.dropped = dropped.isAccepted() && dropped.dropAction() != Qt::IgnoreAction;
        return r;
    }
    static QPoint on(main_window& w, std::size_t widget) { return w.widgets()[widget]->geometry().center(); }
    static QString field(main_window& w, std::size_t widget) {
        return qobject_cast<QLineEdit*>(w.widgets()[widget])->text();
    }
};

TEST_F(drop_test, a_row_takes_what_its_dialog_would) {
    const QString folder = QString::fromStdString(dir.file("sortie"));
    std::filesystem::create_directory(dir.path() / "sortie");
    const QString text = QString::fromStdString(dir.file("notes.txt"));
    write_bytes(dir.file("notes.txt"), "pas une rom\n");
    write_bytes(ui("msg_cmn.txt"),
                "#patchtitle\nPatcheur intégré\n#version\nv1.2\n#gamename\njeu.cia\n"
                "#dlcname\ndlc.cia\n#hasherror\nMauvaise rom\n");

    // builtin-patcher: rows game (2), DLC (6), output (9)
    auto b = startup(builtin_patcher());
    EXPECT_FALSE(drop(*b, {text}, on(*b, 8))) << "a file on the output row";
    EXPECT_FALSE(drop(*b, {folder}, on(*b, 2))) << "a folder on the game row";
    EXPECT_FALSE(drop(*b, {text, text}, on(*b, 2))) << "two files on one row";
    EXPECT_TRUE(drop(*b, {folder}, on(*b, 8)));
    EXPECT_EQ(field(*b, 8), folder);
    // a file that is no dump: refused by the row's check, with its pop-up
    EXPECT_TRUE(drop(*b, {text}, on(*b, 5)));
    EXPECT_TRUE(field(*b, 5).isEmpty());
    ASSERT_EQ(b->windows().open_windows().size(), 1u);
    EXPECT_EQ(b->windows().open_windows()[0]->windowTitle(), QStringLiteral("Erreur"));
    // while that pop-up is open no drop is taken
    EXPECT_FALSE(drop(*b, {folder}, on(*b, 8)));
    b.reset();  // one sound channel at a time

    // file-patcher: its disabled DLC row takes nothing
    const auto f = startup(file_patcher());
    EXPECT_FALSE(drop(*f, {text}, on(*f, 9)));
    EXPECT_TRUE(drop(*f, {folder}, on(*f, 12)));
    EXPECT_EQ(field(*f, 12), folder);
}

// The answer follows the row under the pointer at each move, whatever the
// rows the drag crossed before: a folder brought across the game and DLC
// rows onto the output row is taken there, and one taken on the output row
// then brought back onto the game row is not.
TEST_F(drop_test, the_answer_follows_the_row_under_the_pointer) {
    const QString folder = QString::fromStdString(dir.file("sortie"));
    std::filesystem::create_directory(dir.path() / "sortie");
    write_bytes(ui("msg_cmn.txt"),
                "#patchtitle\nPatcheur intégré\n#version\nv1.2\n#gamename\njeu.cia\n"
                "#dlcname\ndlc.cia\n#hasherror\nMauvaise rom\n");
    write_bytes(ui("msg.json"), R"j({"patchtitle": "Patcheur (fichier)"})j");
    const struct {
        const edition& (*which)();
        std::size_t game, dlc, output;  // the rows' fields in the widget table
    } editions[] = {{builtin_patcher, 2, 5, 8}, {file_patcher, 6, 9, 12}};
    for (const auto& e : editions) {
        SCOPED_TRACE(e.which().program.toStdString());
        auto w = startup(e.which());
        const drag_result across = drag(*w, {folder}, {on(*w, e.game), on(*w, e.dlc), on(*w, e.output)});
        EXPECT_EQ(across.answers, (std::vector<bool>{false, false, true}));
        EXPECT_TRUE(across.dropped);
        EXPECT_EQ(field(*w, e.output), folder);

        const QString other = QString::fromStdString(dir.file("autre"));
        std::filesystem::create_directory(dir.path() / "autre");
        const drag_result back = drag(*w, {other}, {on(*w, e.output), on(*w, e.dlc), on(*w, e.game)});
        EXPECT_EQ(back.answers, (std::vector<bool>{true, false, false}));
        EXPECT_FALSE(back.dropped);
        EXPECT_EQ(field(*w, e.output), folder);
        std::filesystem::remove(dir.path() / "autre");
    }
}

TEST_F(drop_test, files_dropped_anywhere_go_to_the_rows_their_kind_fits) {
    const QString folder = QString::fromStdString(dir.file("sortie"));
    std::filesystem::create_directory(dir.path() / "sortie");
    const QString patch = QString::fromStdString(dir.file("abime.qmpatch"));
    write_bytes(dir.file("abime.qmpatch"), QByteArray("QMP\0\0\x06", 6) + QByteArray(100, 'x'));
    write_bytes(ui("msg.json"), R"j({"patchtitle": "Patcheur (fichier)", "patcherror": "Mauvais patch"})j");

    const auto f = startup(file_patcher());
    // on the logo, in the drop's order: the folder goes to the output row,
    // the patch file to the patch row, whose check refuses it (cut short)
    // with its pop-up
    EXPECT_TRUE(drop(*f, {folder, patch}, on(*f, 0)));
    EXPECT_EQ(field(*f, 12), folder);
    EXPECT_TRUE(field(*f, 3).isEmpty());
    ASSERT_EQ(f->windows().open_windows().size(), 1u);
    auto* text = f->windows().open_windows()[0]->findChild<QLabel*>();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), QStringLiteral("Mauvais patch"));
}

// The texts of the programs' open-file and choose-folder dialogs (shortcut
// marks left out), read while each is open, then cancelled.
struct dialog_texts {
    QString title, look_in, filename, file_type;
    QStringList buttons;
    QStringList rows;      // each row of the file list: "name | size | type | date"
    bool settled = false;  // the rows were read once the folder was read and sorted
    bool columns_whole = true;
};

// Follows the file model of the file dialog being shown. The model reads the
// folder on a thread of its own and puts its rows in as they come, in the
// order the system lists them; it sorts them on a later turn of the event
// loop, which may come after it says the folder is loaded. The rows are the
// player's once both have happened: the folder loaded, and a sort since the
// last rows came in.
class folder_reading : public QObject {
public:
    folder_reading() { QCoreApplication::instance()->installEventFilter(this); }
    ~folder_reading() override { QCoreApplication::instance()->removeEventFilter(this); }

    bool settled() const { return loaded_ && sorted_; }

    // A dialog's model starts reading when the dialog is made, but its rows
    // only come in on the dialog's own event loop, which starts after it is
    // shown: following it from its show event misses none of them.
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* dialog = qobject_cast<QFileDialog*>(watched);
        if (event->type() == QEvent::Show && dialog) follow(*dialog);
        return false;
    }

private:
    void follow(QFileDialog& dialog) {
        auto* files = dialog.findChild<QFileSystemModel*>();
        if (!files || files == files_) return;
        files_ = files;
        loaded_ = false;
        sorted_ = true;
        const auto is_folder = [files](const QModelIndex& index) {
            return index.isValid() && index == files->index(files->rootPath());
        };
        connect(files, &QFileSystemModel::directoryLoaded, this,
                [this, files, is_folder](const QString& path) { loaded_ = loaded_ || is_folder(files->index(path)); });
        connect(files, &QAbstractItemModel::rowsInserted, this, [this, is_folder](const QModelIndex& parent) {
            if (is_folder(parent)) sorted_ = false;
        });
        connect(files, &QAbstractItemModel::layoutChanged, this, [this] { sorted_ = true; });
    }

    QPointer<QFileSystemModel> files_;
    bool loaded_ = false, sorted_ = true;
};

dialog_texts read_dialog(const std::function<void()>& open) {
    // Only a fault waits this long: a folder never read, columns never fitted.
    constexpr qint64 bound_ms = 10'000;
    dialog_texts seen;
    folder_reading folder;
    QElapsedTimer shown;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) return;
        if (!shown.isValid()) shown.start();
        const bool given_up = shown.hasExpired(bound_ms);
        if (!folder.settled() && !given_up) return;
        seen.settled = folder.settled();
        seen.title = dialog->windowTitle();
        auto label = [&](const char* name) {
            auto* l = dialog->findChild<QLabel*>(QString::fromLatin1(name));
            return l ? l->text().remove(QLatin1Char('&')) : QString();
        };
        seen.look_in = label("lookInLabel");
        seen.filename = label("fileNameLabel");
        seen.file_type = label("fileTypeLabel");
        seen.buttons.clear();
        if (auto* box = dialog->findChild<QDialogButtonBox*>())
            for (QAbstractButton* b : box->buttons()) seen.buttons << b->text().remove(QLatin1Char('&'));
        seen.rows.clear();
        seen.columns_whole = true;
        if (auto* list = dialog->findChild<QTreeView*>(QStringLiteral("treeView"))) {
            QAbstractItemModel* m = list->model();
            const QModelIndex root = list->rootIndex();
            for (int r = 0; r < m->rowCount(root); ++r) {
                QStringList cells;
                for (int c = 0; c < m->columnCount(root); ++c) cells << m->index(r, c, root).data().toString();
                seen.rows << cells.join(QStringLiteral(" | "));
                for (int c = 1; c < m->columnCount(root); ++c) {
                    const QString cell = m->index(r, c, root).data().toString();
                    if (list->fontMetrics().horizontalAdvance(cell) > list->header()->sectionSize(c))
                        seen.columns_whole = false;
                }
            }
        }
        // the header fits its columns to new rows on a later turn still
        if (!seen.columns_whole && !given_up) return;
        dialog->reject();
    });
    poll.start(20);
    open();
    return seen;
}

// Qt's own dialogs in French whatever the system's language (the tests run
// in the C locale), the file list's types and dates included, and its
// columns whole.
TEST_F(editions_test, file_dialogs_speak_french) {
    const auto w = startup(file_patcher());
    file_dialogs chooser(w.get());
    const QString there = QString::fromStdString(dir.file("choix"));
    std::filesystem::create_directories(dir.path() / "choix" / "jeux");
    write_bytes(dir.file("choix/jeu.cia"), QByteArray(3000, 'x'));
    const QDateTime when(QDate(2026, 3, 5), QTime(14, 7));
    const auto stamp =
        std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(when.toSecsSinceEpoch()));
    std::filesystem::last_write_time(dir.path() / "choix" / "jeu.cia", stamp);
    // a folder's time where the system lets it be set (Wine does not)
    std::error_code folder_time;
    std::filesystem::last_write_time(dir.path() / "choix" / "jeux", stamp, folder_time);
    const dialog_texts file = read_dialog([&] {
        EXPECT_TRUE(chooser.open_file(file_patcher().game_title, file_patcher().game_filters, there).isEmpty());
    });
    ASSERT_TRUE(file.settled) << file.rows.join(u'\n').toStdString();
    ASSERT_EQ(file.rows.size(), 2) << file.rows.join(u'\n').toStdString();
    EXPECT_TRUE(file.rows[0].startsWith(QStringLiteral("jeux |  | Dossier | "))) << file.rows[0].toStdString();
    if (!folder_time) {
        EXPECT_EQ(file.rows[0], QStringLiteral("jeux |  | Dossier | 05/03/2026 14:07"));
    }
    EXPECT_TRUE(file.rows[1].startsWith(QStringLiteral("jeu.cia | 2,9 ko | Fichier cia | 05/03/2026 14:07")))
        << file.rows[1].toStdString();
    EXPECT_TRUE(file.columns_whole);
    EXPECT_EQ(file.title, file_patcher().game_title);
    EXPECT_EQ(file.look_in, QStringLiteral("Voir dans :"));
    EXPECT_EQ(file.filename, QStringLiteral("Nom de fichier :"));
    EXPECT_EQ(file.file_type, QStringLiteral("Fichiers de type :"));
    EXPECT_EQ(file.buttons, (QStringList{QStringLiteral("Ouvrir"), QStringLiteral("Annuler")}));

    const dialog_texts folder =
        read_dialog([&] { EXPECT_TRUE(chooser.open_folder(file_patcher().output_title, there).isEmpty()); });
    ASSERT_TRUE(folder.settled) << folder.rows.join(u'\n').toStdString();
    ASSERT_EQ(folder.rows.size(), 1) << folder.rows.join(u'\n').toStdString();
    EXPECT_EQ(folder.rows[0], file.rows[0]);
    EXPECT_EQ(folder.title, file_patcher().output_title);
    EXPECT_EQ(folder.look_in, QStringLiteral("Voir dans :"));
    EXPECT_EQ(folder.buttons, (QStringList{QStringLiteral("Choisir"), QStringLiteral("Annuler")}));
}

}  // namespace
