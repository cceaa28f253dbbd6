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

class progresswindow : public progressview {
public:
    // Opens above mainwindow, centred on it, modal for the whole program.
    progresswindow(QWidget* mainwindow, const edition& ed);
    ~progresswindow() override;
    progresswindow(const progresswindow&) = delete;
    progresswindow& operator=(const progresswindow&) = delete;

    void open(engine::progress& job) override;
    void attach(engine::progress* job) override;
    void update(const QString& what, std::uint64_t done, std::uint64_t total) override;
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
