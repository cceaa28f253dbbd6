#include "frontend/sound.hpp"

#include "frontend/failure.hpp"
#include "frontend/resources.hpp"

#include <QString>

#include <SDL.h>
#include <SDL_mixer.h>

#include <utility>

namespace frontend {

namespace {

// The audio library has one music channel and one end-of-track hook, a plain
// function: it reaches the channel through this pointer.
std::atomic<sound_channel*> instance{nullptr};

bool open_audio() {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        return false;
    }
    if (Mix_OpenAudio(MIX_DEFAULT_FREQUENCY, MIX_DEFAULT_FORMAT, MIX_DEFAULT_CHANNELS, 2048) != 0) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return false;
    }
    return true;
}

// Without a usable sound device the program runs silent on SDL's "dummy"
// driver, which still plays tracks in real time and reports their ends.
void start_audio() {
    if (open_audio()) {
        return;
    }
    SDL_SetHintWithPriority(SDL_HINT_AUDIODRIVER, "dummy", SDL_HINT_OVERRIDE);
    const bool opened = open_audio();
    SDL_ResetHint(SDL_HINT_AUDIODRIVER);
    if (!opened) {
        fail(std::string("impossible de démarrer le son : ") + SDL_GetError());
    }
}

}  // namespace

sound_channel::sound_channel() {
    sound_channel* none = nullptr;
    if (!instance.compare_exchange_strong(none, this)) {
        fail("le canal du son est déjà ouvert");
    }
    try {
        start_audio();
    } catch (...) {
        instance = nullptr;
        throw;
    }
    Mix_VolumeMusic(MIX_MAX_VOLUME / 10);
    worker_ = std::thread(&sound_channel::hand_over, this);
    Mix_HookMusicFinished(&sound_channel::finished);
}

sound_channel::~sound_channel() {
    // Once this returns the hook is neither set nor running (it runs under
    // the audio device's lock, which Mix_HookMusicFinished takes).
    Mix_HookMusicFinished(nullptr);
    {
        const std::lock_guard report(report_lock_);
        quitting_ = true;
    }
    reported_.notify_one();
    worker_.join();
    {
        const std::lock_guard guard(lock_);
        drop_all();
    }
    Mix_CloseAudio();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    instance = nullptr;
}

void sound_channel::set_started_hook(started_hook hook) {
    const std::lock_guard guard(lock_);
    hook_ = std::move(hook);
}

bool sound_channel::playing() const {
    const std::lock_guard guard(lock_);
    return number_ != 0;
}

void sound_channel::playmusic(const std::string& cue) {
    const std::lock_guard guard(lock_);
    drop_all();
    if (!start(load(cue), true)) {
        fail("impossible de jouer le son \"" + cue + "\" : " + Mix_GetError());
    }
}

void sound_channel::playsound(const std::string& cue) {
    const std::lock_guard guard(lock_);
    drop_all();
    if (!start(load(cue), false)) {
        fail("impossible de jouer le son \"" + cue + "\" : " + Mix_GetError());
    }
}

void sound_channel::queuemusic(const std::string& cue) {
    const std::lock_guard guard(lock_);
    release(queued_);  // not playing: safe to free
    queued_ = load(cue);
}

void sound_channel::stop() {
    const std::lock_guard guard(lock_);
    drop_all();
}

// Runs on the audio thread with the audio device locked: calling the mixer
// or taking lock_ here could deadlock, so only the number is passed on.
void sound_channel::finished() {
    sound_channel* self = instance.load();
    if (self == nullptr) {
        return;
    }
    const std::uint64_t ended = self->playing_.load();
    if (ended == 0) {
        return;  // a halt of ours, not an end by itself
    }
    {
        const std::lock_guard report(self->report_lock_);
        self->ended_ = ended;
    }
    self->reported_.notify_one();
}

void sound_channel::hand_over() {
    for (;;) {
        std::uint64_t ended = 0;
        {
            std::unique_lock report(report_lock_);
            reported_.wait(report, [this] { return quitting_ || ended_ != 0; });
            if (quitting_) {
                return;
            }
            ended = std::exchange(ended_, 0);
        }
        const std::lock_guard guard(lock_);
        if (ended != number_) {
            continue;  // that track was dropped since; what followed it stays
        }
        // The mixer has already let go of the ended track.
        release(current_);
        number_ = 0;
        playing_ = 0;
        if (queued_.music != nullptr) {
            start(std::exchange(queued_, track{}), false);  // if refused, silence
        }
    }
}

sound_channel::track sound_channel::load(const std::string& cue) {
    const QString path = resource_path(QStringLiteral("sound/") + QString::fromStdString(cue) + QStringLiteral(".wav"));
    // SDL takes file names as UTF-8 on every system (on Windows it turns them
    // into UTF-16 itself); QFile::encodeName would give the ANSI code page there.
    track loaded{Mix_LoadMUS(path.toUtf8().constData()), cue};
    if (loaded.music == nullptr) {
        fail(cannot_read("le son \"" + cue + "\" dans", path));
    }
    return loaded;
}

void sound_channel::drop_all() {
    playing_ = 0;
    number_ = 0;
    Mix_HaltMusic();  // its end-of-track report sees playing_ == 0
    release(current_);
    release(queued_);
}

bool sound_channel::start(track next, bool loop) {
    // loops: -1 repeats without end, 0 plays once.
    playing_ = ++counter_;
    if (Mix_PlayMusic(next.music, loop ? -1 : 0) != 0) {
        playing_ = 0;
        release(next);
        return false;
    }
    number_ = counter_;
    current_ = std::move(next);
    if (hook_) {
        hook_(current_.cue, loop);
    }
    return true;
}

void sound_channel::release(track& t) {
    if (t.music != nullptr) {
        Mix_FreeMusic(t.music);
    }
    t = track{};
}

}  // namespace frontend
