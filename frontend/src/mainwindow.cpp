#include "frontend/mainwindow.hpp"

#include <SDL.h>
#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPalette>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QUrl>
#include <algorithm>
#include <cstdio>

#include "frontend/endsignals.hpp"
#include "frontend/failure.hpp"
#include "frontend/resources.hpp"
#include "frontend/sound.hpp"

namespace frontend {

namespace {

QPixmap ui_picture(const QString& name) {
    const QString file = resource_path(QStringLiteral("UI/") + name);
    QPixmap picture(file);
    if (picture.isNull()) fail(cannot_read("l'image", file));
    return picture;
}

}  // namespace

main_window::main_window(const edition& ed) : edition_(ed) {}

main_window::~main_window() {
    // The pop-ups end with the main window.
    if (popups_) popups_->close_all();
}

void main_window::closeEvent(QCloseEvent* event) {
    // While work runs the window stays until it has stopped (the player may
    // be asked first); it closes itself then.
    if (controller_ && !controller_->close_requested()) {
        event->ignore();
        return;
    }
    if (popups_) popups_->close_all();
    QWidget::closeEvent(event);
}

QPushButton* main_window::create_button(const widget_spec& spec) {
    auto* button = new text_button(spec.text, this);
    if (edition_.buttons == button_kind::classic) button->setStyle(classic_style());
    button->setEnabled(spec.enabled);
    if (spec.action != handler::none) {
        const handler h = spec.action;
        connect(button, &QPushButton::clicked, this, [this, h] { press(h); });
    }
    if (spec.action == handler::applypatch) applybutton_ = button;
    return button;
}

void main_window::press(handler h) {
    switch (h) {
        case handler::none:
            break;
        case handler::explorepatch:
            controller_->explorepatch();
            break;
        case handler::exploregame:
            controller_->exploregame();
            break;
        case handler::exploredlc:
            controller_->exploredlc();
            break;
        case handler::exploreoutput:
            controller_->exploreoutput();
            break;
        case handler::applypatch:
            controller_->applypatch();
            break;
        case handler::credits:
            safely([this] {
                popups_->credits();
                sound_->playmusic("credits");
            });
            break;
    }
}

namespace {

// The row a "Parcourir" button serves.
std::optional<selection> browse_row(handler h) {
    switch (h) {
        case handler::explorepatch:
            return selection::patchpath;
        case handler::exploregame:
            return selection::gamepath;
        case handler::exploredlc:
            return selection::dlcpath;
        case handler::exploreoutput:
            return selection::applypath;
        default:
            return std::nullopt;
    }
}

// The local files and folders a drag carries; none when it carries anything
// else too.
QStringList local_paths(const QMimeData* mime) {
    QStringList paths;
    if (!mime || !mime->hasUrls()) return paths;
    for (const QUrl& url : mime->urls()) {
        if (!url.isLocalFile()) return {};
        paths << url.toLocalFile();
    }
    return paths;
}

}  // namespace

QWidget* main_window::create_widget(const widget_spec& spec) {
    QWidget* widget = nullptr;
    switch (spec.kind) {
        case widget_kind::picture: {
            auto* label = new QLabel(this);
            label->setPixmap(ui_picture(spec.text));
            label->setAccessibleName(spec.name.isEmpty() ? windowTitle() : spec.name);
            widget = label;
            break;
        }
        case widget_kind::label: {
            auto* label = new QLabel(spec.text, this);
            last_label_ = label;
            widget = label;
            break;
        }
        case widget_kind::catalogue_label:
            widget = new QLabel(lookup(catalogue_, spec.text), this);
            break;
        case widget_kind::field: {
            auto* field = new read_only_field(spec.chars, this);
            field->show_path(controller_->path(spec.field));
            // Drops on the field are the main window's to take.
            field->setAcceptDrops(false);
            fields_[spec.field] = field;
            rows_[spec.field].label = last_label_;
            rows_[spec.field].field = field;
            widget = field;
            break;
        }
        case widget_kind::button: {
            widget = create_button(spec);
            if (const auto row = browse_row(spec.action)) rows_[*row].button = widget;
            break;
        }
        case widget_kind::picture_link: {
            auto* link = new link_label(*popups_, spec.url, this);
            link->setPixmap(ui_picture(spec.text));
            link->setAccessibleName(spec.name);
            widget = link;
            break;
        }
        case widget_kind::text_link: {
            auto* link = new link_label(*popups_, spec.url, this);
            link->setAccessibleName(spec.name);
            link->setTextFormat(Qt::PlainText);
            link->setText(spec.text);
            QPalette palette = link->palette();
            palette.setColor(QPalette::WindowText, QColor(0, 0, 255));
            link->setPalette(palette);
            widget = link;
            break;
        }
    }
    widget->move(spec.x, spec.y);
    widget->resize(widget->sizeHint());
    widgets_.push_back(widget);
    return widget;
}

void main_window::name_rows() {
    for (const auto& [row, w] : rows_) {
        if (!w.label || !w.field) continue;
        QString name = w.label->text().trimmed();
        if (name.endsWith(QLatin1Char(':'))) name.chop(1);
        name = name.trimmed();
        w.label->setBuddy(w.field);
        w.field->setAccessibleName(name);
        if (w.button) w.button->setAccessibleName(QStringLiteral("Parcourir : ") + name);
    }
}

std::optional<selection> main_window::row_at(QPoint pos) const {
    for (const auto& [row, w] : rows_)
        for (const QWidget* part : {static_cast<QWidget*>(w.label), w.field, w.button})
            if (part && part->geometry().contains(pos)) return row;
    return std::nullopt;
}

bool main_window::takes_drop(const QMimeData* mime, QPoint pos) const {
    const QStringList paths = local_paths(mime);
    if (paths.isEmpty() || !controller_->ready()) return false;
    if (const auto row = row_at(pos)) return paths.size() == 1 && controller_->takes_drop(*row, paths.front());
    return true;
}

void main_window::dragEnterEvent(QDragEnterEvent* event) {
    // The window takes every drag of local files as it enters, wherever the
    // pointer stands: a drag whose entry is refused gets no more moves (nor
    // its drop), and the answer must follow the pointer from row to row. The
    // answer for where it stands comes with the move that follows at once.
    if (!local_paths(event->mimeData()).isEmpty() && controller_->ready())
        answer_drag(event);
    else
        event->ignore();
}

void main_window::dragMoveEvent(QDragMoveEvent* event) { answer_drag(event); }

void main_window::answer_drag(QDragMoveEvent* event) {
    // Over a row that cannot take it the pointer says so, for as long as it
    // stays on that row's part under it (asked again once it leaves it).
    const QPoint pos = event->position().toPoint();
    const bool taken = takes_drop(event->mimeData(), pos);
    QRect same = QRect(pos, QSize(1, 1));
    for (const QWidget* part : widgets_)
        if (part->geometry().contains(pos)) same = part->geometry();
    if (taken) {
        event->acceptProposedAction();
        event->accept(same);
    } else {
        // Still the drag's target, so that the next moves are heard: the
        // drop action says "not here".
        event->setDropAction(Qt::IgnoreAction);
        event->accept(QRect(pos, QSize(1, 1)));
    }
}

void main_window::dropEvent(QDropEvent* event) {
    const QPoint pos = event->position().toPoint();
    if (!takes_drop(event->mimeData(), pos)) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    const QStringList paths = local_paths(event->mimeData());
    // The drag's source waits until the drop returns: the work starts once
    // it has, as a press of a button would.
    const auto row = row_at(pos);
    QPointer<main_window> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, row, paths] {
            if (!self) return;
            if (row)
                self->controller_->drop_on_row(*row, paths.front());
            else
                self->controller_->drop_anywhere(paths);
        },
        Qt::QueuedConnection);
}

