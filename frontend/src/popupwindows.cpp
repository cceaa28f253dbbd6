/*
 * Builds the program's small windows: error, success and notice pop-ups, the credits, two modal
 * questions and the clickable links. The pop-ups share one path: `new_window()` creates and
 * records the window, its content is laid out at fixed positions, and `add_ok()` wires the button
 * that closes it and then runs a follow-up. Those follow-ups chain the windows: "Ok" on a success
 * message opens the credits, and "Ok" there starts the main music. Windows delete themselves when
 * closed, so the lists kept of them hold `QPointer`s, which turn null by themselves. A link hands
 * its address to `callback()`, which tries the browser first and falls back to the clipboard and a
 * pop-up.
 */
#include "frontend/popupwindows.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDialog>
#include <QFile>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QStringDecoder>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "frontend/failure.hpp"
#include "frontend/resources.hpp"
#include "frontend/toolkit.hpp"

namespace frontend {

namespace {

QString ui_file(const QString& name) { return resource_path(QStringLiteral("UI/") + name); }

QPixmap load_picture(const QString& name) {
    const QString file = ui_file(name);
    QPixmap picture(file);
    if (picture.isNull()) fail(cannot_read("l'image", file));
    return picture;
}

// The credits text: UTF-8, every line ending turned into LF.
QString read_credits() {
    const QString file = ui_file(QStringLiteral("credits.txt"));
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) fail(cannot_read("le texte des crédits", file));
    const QByteArray raw = in.readAll();
    if (in.error() != QFileDevice::NoError) fail(cannot_read("le texte des crédits", file));
    // Stateless makes a sequence cut short at the end of the file an error at once, instead of
    // being held back for a next call that never comes.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(raw);
    if (utf8.hasError()) fail("le texte des crédits \"" + file.toStdString() + "\" n'est pas en UTF-8 valide");
    // The pairs go first: the other way round, "\r\n" would become "\n\n" and each line would be
    // followed by an empty one.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

void place_text_label(QLabel* label) {
    // Plain text keeps messages with file names or "<" in them from being taken for rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(false);
    label->move(5, 5);
}

// Margin of the text label: it stands at (5, 5) and keeps as much room on its
// right, so that it never runs past the window's edge.
constexpr int text_margin = 5;

}  // namespace

popup_window::popup_window(QWidget* owner) : QWidget(owner, Qt::Dialog) { setFont(program_font()); }

// Enter and Escape both act as a click on "Ok", so the follow-up runs whichever way is used.
// Auto-repeat is left out so that a key still held down from an earlier window does not dismiss
// this one. Until `set_ok()` has been called there is no button, and the keys get the default
// handling.
void popup_window::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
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

// One style object serves all the classic buttons, because `setStyle()` does not take ownership.
// The application owns it; when that goes, the `QPointer` turns null and the next call creates a
// new one. If Qt has no such style the result is null, and a widget given null uses the
// application's style.
QStyle* classic_style() {
    static QPointer<QStyle> style;
    if (!style) {
        style = QStyleFactory::create(QStringLiteral("Windows"));
        if (style) style->setParent(qApp);
    }
    return style;
}

// For code called from Qt's signals and event handlers: an exception must not travel through Qt's
// event loop, so whatever the action throws ends here, unreported.
void safely(const std::function<void()>& action) noexcept {
    try {
        action();
    } catch (...) {
    }
}

popup_windows::popup_windows(const edition& ed, cues& sound, QSize screen, QPoint main_place, QWidget* owner)
    : edition_(ed),
      sound_(sound),
      screen_(screen),
      main_place_(main_place),
      owner_(owner),
      opener_([](const QString& url) { return QDesktopServices::openUrl(QUrl(url)); }) {}

// The follow-ups of some pop-ups hold `this`, so no window may outlive this object.
popup_windows::~popup_windows() { close_all(); }

void popup_windows::set_opener(opener open) { opener_ = std::move(open); }

popup_window* popup_windows::new_window() {
    // A separate top-level window that the window system keeps above the main
    // window (its owner) and that ends with it; not modal, no grab.
    auto* window = new popup_window(owner_);
    // Closing only schedules the deletion, so a window stays a valid object until control is back
    // in the event loop. Code that runs just after `close()` relies on this.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setAttribute(Qt::WA_QuitOnClose, false);
    // Dropping the entries of windows already gone keeps the list from growing with every pop-up
    // shown.
    std::erase_if(windows_, [](const QPointer<QWidget>& w) { return w.isNull(); });
    windows_.emplace_back(window);
    return window;
}

std::vector<QWidget*> popup_windows::open_windows() const {
    std::vector<QWidget*> open;
    for (const auto& w : windows_)
        if (w) open.push_back(w);
    return open;
}

void popup_windows::close_all() {
    // The list is emptied before anything is deleted, so code that runs during a deletion finds it
    // empty and cannot disturb this loop. Deleting a window does not click its "Ok": no follow-up
    // runs.
    auto windows = std::move(windows_);
    windows_.clear();
    for (auto& w : windows) delete w.data();
}

void popup_windows::add_ok(popup_window* window, QPoint at, const std::function<void()>& on_ok) {
    auto* ok = new text_button(edition_.texts.ok, window);
    if (edition_.buttons == button_kind::classic) ok->setStyle(classic_style());
    ok->move(at);
    ok->resize(ok->sizeHint());
    ok->setFocus();
    window->set_ok(ok);
    // The lambda keeps its own copy of `on_ok`, since the caller's function may be gone by the
    // time of the click. The window closes first, so a follow-up that opens another window does
    // not show it beside this one.
    QObject::connect(ok, &QPushButton::clicked, window, [window, on_ok] {
        window->close();
        safely(on_ok);
    });
}

void popup_windows::text_popup(const popup_spec& spec, const QString& title, const QString& text,
                               const std::function<void()>& on_ok, bool report) {
    popup_window* window = new_window();
    // Only windows entered here count for `report_open()` and `raise_reports()`. The entry is made
    // before the content is built, so a pop-up that fails half-way counts too.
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
        window->setWindowIcon(QIcon(load_picture(spec.icon)));
        auto* label = new QLabel(text, window);
        place_text_label(label);
        // 50 characters of the font when the window is that wide, else the
        // window's width less the label's margins.
        const int chars =
            static_cast<int>(std::ceil(50 * QFontMetricsF(label->font()).horizontalAdvance(QLatin1Char('0'))));
        // With "0" 7.5 pixels wide, 50 characters take 375: a window 400 wide has room for 390, so
        // the label gets 375, while one 300 wide limits it to 290.
        label->resize(std::min(chars, size.width() - 2 * text_margin), label->sizeHint().height());
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        add_ok(window, spec.ok, on_ok);
    } catch (...) {
        // What was built before the failure is still shown, and the caller gets the exception as
        // well.
        window->show();
        throw;
    }
    window->show();
}

