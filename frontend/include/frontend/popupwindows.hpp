// The error, success and credits windows and the web links, in Qt Widgets.
#pragma once

#include <QLabel>
#include <QPoint>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

#include "frontend/cues.hpp"
#include "frontend/edition.hpp"
#include "frontend/popups.hpp"

class QKeyEvent;
class QPushButton;
class QStyle;

namespace frontend {

// Where a window of the given size stands centred on a screen of the given
// size: (screen - size) / 2 per axis, cut towards zero.
QPoint centred(QSize screen, QSize window);

// Qt's "Windows" style, shared by every classic button; owned by the application.
QStyle* classic_style();

// Runs an action from a slot: a failure is dropped, so that nothing escapes
// into the event loop.
void safely(const std::function<void()>& action) noexcept;

// One error, success or credits window: a top-level window of its own, kept
// above the main window it belongs to (transient for it) but never modal.
// Return, Enter and Escape press its "Ok".
class popup_window : public QWidget {
    Q_OBJECT

public:
    explicit popup_window(QWidget* owner);
    QPushButton* ok() const { return ok_; }
    void set_ok(QPushButton* ok) { ok_ = ok; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QPointer<QPushButton> ok_;
};

class popup_windows : public popups {
public:
    // screen: the screen size read at start-up. main_place: the main window's
    // initial centred place (the built-in edition's credits window stands there).
    // owner: the main window, which every pop-up stays above and ends with;
    // none: free-standing pop-ups.
    popup_windows(const edition& ed, cues& sound, QSize screen, QPoint main_place, QWidget* owner = nullptr);
    ~popup_windows() override;
    popup_windows(const popup_windows&) = delete;
    popup_windows& operator=(const popup_windows&) = delete;

    void error(const QString& text) override;
    void confirm(const QString& text) override;
    void notice(const QString& text) override;
    bool ask_stop() override;
    std::optional<play_way> ask_way_to_play(const way_question& question) override;
    void credits() override;
    void callback(const QString& url) override;
    bool report_open() const override;
    void raise_reports() override;

    // Closes every pop-up still open (the main window is closing).
    void close_all();
    // The pop-ups still open, oldest first.
    std::vector<QWidget*> open_windows() const;

    // How callback opens an address, true when a browser took it; the
    // default asks the desktop's browser.
    using opener = std::function<bool(const QString&)>;
    void set_opener(opener open);

private:
    popup_window* new_window();
    // report: an error or success pop-up that ends a handler's work.
    void text_popup(const popup_spec& spec, const QString& title, const QString& text,
                    const std::function<void()>& on_ok, bool report);
    void add_ok(popup_window* window, QPoint at, const std::function<void()>& on_ok);

    const edition& edition_;
    cues& sound_;
    QSize screen_;
    QPoint main_place_;
    QPointer<QWidget> owner_;
    std::vector<QPointer<QWidget>> windows_;
    std::vector<QPointer<QWidget>> reports_;
    opener opener_;
};

// A picture or a text that opens a web address when the left mouse button is
// pressed over it, with the pointing-hand pointer. Tab reaches it, Return,
// Enter and Space open it, and screen readers see a link (role Link, its
// accessible name, the action "Press").
class link_label : public QLabel {
    Q_OBJECT

public:
    link_label(popups& windows, QString url, QWidget* parent = nullptr);
    QString url() const { return url_; }
    // Opens the address.
    void follow();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    popups& windows_;
    QString url_;
};

}  // namespace frontend
