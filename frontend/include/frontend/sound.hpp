// The one music channel of the audio library, with one queued track.
#pragma once

#include "frontend/cues.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct _Mix_Music;

namespace frontend {

// Plays the cue files "sound/<cue>.wav" (under the resource base) on the
// audio library's music channel. Constructing it starts the audio at one tenth
// of full volume (on SDL's silent "dummy" driver when no sound device can be
// opened); there is at most one sound_channel at a time.
//
// The audio library reports on its own thread that a track has ended by
// itself. That report only records the number of the track that ended; a
// thread of this class then starts the queued track, under the same lock as
// the public operations, and only if that number is still the current one,
// so a track dropped by playmusic, playsound or stop never starts.
class sound_channel final : public cues {
public:
    sound_channel();
    ~sound_channel() override;
    sound_channel(const sound_channel&) = delete;
    sound_channel& operator=(const sound_channel&) = delete;

    void playmusic(const std::string& cue) override;
    void playsound(const std::string& cue) override;
    void queuemusic(const std::string& cue) override;
    void stop() override;

    // Called whenever a track actually starts, with its cue and whether it
    // loops: on the caller's thread for playmusic and playsound, on the
    // channel's own thread for a queued track. Must not call back into the
    // channel. For tests and diagnostics; empty by default.
    using started_hook = std::function<void(const std::string& cue, bool loop)>;
    void set_started_hook(started_hook hook);

    // True from the start of a track until the channel has handled its end
    // (its queued track then playing in its place) or dropped it.
    bool playing() const;

private:
    struct track {
        _Mix_Music* music = nullptr;
        std::string cue;
    };

    static void finished();  // the audio library's end-of-track report
    void hand_over();        // body of the thread that starts queued tracks
    track load(const std::string& cue);
    void drop_all();                    // halt and free the current and queued track
    bool start(track next, bool loop);  // false (and silent) when the mixer refuses
    static void release(track& t);

    mutable std::mutex lock_;  // current_, queued_, number_, hook_ and every mixer call
    track current_;
    track queued_;
    std::uint64_t number_ = 0;   // number of the track now playing; 0 = none
    std::uint64_t counter_ = 0;  // last number given to a track
    // number_ as the end-of-track report reads it; set to 0 before every halt
    // so that the report Mix_HaltMusic makes is ignored.
    std::atomic<std::uint64_t> playing_{0};
    started_hook hook_;

    // The end-of-track report, from the audio thread. report_lock_ is never
    // held while calling the mixer, so the report cannot deadlock with it.
    std::mutex report_lock_;
    std::condition_variable reported_;
    std::uint64_t ended_ = 0;  // number of the track that ended by itself
    bool quitting_ = false;
    std::thread worker_;
};

}  // namespace frontend
