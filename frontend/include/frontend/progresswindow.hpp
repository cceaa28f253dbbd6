// The progress window: what is being done, a progress bar and "Annuler".
#pragma once

#include <QDialog>
#include <QPointer>

#include "frontend/edition.hpp"
#include "frontend/progressview.hpp"

class QLabel;
class QProgressBar;
class QPushButton;

namespace frontend {

// What the progress window says of a stage, with the output's caption
// ("Jeu de base (1/2) : application du patch…"), the stage's text alone
// without one.
QString stage_text(const edition_texts& texts, engine::stage s, const QString& caption = {});

class progress_window : public progress_view {
public:
    // Opens above main_window, centred on it; while it is open, input
    // reaches it alone (background_runner).
    progress_window(QWidget* main_window, const edition& ed);
    ~progress_window() override;
    progress_window(const progress_window&) = delete;
    progress_window& operator=(const progress_window&) = delete;

    void open(engine::progress& job) override;
    void attach(engine::progress* job) override;
    void update(engine::stage s, const QString& caption, std::uint64_t done, std::uint64_t total) override;
    void close() override;

    // The window while it is open, else nullptr.
    QDialog* window() const { return window_; }

private:
    QPointer<QWidget> main_;
    const edition& edition_;
    QPointer<QDialog> window_;
    QLabel* label_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

}  // namespace frontend
