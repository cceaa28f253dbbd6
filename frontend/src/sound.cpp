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
std::atomic<soundchannel*> instance{nullptr};

bool openaudio() {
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
void startaudio() {
    if (openaudio()) {
        return;
    }
    SDL_SetHintWithPriority(SDL_HINT_AUDIODRIVER, "dummy", SDL_HINT_OVERRIDE);
    const bool opened = openaudio();
    SDL_ResetHint(SDL_HINT_AUDIODRIVER);
    if (!opened) {
        fail(std::string("impossible de démarrer le son : ") + SDL_GetError());
    }
}

}  // namespace

soundchannel::soundchannel() {
    soundchannel* none = nullptr;
    if (!instance.compare_exchange_strong(none, this)) {
        fail("le canal du son est déjà ouvert");
    }
    try {
        startaudio();
    } catch (...) {
        instance = nullptr;
        throw;
    }
    Mix_VolumeMusic(MIX_MAX_VOLUME / 10);
    worker_ = std::thread(&soundchannel::handover, this);
    Mix_HookMusicFinished(&soundchannel::finished);
}

soundchannel::~soundchannel() {
    // Once this returns the hook is neither set nor running (it runs under
    // the audio device's lock, which Mix_HookMusicFinished takes).
    Mix_HookMusicFinished(nullptr);
    {
        const std::lock_guard report(reportlock_);
        quitting_ = true;
    }
    reported_.notify_one();
    worker_.join();
    {
        const std::lock_guard guard(lock_);
        dropall();
    }
    Mix_CloseAudio();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    instance = nullptr;
}

void soundchannel::setstartedhook(startedhook hook) {
    const std::lock_guard guard(lock_);
    hook_ = std::move(hook);
}

bool soundchannel::playing() const {
    const std::lock_guard guard(lock_);
    return number_ != 0;
}

void soundchannel::playmusic(const std::string& cue) {
    const std::lock_guard guard(lock_);
    dropall();
    if (!start(load(cue), true)) {
        fail("impossible de jouer le son \"" + cue + "\" : " + Mix_GetError());
    }
}

void soundchannel::playsound(const std::string& cue) {
    const std::lock_guard guard(lock_);
    dropall();
    if (!start(load(cue), false)) {
        fail("impossible de jouer le son \"" + cue + "\" : " + Mix_GetError());
    }
}

void soundchannel::queuemusic(const std::string& cue) {
    const std::lock_guard guard(lock_);
    release(queued_);  // not playing: safe to free
    queued_ = load(cue);
}

void soundchannel::stop() {
    const std::lock_guard guard(lock_);
    dropall();
}

// Runs on the audio thread with the audio device locked: calling the mixer
// or taking lock_ here could deadlock, so only the number is passed on.
void soundchannel::finished() {
    soundchannel* self = instance.load();
    if (self == nullptr) {
        return;
    }
    const std::uint64_t ended = self->playing_.load();
    if (ended == 0) {
        return;  // a halt of ours, not an end by itself
    }
    {
        const std::lock_guard report(self->reportlock_);
        self->ended_ = ended;
    }
    self->reported_.notify_one();
}

void soundchannel::handover() {
    for (;;) {
        std::uint64_t ended = 0;
        {
            std::unique_lock report(reportlock_);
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

soundchannel::track soundchannel::load(const std::string& cue) {
    const QString path = resource_path(QStringLiteral("sound/") + QString::fromStdString(cue) + QStringLiteral(".wav"));
    // SDL takes file names as UTF-8 on every system (on Windows it turns them
    // into UTF-16 itself); QFile::encodeName would give the ANSI code page there.
    track loaded{Mix_LoadMUS(path.toUtf8().constData()), cue};
    if (loaded.music == nullptr) {
        fail(cannotread("le son \"" + cue + "\" dans", path));
    }
    return loaded;
}

void soundchannel::dropall() {
    playing_ = 0;
    number_ = 0;
    Mix_HaltMusic();  // its end-of-track report sees playing_ == 0
    release(current_);
    release(queued_);
}

bool soundchannel::start(track next, bool loop) {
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

void soundchannel::release(track& t) {
    if (t.music != nullptr) {
        Mix_FreeMusic(t.music);
    }
    t = track{};
}

}  // namespace frontend
