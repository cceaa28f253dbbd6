#include "frontend/toolkit.hpp"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QTranslator>
#include <cmath>

#include "frontend/resources.hpp"

namespace frontend {

namespace {

// The family name of the compiled-in font, once it is registered.
QString font_family() {
    static const QString family = [] {
        const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/patcher/fonts/DejaVuSans.ttf"));
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        // The font is part of the program: it is there unless the build is broken.
        return families.isEmpty() ? QStringLiteral("DejaVu Sans") : families.front();
    }();
    return family;
}

bool load_french(QTranslator& translator) {
    const QString name = QStringLiteral("qtbase_fr");
    return translator.load(name, resource_path(QStringLiteral("translations"))) ||
           translator.load(name, QLibraryInfo::path(QLibraryInfo::TranslationsPath));
}

}  // namespace

QFont program_font() {
    QFont font(font_family());
    font.setPixelSize(program_font_pixels);
    font.setStyleHint(QFont::SansSerif);
    // Unhinted outlines and advances: the same widths on Linux, Windows and macOS.
    font.setHintingPreference(QFont::PreferNoHinting);
    font.setKerning(true);
    return font;
}

bool setup_toolkit() {
    static QPointer<QCoreApplication> done_for;
    static bool french = false;
    if (done_for == QCoreApplication::instance()) return french;
    done_for = QCoreApplication::instance();

    QApplication::setFont(program_font());
    QLocale::setDefault(QLocale(QLocale::French, QLocale::France));
    auto* translator = new QTranslator(QCoreApplication::instance());
    french = load_french(*translator);
    if (french)
        QCoreApplication::installTranslator(translator);
    else
        delete translator;
    return french;
}

read_only_field::read_only_field(int chars, QWidget* parent) : QLineEdit(parent), chars_(chars) { setReadOnly(true); }

QSize read_only_field::sizeHint() const {
    // Qt sizes a line edit for 17 "x"; keep its frame and margins and give
    // the text room for chars_ "0" instead.
    QSize hint = QLineEdit::sizeHint();
    const int text = static_cast<int>(std::ceil(chars_ * QFontMetricsF(font()).horizontalAdvance(QLatin1Char('0'))));
    hint.setWidth(hint.width() - 17 * fontMetrics().horizontalAdvance(QLatin1Char('x')) + text);
    return hint;
}

void read_only_field::show_path(const QString& path) {
    // the system's own separators: "C:\Jeux\jeu.cia" on Windows
    const QString shown = QDir::toNativeSeparators(path);
    setText(shown);
    setToolTip(shown);
    // The end of a long path (the file name) stays in sight.
    setCursorPosition(static_cast<int>(path.size()));
}

text_button::text_button(const QString& text, QWidget* parent) : QPushButton(text, parent) {}

QSize text_button::sizeHint() const {
    const int text = static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(this->text())));
    return {text + 2 * padding, QPushButton::sizeHint().height()};
}

void text_button::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !event->isAutoRepeat()) {
        event->accept();
        click();
        return;
    }
    QPushButton::keyPressEvent(event);
}

}  // namespace frontend
