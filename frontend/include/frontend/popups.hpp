// What the controller needs of the pop-up windows and links.
#pragma once

#include <QString>

namespace frontend {

class popups {
public:
    virtual ~popups() = default;
    virtual void error(const QString& text) = 0;
    virtual void confirm(const QString& text) = 0;
    virtual void credits() = 0;
    virtual void callback(const QString& url) = 0;
};

}  // namespace frontend
