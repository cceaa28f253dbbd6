/*
 * Builds the non-modal windows that stand over the main window, and the link labels that open a
 * browser. Each pop-up comes from newwindow(), which keeps only a weak pointer to it; textpopup()
 * and credits() then fill it and show it even when filling fails, and addok() ties its button to
 * what comes next. The "Ok" of confirm() leads to credits(), whose own "Ok" starts the main music.
 * A link goes from follow() to callback(), which falls back on the clipboard and a pop-up when the
 * opener returns false.
 */
#include "frontend/popupwindows.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QPainter>
#include <QStyleOption>
#include <QClipboard>
#include <QDesktopServices>
#include <QFile>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QStringDecoder>
#include <QStyle>
#include <QStyleFactory>
#include <QUrl>
#include <QFontMetricsF>
#include <algorithm>
#include <cmath>

#include "frontend/failure.hpp"
#include "frontend/resources.hpp"
#include "frontend/toolkit.hpp"

namespace frontend {

namespace {

QString uifile(const QString& name) { return resource_path(QStringLiteral("UI/") + name); }

QPixmap loadpicture(const QString& name) {
    const QString file = uifile(name);
    QPixmap picture(file);
    // QPixmap throws nothing: a missing file and an undecodable one both just leave a null
    // picture.
    if (picture.isNull()) fail(cannotread("l'image", file));
    return picture;
}

// The credits text: UTF-8, every line ending turned into LF.
QString readcredits() {
    const QString file = uifile(QStringLiteral("credits.txt"));
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) fail(cannotread("le texte des crédits", file));
    const QByteArray raw = in.readAll();
    // readAll() returns whatever it got before a read error, so a cut text would pass unnoticed
    // without this second test.
    if (in.error() != QFileDevice::NoError) fail(cannotread("le texte des crédits", file));
    // Stateless makes a character cut off at the end of the file count as an error instead of
    // waiting for more bytes.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(raw);
    // The decoding happens in the conversion to QString above, so hasError() means something only
    // after it.
    if (utf8.hasError()) fail("le texte des crédits \"" + file.toStdString() + "\" n'est pas en UTF-8 valide");
    // Pairs go first: were lone CRs replaced before them, "a\r\nb" would become "a\n\nb", with an
    // empty line too many.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

void placetextlabel(QLabel* label) {
    // Without this QLabel guesses the format, and a text that looks like HTML would be rendered as
    // such.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(false);
    label->move(5, 5);
}

// Margin of the text label: it stands at (5, 5) and keeps as much room on its
// right, so that it never runs past the window's edge.
constexpr int textmargin = 5;

}  // namespace

// The line breaks are written out because placetextlabel() turns word wrapping off.
const QString nobrowsertext = QStringLiteral(
    "Le navigateur n'a pas pu être ouvert.\n"
    "L'adresse du lien est copiée dans le\n"
    "presse-papiers : collez-la dans la\n"
    "barre d'adresse de votre navigateur.");

// Qt::Dialog keeps this a top-level window although it has a parent. The label and button placed
// in it inherit the font.
popupwindow::popupwindow(QWidget* owner) : QWidget(owner, Qt::Dialog) { setFont(programfont()); }

void popupwindow::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            // A key still held down from an earlier window must not dismiss this one, hence no
            // auto-repeat. Going through click() runs the same handler as the mouse.
            if (ok_ && !event->isAutoRepeat()) {
                event->accept();
                ok_->click();
                return;
            }
            break;
        default:
            break;
    }
    QWidget::keyPressEvent(event);
}

QPoint centred(QSize screen, QSize window) {
    // One division of the exact difference: C++ truncates towards zero, so
    // (800 - 835) / 2 gives -17 as the fraction -17.5 cut towards zero.
    return {(screen.width() - window.width()) / 2, (screen.height() - window.height()) / 2};
}

QStyle* classicstyle() {
    // setStyle() takes no ownership, so one style serves all the buttons. It dies with the
    // application, its parent; the QPointer then turns null and a later call creates another.
    static QPointer<QStyle> style;
    if (!style) {
        style = QStyleFactory::create(QStringLiteral("Windows"));
        if (style) style->setParent(qApp);
    }
    return style;
}

// Used where an exception would otherwise escape into Qt's event handling. The failure is dropped
// without a trace.
void safely(const std::function<void()>& action) noexcept {
    try {
        action();
    } catch (...) {
    }
}

