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
using audiofactory = std::function<std::unique_ptr<cues>()>;

class mainwindow : public QWidget {
    Q_OBJECT

public:
    explicit mainwindow(const edition& ed);
    ~mainwindow() override;

    const edition& description() const { return edition_; }
    controller& control() { return *controller_; }
    popupwindows& windows() { return *popups_; }
    progresswindow& progress() { return *progress_; }
    backgroundrunner& runner() { return *runner_; }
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
    friend std::unique_ptr<mainwindow> startup(const edition&, const audiofactory&);

    QWidget* createwidget(const widgetspec& spec);
    // Gives each field its row's label (buddy and accessible name), and each
    // "Parcourir" a name that says its row.
    void namerows();
    // The row whose label, field or button stands at pos; nothing elsewhere.
    std::optional<selection> rowat(QPoint pos) const;
    // Whether a drop of mime at pos would be taken (on a row: by that row).
    bool takesdrop(const QMimeData* mime, QPoint pos) const;
    void fitfields();
    QPushButton* createbutton(const widgetspec& spec);
    void press(handler h);

    const edition& edition_;
    std::unique_ptr<cues> sound_;
    UItxt catalogue_;
    std::unique_ptr<popupwindows> popups_;
    std::unique_ptr<filedialogs> dialogs_;
    std::unique_ptr<progresswindow> progress_;
    std::unique_ptr<backgroundrunner> runner_;
    std::unique_ptr<controller> controller_;
    std::vector<QWidget*> widgets_;
    std::map<selection, readonlyfield*> fields_;
    // each row's label, field and button, in table order
    struct rowwidgets {
        QLabel* label = nullptr;
        QWidget* field = nullptr;
        QWidget* button = nullptr;
    };
    std::map<selection, rowwidgets> rows_;
    QPushButton* applybutton_ = nullptr;
    QLabel* lastlabel_ = nullptr;  // while the widgets are made
};

// Starts a program: sets up the toolkit (setuptoolkit()), builds and shows
// its main window and starts the "main" theme, in the order of the editions'
// start-up. Fails (frontend::failure or
// any other exception) when a resource or catalogue key is missing. audio
// makes the music channel; empty: the real one.
std::unique_ptr<mainwindow> startup(const edition& ed, const audiofactory& audio = {});

// startup() for main(): on a failure, reports it on stderr and, when there is
// a screen, in a message box (in French, naming the missing file or key),
// then gives nullptr.
std::unique_ptr<mainwindow> start(const edition& ed);

}  // namespace frontend
