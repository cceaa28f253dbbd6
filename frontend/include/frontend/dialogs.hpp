// What the controller needs of the file dialogs. Cancel gives empty text.
#pragma once

#include <QString>
#include <utility>
#include <vector>

namespace frontend {

// (label, pattern) pairs, the first shown first.
using filterlist = std::vector<std::pair<QString, QString>>;

class dialogs {
public:
    virtual ~dialogs() = default;
    virtual QString openfile(const QString& title, const filterlist& filters) = 0;
    virtual QString openfolder(const QString& title) = 0;
};

}  // namespace frontend