popupwindows::popupwindows(const edition& ed, cues& sound, QSize screen, QPoint mainplace, QWidget* owner)
    : edition_(ed),
      sound_(sound),
      screen_(screen),
      mainplace_(mainplace),
      owner_(owner),
      opener_([](const QString& url) { return QDesktopServices::openUrl(QUrl(url)); }) {}

// The buttons' handlers hold this object's address, and the windows' owner may outlive it, so the
// pop-ups have to go first.
popupwindows::~popupwindows() { closeall(); }

void popupwindows::setopener(opener open) { opener_ = std::move(open); }

popupwindow* popupwindows::newwindow() {
    // A separate top-level window that the window system keeps above the main
    // window (its owner) and that ends with it; not modal, no grab.
    auto* window = new popupwindow(owner_);
    window->setAttribute(Qt::WA_DeleteOnClose);
    // Qt leaves this window out when it decides whether the last window has closed, so an open
    // pop-up does not keep the program running.
    window->setAttribute(Qt::WA_QuitOnClose, false);
    std::erase_if(windows_, [](const QPointer<QWidget>& w) { return w.isNull(); });
    windows_.emplace_back(window);
    return window;
}

// May include a window already closed but not yet deleted. The pointers are plain ones: use them
// before events run again.
std::vector<QWidget*> popupwindows::openwindows() const {
    std::vector<QWidget*> open;
    for (const auto& w : windows_)
        if (w) open.push_back(w);
    return open;
}

// Deletes at once instead of closing, so no "Ok" action runs. The null pointers of windows already
// gone are harmless to delete.
void popupwindows::closeall() {
    auto windows = std::move(windows_);
    windows_.clear();
    for (auto& w : windows) delete w.data();
}

void popupwindows::addok(popupwindow* window, QPoint at, const std::function<void()>& onok) {
    auto* ok = new textbutton(QStringLiteral("Ok"), window);
    if (edition_.buttons == buttonkind::classic) ok->setStyle(classicstyle());
    ok->move(at);
    // Measured after setStyle(), since the style has a say in the button's height.
    ok->resize(ok->sizeHint());
    ok->setFocus();
    window->setok(ok);
    QObject::connect(ok, &QPushButton::clicked, window, [window, onok] {
        // Hides this window before the next one appears. WA_DeleteOnClose defers the deletion, so
        // the handler and onok are still alive on the next line.
        window->close();
        safely(onok);
    });
}

// With report set, the window also counts for reportopen() and raisereports(). onok runs only
// through the button, not when the window system closes the window.
void popupwindows::textpopup(const popupspec& spec, const QString& title, const QString& text,
                             const std::function<void()>& onok, bool report) {
    popupwindow* window = newwindow();
    if (report) {
        std::erase_if(reports_, [](const QPointer<QWidget>& w) { return w.isNull(); });
        reports_.emplace_back(window);
    }
    try {
        const QSize size(spec.width, spec.height);
        window->move(centred(screen_, size));
        window->resize(size);
        window->setFixedSize(size);
        window->setWindowTitle(title);
        window->setWindowIcon(QIcon(loadpicture(spec.icon)));
        auto* label = new QLabel(text, window);
        placetextlabel(label);
        // 50 characters of the font when the window is that wide, else the
        // window's width less the label's margins.
        const int chars =
            static_cast<int>(std::ceil(50 * QFontMetricsF(label->font()).horizontalAdvance(QLatin1Char('0'))));
        // If "0" is 8.25 pixels wide, chars is 413 (412.5 rounded up); a window 400 wide leaves
        // 400 - 2 * 5 = 390, so the label gets 390.
        label->resize(std::min(chars, size.width() - 2 * textmargin), label->sizeHint().height());
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        addok(window, spec.ok, onok);
    } catch (...) {
        // Left hidden, a half-filled window would linger with no way for the player to close it.
        window->show();
        throw;
    }
    window->show();
}

void popupwindows::error(const QString& text) {
    textpopup(
        edition_.error, QStringLiteral("Erreur"), text, [] {}, true);
}

void popupwindows::confirm(const QString& text) {
    textpopup(
        edition_.success, QStringLiteral("Patch réussi!"), text, [this] { credits(); }, true);
}

