// What the controller needs of the pop-up windows and links.
#pragma once

#include <QString>
#include <optional>

#include "frontend/playways.hpp"

namespace frontend {

class popups {
public:
    virtual ~popups() = default;
    virtual void error(const QString& text) = 0;
    virtual void confirm(const QString& text) = 0;
    // Ends an apply that the player cancelled once an output was written:
    // no error, a pop-up of the success pop-up's form with its own title.
    virtual void notice(const QString& text) = 0;
    // Asks, while a patch is written, whether to stop it and quit; true:
    // stop. Returns once the player has answered.
    virtual bool ask_stop() = 0;
    // Asks, before an apply into a memory card's root or an emulator's
    // folder, which way to play; nothing when the player cancels. Returns
    // once the player has answered.
    virtual std::optional<play_way> ask_way_to_play(const way_question& question) = 0;
    virtual void credits() = 0;
    virtual void callback(const QString& url) = 0;
    // True while an error or success pop-up opened by error() or confirm()
    // is still open.
    virtual bool report_open() const { return false; }
    // Brings the open error or success pop-ups to the front.
    virtual void raise_reports() {}
};

}  // namespace frontend
