// The toolkit's standard file and folder dialogs.
#pragma once

#include <QPointer>
#include <QWidget>

#include "frontend/dialogs.hpp"

namespace frontend {

// Opens in the folder given, blocks until closed, gives empty text when
// cancelled.
class filedialogs : public dialogs {
public:
    explicit filedialogs(QWidget* parent = nullptr) : parent_(parent) {}
    QString openfile(const QString& title, const filterlist& filters, const QString& folder) override;
    QString openfolder(const QString& title, const QString& folder) override;

    // "label (pattern);;label (pattern)", the first shown first.
    static QString filterstring(const filterlist& filters);

private:
    QPointer<QWidget> parent_;
};

}  // namespace frontend