bool popupwindows::reportopen() const {
    // A pop-up closed by its "Ok" or by the window system is hidden at once
    // and deleted a moment later.
    return std::any_of(reports_.begin(), reports_.end(),
                       [](const QPointer<QWidget>& w) { return w && w->isVisible(); });
}

void popupwindows::raisereports() {
    for (const auto& w : reports_) {
        if (w && w->isVisible()) {
            w->raise();
            w->activateWindow();
        }
    }
}

void popupwindows::credits() {
    popupwindow* window = newwindow();
    try {
        const QSize size(edition_.credits.width, edition_.credits.height);
        window->setWindowTitle(QStringLiteral("Crédits"));
        // mainplace_ is the position given at construction; it does not follow the main window if
        // that is moved.
        window->move(edition_.credits.atmainplace ? mainplace_ : centred(screen_, size));
        window->resize(size);
        window->setFixedSize(size);
        window->setWindowIcon(QIcon(loadpicture(QStringLiteral("icon.png"))));
        const QString text = readcredits();
        auto* label = new QLabel(text, window);
        placetextlabel(label);
        // As wide as the longest line, each line centred within that width.
        label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, QColor(0x00, 0x00, 0x99));
        label->setPalette(palette);
        label->resize(label->sizeHint());
        addok(window, edition_.credits.ok, [this] { sound_.playmusic("main"); });
    } catch (...) {
        window->show();
        throw;
    }
    window->show();
}

void popupwindows::callback(const QString& url) {
    // Without a browser the player gets the address on the clipboard, and is
    // told so.
    if (opener_(url)) return;
    // Copied before the pop-up is built, so the address is there even if building it fails.
    QGuiApplication::clipboard()->setText(url);
    textpopup(
        edition_.error, QStringLiteral("Erreur"), nobrowsertext, [] {}, false);
}

namespace {

// What a screen reader sees of a link label: a link, named by its accessible
// name, that its "Press" action opens.
class linkaccessible : public QAccessibleWidget {
public:
    explicit linkaccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Link) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && !widget()->accessibleName().isEmpty()) return widget()->accessibleName();
        if (t == QAccessible::Name) return static_cast<const QLabel*>(widget())->text();
        return QAccessibleWidget::text(t);
    }

    // The press action comes first, ahead of those every widget offers; doAction() must recognise
    // it.
    QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }

    void doAction(const QString& action) override {
        if (action == pressAction())
            static_cast<linklabel*>(widget())->follow();
        else
            QAccessibleWidget::doAction(action);
    }
};

// Qt asks each factory by class name, and null passes the question on. The name must match the
// class with its namespace, and doAction() relies on it for its cast to linklabel.
QAccessibleInterface* linkfactory(const QString& classname, QObject* object) {
    if (classname == QLatin1String("frontend::linklabel") && object && object->isWidgetType())
        return new linkaccessible(static_cast<QWidget*>(object));
    return nullptr;
}

}  // namespace

linklabel::linklabel(popups& windows, QString url, QWidget* parent)
    : QLabel(parent), windows_(windows), url_(std::move(url)) {
    // A static initialiser runs once, so the factory is installed with the first link and not
    // again for later ones.
    static const bool factory = (QAccessible::installFactory(linkfactory), true);
    (void)factory;
    setCursor(Qt::PointingHandCursor);
    // A plain QLabel takes no focus; this lets Tab and clicks reach the link, which
    // keyPressEvent() and the focus frame need.
    setFocusPolicy(Qt::StrongFocus);
}

// The one path shared by mouse, keyboard and screen reader.
void linklabel::follow() {
    safely([this] { windows_.callback(url_); });
}

void linklabel::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QLabel::mousePressEvent(event);
        return;
    }
    event->accept();
    follow();
}

void linklabel::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            // A held key would otherwise open the address again and again.
            if (!event->isAutoRepeat()) {
                event->accept();
                follow();
                return;
            }
            break;
        default:
            break;
    }
    QLabel::keyPressEvent(event);
}

void linklabel::paintEvent(QPaintEvent* event) {
    // The text is drawn first so that the frame lies over it.
    QLabel::paintEvent(event);
    if (!hasFocus()) return;
    // Where the keyboard stands: the style's focus frame around the link.
    QPainter painter(this);
    QStyleOptionFocusRect frame;
    frame.initFrom(this);
    frame.rect = rect();
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &frame, &painter, this);
}

}  // namespace frontend
