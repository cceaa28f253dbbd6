// What the controller and pop-ups need of the music channel.
#pragma once

#include <string>

namespace frontend {

class cues {
public:
    virtual ~cues() = default;
    // Drop the current and queued track, then play cue in an endless loop.
    virtual void playmusic(const std::string& cue) = 0;
    // Drop the current and queued track, then play cue once.
    virtual void playsound(const std::string& cue) = 0;
    // Make cue the queued track: it starts, once, when the current one ends by itself.
    virtual void queuemusic(const std::string& cue) = 0;
    // Stop the current track and drop the queued one.
    virtual void stop() = 0;
};

}  // namespace frontend
