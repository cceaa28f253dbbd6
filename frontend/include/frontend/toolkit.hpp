// What the programs set up in Qt before any window: their own font and the
// French translations of Qt's dialogs and buttons; and the two widgets whose
// size follows that font (read-only path fields and buttons).
#pragma once

#include <QFont>
#include <QLineEdit>
#include <QPushButton>
#include <QString>

class QKeyEvent;

namespace frontend {

// The one font of every window: DejaVu Sans, compiled into the programs, at a
// fixed pixel size and without hinting, so that text measures the same on
// every desktop and platform whatever its settings.
QFont program_font();
inline constexpr int program_font_pixels = 10;

// Once per application: makes program_font() the application's font, loads
// Qt's own French texts (qtbase_fr.qm from the "translations" folder of the
// resource tree, else from Qt's translation folder) and sets the French
// locale. Call it after the application name is set. Gives true when the
// French texts were loaded (the programs still run in Qt's English without).
bool setup_toolkit();

// A read-only field showing a path, as wide as a number of "0" of its font
// plus its frame. A path longer than the field shows its end (the file name),
// the whole path being in the tooltip.
class read_only_field : public QLineEdit {
    Q_OBJECT

public:
    explicit read_only_field(int chars, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    void show_path(const QString& path);

private:
    int chars_;
};

// A push button as wide as its text plus a small padding (not the style's
// minimum button width), with the style's height. Return and Enter press it
// while it has the focus.
class text_button : public QPushButton {
    Q_OBJECT

public:
    static constexpr int padding = 8;  // each side, frame included

    explicit text_button(const QString& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace frontend