// A field sized for its characters gives way to what follows it on its row
// (its button) and to the window's edge. Font engines and styles differ
// between systems by a few pixels over 50 characters; the button must stay
// whole and clear of the field whatever they are.
void main_window::fit_fields() {
    constexpr int gap = 4;
    for (const auto& [which, field] : fields_) {
        const QRect f = field->geometry();
        int right = width();
        for (const QWidget* other : widgets_) {
            const QRect o = other->geometry();
            if (other != field && o.x() > f.x() && o.top() <= f.bottom() && f.top() <= o.bottom())
                right = std::min(right, o.x() - gap);
        }
        if (f.right() >= right) field->resize(right - f.x(), f.height());
    }
}

std::unique_ptr<main_window> startup(const edition& ed, const audio_factory& audio) {
    QCoreApplication::setApplicationName(ed.program);

    // The main window. The expected digests come with the edition; the
    // selection fields start empty in the controller, made once the
    // catalogue it reads is there.
    auto window = std::make_unique<main_window>(ed);
    setup_toolkit();
    window->setFont(program_font());

    // Screen size and the window's centred place.
    QScreen* screen = QGuiApplication::primaryScreen();
    const QSize screen_size = screen ? screen->size() : QSize(ed.width, ed.height);
    const QSize size(ed.width, ed.height);
    const QPoint place = centred(screen_size, size);

    // Audio at one tenth of full volume. SDL would otherwise catch SIGINT
    // and SIGTERM for an event queue nobody reads, and the program could not
    // be ended by them.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    window->sound_ = audio ? audio() : std::make_unique<sound_channel>();

    // Buttons take the application's default style; the classic edition
    // sets Qt's "Windows" style on each of its own.

    // The catalogue; the built-in edition's output names with the controller.
    const QString catalogue_file = resource_path(QStringLiteral("UI/") + ed.catalogue);
    window->catalogue_ = ed.format == catalogue_format::json ? load_json(catalogue_file) : loadtxt(catalogue_file);
    window->popups_ = std::make_unique<popup_windows>(ed, *window->sound_, screen_size, place, window.get());
    window->dialogs_ = std::make_unique<file_dialogs>(window.get());
    window->progress_ = std::make_unique<progress_window>(window.get(), ed);
    window->runner_ = std::make_unique<background_runner>(window.get(), *window->progress_);
    window->controller_ =
        std::make_unique<controller>(ed, window->catalogue_, *window->sound_, *window->popups_, *window->dialogs_,
                                     [r = window->runner_.get()](const job& j) { r->run(j); });

    // Title, geometry, fixed size, icon.
    window->setWindowTitle(lookup(window->catalogue_, QStringLiteral("patchtitle")));
    window->move(place);
    window->resize(size);
    window->setFixedSize(size);
    window->setWindowIcon(QIcon(ui_picture(QStringLiteral("icon.png"))));

    // The widgets, in table order.
    for (const widget_spec& spec : ed.widgets) window->create_widget(spec);
    window->fit_fields();
    window->name_rows();
    window->setAcceptDrops(true);
    main_window* w = window.get();
    QObject::connect(window->controller_.get(), &controller::field_changed, w,
                     [w](selection field, const QString& text) {
                         if (auto it = w->fields_.find(field); it != w->fields_.end()) it->second->show_path(text);
                     });
    QObject::connect(window->controller_.get(), &controller::apply_button_changed, w, [w](bool enabled) {
        if (w->applybutton_) w->applybutton_->setEnabled(enabled);
    });
    QObject::connect(window->controller_.get(), &controller::apply_step, w,
                     [w](const QString& caption) { w->runner_->set_caption(caption); });
    // Asked to close while work ran: once the work has stopped.
    QObject::connect(
        window->controller_.get(), &controller::quit_ready, w, [w] { w->close(); }, Qt::QueuedConnection);

    // The theme.
    window->sound_->playmusic("main");
    window->show();
    return window;
}

namespace {

// The start-up failure report, in French; what names the file or key.
QString startup_report(const edition& ed, const QString& what) {
    QString report = ed.texts.startup_failed;
    if (what.isEmpty()) return report + QLatin1Char('.');
    return report + QStringLiteral(" : ") + what;
}

void report(const edition& ed, const QString& what) {
    const QString text = startup_report(ed, what);
    std::fprintf(stderr, "%s: %s\n", ed.program.toLocal8Bit().constData(), text.toLocal8Bit().constData());
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return;
    setup_toolkit();  // French buttons, also when the failure came first
    QMessageBox::critical(nullptr, ed.program, text);
}

}  // namespace

std::unique_ptr<main_window> start(const edition& ed) {
    try {
        // Killed or logged out while patching: the work is cancelled and its
        // temporary file removed first.
        quit_on_end_signals();
        return startup(ed);
    } catch (const std::exception& e) {
        report(ed, QString::fromUtf8(e.what()));
    } catch (...) {
        report(ed, {});
    }
    return nullptr;
}

}  // namespace frontend