void popup_windows::error(const QString& text) {
    text_popup(
        edition_.error, edition_.texts.error_title, text, [] {}, true);
}

void popup_windows::confirm(const QString& text) {
    text_popup(
        edition_.success, edition_.texts.success_title, text, [this] { credits(); }, true);
}

void popup_windows::notice(const QString& text) {
    text_popup(
        edition_.notice, edition_.texts.notice_title, text, [] {}, true);
}

bool popup_windows::ask_stop() {
    // Above whatever is open (the progress window), in French whatever the
    // system's language.
    const edition_texts& t = edition_.texts;
    QMessageBox question(QMessageBox::Question, t.stop_title, t.stop_question, QMessageBox::NoButton,
                         owner_ ? owner_->window() : nullptr);
    QPushButton* stop = question.addButton(t.stop_yes, QMessageBox::AcceptRole);
    QPushButton* go_on = question.addButton(t.stop_no, QMessageBox::RejectRole);
    if (edition_.buttons == button_kind::classic)
        for (QPushButton* b : {stop, go_on}) b->setStyle(classic_style());
    // Enter, Escape and closing the box all mean "go on": the work stops only on a deliberate
    // click on the other button.
    question.setDefaultButton(go_on);
    question.setEscapeButton(go_on);
    question.setWindowModality(Qt::ApplicationModal);
    // This runs an event loop of its own, so timers keep firing and a job's progress goes on being
    // updated while the question waits.
    question.exec();
    return question.clickedButton() == stop;
}

// Returns the way clicked, or nothing when the dialog is cancelled, left with Escape or closed,
// since only the two way buttons set `chosen`.
std::optional<play_way> popup_windows::ask_way_to_play(const way_question& question) {
    // One window before any work: each way a button with a line on what it
    // needs under it, and "Annuler".
    QDialog dialog(owner_ ? owner_->window() : nullptr);
    dialog.setWindowTitle(question.title);
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setFont(program_font());
    auto* layout = new QVBoxLayout(&dialog);
    auto* text = new QLabel(question.text, &dialog);
    text->setTextFormat(Qt::PlainText);
    layout->addWidget(text);
    std::optional<play_way> chosen;
    auto add_way = [&](const way_option& option, play_way way) {
        auto* button = new text_button(option.label, &dialog);
        if (edition_.buttons == button_kind::classic) button->setStyle(classic_style());
        auto* note = new QLabel(option.note, &dialog);
        note->setTextFormat(Qt::PlainText);
        note->setBuddy(button);
        // A screen reader then reads the note together with its button.
        button->setAccessibleDescription(option.note);
        layout->addSpacing(6);
        layout->addWidget(button, 0, Qt::AlignLeft);
        layout->addWidget(note);
        // `way` is copied because the parameter is gone when the click comes; `dialog` and
        // `chosen` can be references, as both live until `exec()` has returned.
        QObject::connect(button, &QPushButton::clicked, &dialog, [&dialog, &chosen, way] {
            chosen = way;
            dialog.accept();
        });
        return button;
    };
    QPushButton* cia = add_way(question.cia, play_way::cia);
    add_way(question.folder_form, play_way::folder_form);
    auto* cancel = new text_button(question.cancel, &dialog);
    if (edition_.buttons == button_kind::classic) cancel->setStyle(classic_style());
    QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    layout->addSpacing(6);
    layout->addWidget(cancel, 0, Qt::AlignRight);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    cia->setFocus();
    dialog.exec();
    return chosen;
}

