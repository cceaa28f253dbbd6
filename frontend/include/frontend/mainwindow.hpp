// The main window of either program, built from its edition description,
// and the programs' start-up.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "frontend/catalogue.hpp"
#include "frontend/controller.hpp"
#include "frontend/cues.hpp"
#include "frontend/edition.hpp"
#include "frontend/filedialogs.hpp"
#include "frontend/popupwindows.hpp"
#include "frontend/progresswindow.hpp"
#include "frontend/toolkit.hpp"
#include "frontend/worker.hpp"

class QMimeData;

namespace frontend {

// Makes the music channel at start-up.
using audio_factory = std::function<std::unique_ptr<cues>()>;

class main_window : public QWidget {
    Q_OBJECT

public:
    explicit main_window(const edition& ed);
    ~main_window() override;

    const edition& description() const { return edition_; }
    controller& control() { return *controller_; }
    popup_windows& windows() { return *popups_; }
    progress_window& progress() { return *progress_; }
    background_runner& runner() { return *runner_; }
    cues& sound() { return *sound_; }
    // The widgets in the order of the edition's widget table.
    const std::vector<QWidget*>& widgets() const { return widgets_; }
    QPushButton* applybutton() const { return applybutton_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    friend std::unique_ptr<main_window> startup(const edition&, const audio_factory&);

    QWidget* create_widget(const widget_spec& spec);
    // Gives each field its row's label (buddy and accessible name), and each
    // "Parcourir" a name that says its row.
    void name_rows();
    // The row whose label, field or button stands at pos; nothing elsewhere.
    std::optional<selection> row_at(QPoint pos) const;
    // Whether a drop of mime at pos would be taken (on a row: by that row).
    bool takes_drop(const QMimeData* mime, QPoint pos) const;
    // Answers a drag's entry or move where the pointer stands.
    void answer_drag(QDragMoveEvent* event);
    void fit_fields();
    QPushButton* create_button(const widget_spec& spec);
    void press(handler h);

    const edition& edition_;
    std::unique_ptr<cues> sound_;
    UItxt catalogue_;
    std::unique_ptr<popup_windows> popups_;
    std::unique_ptr<file_dialogs> dialogs_;
    std::unique_ptr<progress_window> progress_;
    std::unique_ptr<background_runner> runner_;
    std::unique_ptr<controller> controller_;
    std::vector<QWidget*> widgets_;
    std::map<selection, read_only_field*> fields_;
    // each row's label, field and button, in table order
    struct row_widgets {
        QLabel* label = nullptr;
        QWidget* field = nullptr;
        QWidget* button = nullptr;
    };
    std::map<selection, row_widgets> rows_;
    QPushButton* applybutton_ = nullptr;
    QLabel* last_label_ = nullptr;  // while the widgets are made
};

// Starts a program: sets up the toolkit (setup_toolkit()), builds and shows
// its main window and starts the "main" theme, in the order of the editions'
// start-up. Fails (frontend::failure or
// any other exception) when a resource or catalogue key is missing. audio
// makes the music channel; empty: the real one.
std::unique_ptr<main_window> startup(const edition& ed, const audio_factory& audio = {});

// startup() for main(): on a failure, reports it on stderr and, when there is
// a screen, in a message box (in French, naming the missing file or key),
// then gives nullptr.
std::unique_ptr<main_window> start(const edition& ed);

}  // namespace frontend
