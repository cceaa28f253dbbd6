#include "frontend/progresswindow.hpp"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "frontend/popupwindows.hpp"

namespace frontend {

namespace {

// A dialog whose every way out (its "Annuler", Escape, the window system's
// close button) asks the job to stop; it closes when the job has stopped.
class cancel_dialog : public QDialog {
public:
    // set once the job has ended: the window may close
    bool closing = false;

    cancel_dialog(QWidget* parent, engine::progress& job, const QString& cancel_text, QPushButton*& cancel)
        : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), job_(&job) {
        cancel = new QPushButton(cancel_text, this);
        cancel_ = cancel;
        connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
    }

    void reject() override {
        if (!job_) return;
        job_->cancel();
        cancel_->setEnabled(false);
    }

    // The job "Annuler" stops from now on; none: it waits for the next one.
    void attach(engine::progress* job) {
        job_ = job;
        if (job_ && !job_->cancel_requested()) cancel_->setEnabled(true);
    }

protected:
    void closeEvent(QCloseEvent* event) override {
        if (closing) {
            QDialog::closeEvent(event);
            return;
        }
        event->ignore();
        reject();
    }

private:
    engine::progress* job_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

constexpr int bar_steps = 1000;

}  // namespace

QString stage_text(const edition_texts& texts, engine::stage s, const QString& caption) {
    QString what;
    switch (s) {
        case engine::stage::digest:
            what = texts.checking;
            break;
        case engine::stage::apply:
            what = texts.applying;
            break;
        case engine::stage::verify:
            what = texts.verifying;
            break;
        case engine::stage::none:
            break;
    }
    if (caption.isEmpty() || what.isEmpty()) return what;
    what[0] = what[0].toLower();
    return caption + QStringLiteral(" : ") + what;
}

progress_window::progress_window(QWidget* main_window, const edition& ed) : main_(main_window), edition_(ed) {}

progress_window::~progress_window() { close(); }

void progress_window::open(engine::progress& job) {
    close();
    auto* dialog = new cancel_dialog(main_, job, edition_.texts.cancel, cancel_);
    window_ = dialog;
    // Not modal: the main window's close must still reach it (a window kept
    // behind a modal one gets no close from the window system). The worker
    // lets input reach this window alone.
    dialog->setWindowModality(Qt::NonModal);
    dialog->setProperty(takes_input_while_busy, true);
    dialog->setWindowTitle(main_ ? main_->windowTitle() : QString());
    if (edition_.buttons == button_kind::classic) cancel_->setStyle(classic_style());

    label_ = new QLabel(dialog);
    label_->setTextFormat(Qt::PlainText);
    bar_ = new QProgressBar(dialog);
    bar_->setRange(0, 0);
    bar_->setTextVisible(false);
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(label_);
    layout->addWidget(bar_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancel_);
    buttons->addStretch();
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // Wide enough for the title, whole in the title bar: the window system
    // draws it in a font of its own, commonly a bold one a little larger
    // than the programs' (hence a fifth more), between the window's icon and
    // its buttons, which some window managers draw even where the window
    // asks for none (openbox: 110 px in all).
    QFont title_font = dialog->font();
    title_font.setBold(true);
    const int title = QFontMetrics(title_font).horizontalAdvance(dialog->windowTitle()) * 6 / 5 + 128;
    bar_->setMinimumWidth(std::max(36 * dialog->fontMetrics().horizontalAdvance(QLatin1Char('0')), title));

    // the longest of the texts decides the width, so that it never jumps
    QString longest;
    for (const engine::stage stage : {engine::stage::digest, engine::stage::apply, engine::stage::verify})
        for (const QString& caption : {QString(), edition_.texts.game_caption + QStringLiteral(" (2/2)"),
                                       edition_.texts.dlc_caption + QStringLiteral(" (2/2)")}) {
            const QString text = stage_text(edition_.texts, stage, caption);
            if (dialog->fontMetrics().horizontalAdvance(text) > dialog->fontMetrics().horizontalAdvance(longest))
                longest = text;
        }
    label_->setText(longest);
    dialog->adjustSize();
    if (main_) {
        const QRect over = main_->frameGeometry();
        dialog->move(over.center() - QPoint(dialog->width() / 2, dialog->height() / 2));
    }
    dialog->show();
}

void progress_window::attach(engine::progress* job) {
    if (window_) static_cast<cancel_dialog*>(window_.data())->attach(job);
}

void progress_window::update(engine::stage s, const QString& caption, std::uint64_t done, std::uint64_t total) {
    if (!window_) return;
    const QString what = stage_text(edition_.texts, s, caption);
    if (label_->text() != what) label_->setText(what);
    if (total == 0) {
        bar_->setRange(0, 0);  // busy: how much is left is not known yet
        return;
    }
    bar_->setRange(0, bar_steps);
    const double part = static_cast<double>(std::min(done, total)) / static_cast<double>(total);
    bar_->setValue(static_cast<int>(part * bar_steps));
}

void progress_window::close() {
    if (!window_) return;
    auto* dialog = static_cast<cancel_dialog*>(window_.data());
    dialog->closing = true;
    delete dialog;
    window_ = nullptr;
    label_ = nullptr;
    bar_ = nullptr;
    cancel_ = nullptr;
}

}  // namespace frontend