bool popup_windows::report_open() const {
    // A pop-up closed by its "Ok" or by the window system is hidden at once
    // and deleted a moment later.
    return std::any_of(reports_.begin(), reports_.end(),
                       [](const QPointer<QWidget>& w) { return w && w->isVisible(); });
}

void popup_windows::raise_reports() {
    // The list is in order of opening, so the newest visible report is raised last and ends up in
    // front.
    for (const auto& w : reports_) {
        if (w && w->isVisible()) {
            w->raise();
            w->activateWindow();
        }
    }
}

void popup_windows::credits() {
    popup_window* window = new_window();
    // As in `text_popup()`, a failure, such as an unreadable credits text, still leaves the window
    // on screen before the exception goes on.
    try {
        const QSize size(edition_.credits.width, edition_.credits.height);
        window->setWindowTitle(edition_.texts.credits_title);
        window->move(edition_.credits.at_main_place ? main_place_ : centred(screen_, size));
        window->resize(size);
        window->setFixedSize(size);
        window->setWindowIcon(QIcon(load_picture(QStringLiteral("icon.png"))));
        const QString text = read_credits();
        auto* label = new QLabel(text, window);
        place_text_label(label);
        // As wide as the longest line, each line centred within that width.
        label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, QColor(0x00, 0x00, 0x99));
        label->setPalette(palette);
        label->resize(label->sizeHint());
        add_ok(window, edition_.credits.ok, [this] { sound_.playmusic("main"); });
    } catch (...) {
        window->show();
        throw;
    }
    window->show();
}

void popup_windows::callback(const QString& url) {
    // Without a browser the player gets the address on the clipboard, and is
    // told so.
    if (opener_(url)) return;
    // The address is copied before the pop-up opens, so the message is already true when it is
    // read. This pop-up is not entered as a report.
    QGuiApplication::clipboard()->setText(url);
    text_popup(
        edition_.error, edition_.texts.error_title, edition_.texts.no_browser, [] {}, false);
}

namespace {

// What a screen reader sees of a link label: a link, named by its accessible
// name, that its "Press" action opens.
class link_accessible : public QAccessibleWidget {
public:
    explicit link_accessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Link) {}

    // The name set explicitly for accessibility wins; without one, the visible text of the label
    // serves.
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && !widget()->accessibleName().isEmpty()) return widget()->accessibleName();
        if (t == QAccessible::Name) return static_cast<const QLabel*>(widget())->text();
        return QAccessibleWidget::text(t);
    }

    QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }

    // "Press" takes the same path as a mouse click or a key, through `follow()`. The cast holds
    // because `link_factory()` creates this class for link labels only.
    void doAction(const QString& action) override {
        if (action == pressAction())
            static_cast<link_label*>(widget())->follow();
        else
            QAccessibleWidget::doAction(action);
    }
};

// Qt asks with the class name as the meta-object spells it, namespace included, so renaming the
// class or the namespace means changing this string too. Null lets Qt go on to its other
// factories.
QAccessibleInterface* link_factory(const QString& class_name, QObject* object) {
    if (class_name == QLatin1String("frontend::link_label") && object && object->isWidgetType())
        return new link_accessible(static_cast<QWidget*>(object));
    return nullptr;
}

}  // namespace

link_label::link_label(popups& windows, QString url, QWidget* parent)
    : QLabel(parent), windows_(windows), url_(std::move(url)) {
    // A static initialiser runs once, so the first link installs the factory and later ones do not
    // add it again. The comma expression only supplies a value to store.
    static const bool factory = (QAccessible::installFactory(link_factory), true);
    (void)factory;
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

void link_label::follow() {
    safely([this] { windows_.callback(url_); });
}

// The link opens on the press, without waiting for the release. Other buttons keep the label's own
// behaviour.
void link_label::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QLabel::mousePressEvent(event);
        return;
    }
    event->accept();
    follow();
}

void link_label::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            // A key held down opens the address once, not at every repeat.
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

void link_label::paintEvent(QPaintEvent* event) {
    // The label paints first, so the frame lies on top of the text; its painter has also finished
    // before another one is opened on the same widget.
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
