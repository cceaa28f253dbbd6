#include "frontend/failure.hpp"
#include "frontend/sound.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
// This program has its own main(): SDL must not rename it (it does on Windows).
#define SDL_MAIN_HANDLED
#include <SDL.h>
#include <SDL_mixer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using started = std::pair<std::string, bool>;  // cue, loops

// Minimal PCM WAV: mono, 16-bit, 22050 Hz, silence.
QByteArray silent_wav(int milliseconds) {
    const std::uint32_t rate = 22050;
    const std::uint32_t bytes = rate * static_cast<std::uint32_t>(milliseconds) / 1000 * 2;
    QByteArray wav;
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) wav.append(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto u16 = [&](std::uint16_t v) {
        wav.append(static_cast<char>(v & 0xFF));
        wav.append(static_cast<char>(v >> 8));
    };
    wav.append("RIFF");
    u32(36 + bytes);
    wav.append("WAVEfmt ");
    u32(16);
    u16(1);  // PCM
    u16(1);  // mono
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    wav.append("data");
    u32(bytes);
    wav.append(QByteArray(static_cast<qsizetype>(bytes), '\0'));
    return wav;
}

// A resource tree in a temporary working directory, a channel on it, and a
// record of the tracks that actually start.
class sound : public ::testing::Test {
protected:
    void SetUp() override {
        previous = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(tree.path()));
        ASSERT_TRUE(QDir().mkpath(QStringLiteral("sound")));
        for (const auto& [cue, ms] : std::vector<std::pair<const char*, int>>{
                 {"cue", 60}, {"piece", 100}, {"other", 60}, {"medium", 400}, {"long", 1500}}) {
            add_cue(cue, ms);
        }
    }

    void TearDown() override {
        channel.reset();
        QDir::setCurrent(previous);
    }

    static void add_cue(const std::string& cue, int ms) {
        QFile file(QStringLiteral("sound/") + QString::fromStdString(cue) + QStringLiteral(".wav"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(silent_wav(ms));
    }

    void open() {
        channel = std::make_unique<frontend::sound_channel>();
        channel->set_started_hook([this](const std::string& cue, bool loop) {
            {
                const std::lock_guard guard(lock);
                log.emplace_back(cue, loop);
                times.push_back(std::chrono::steady_clock::now());
            }
            changed.notify_all();
        });
    }

    std::vector<started> starts() {
        const std::lock_guard guard(lock);
        return log;
    }

    // Waits (at most 5 s) until count tracks have started.
    bool wait_starts(std::size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 5s, [&] { return log.size() >= count; });
    }

    // Waits (at most 5 s) until the channel has handled the end of its last track.
    bool wait_silent() {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (channel->playing()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return Mix_PlayingMusic() == 0;
    }

    // Tracks of this length would have ended and any queued one started by now.
    static void settle() { std::this_thread::sleep_for(400ms); }

    template <typename Call>
    static std::string failure(Call call) {
        try {
            call();
        } catch (const frontend::failure& e) {
            return e.what();
        }
        return "";
    }

    QTemporaryDir tree;
    QString previous;
    std::unique_ptr<frontend::sound_channel> channel;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<started> log;
    std::vector<std::chrono::steady_clock::time_point> times;  // of each start

    // Time between the starts of tracks k-1 and k.
    std::chrono::milliseconds gap(std::size_t k) {
        const std::lock_guard guard(lock);
        return std::chrono::duration_cast<std::chrono::milliseconds>(times.at(k) - times.at(k - 1));
    }
};

TEST_F(sound, cue_then_queued_piece_then_silence) {
    open();
    EXPECT_EQ(Mix_VolumeMusic(-1), MIX_MAX_VOLUME / 10);
    channel->playsound("medium");
    channel->queuemusic("piece");
    ASSERT_TRUE(wait_starts(2));
    EXPECT_TRUE(wait_silent());
    settle();
    EXPECT_EQ(starts(), (std::vector<started>{{"medium", false}, {"piece", false}}));
    // the piece waited for the end of the 400 ms cue (the dummy driver plays
    // in steps of one buffer, about 50 ms)
    EXPECT_GE(gap(1), 250ms);
    EXPECT_FALSE(channel->playing());
}

TEST_F(sound, second_playsound_drops_the_first_queued_piece) {
    open();
    channel->playsound("long");
    channel->queuemusic("other");
    channel->playsound("medium");
    channel->queuemusic("piece");
    ASSERT_TRUE(wait_starts(3));
    EXPECT_TRUE(wait_silent());
    settle();
    EXPECT_EQ(starts(), (std::vector<started>{{"long", false}, {"medium", false}, {"piece", false}}));
    EXPECT_GE(gap(2), 250ms);  // the end of "long" did not start it early
}

TEST_F(sound, a_newer_queued_piece_replaces_the_older) {
    open();
    channel->playsound("cue");
    channel->queuemusic("other");
    channel->queuemusic("piece");
    ASSERT_TRUE(wait_starts(2));
    EXPECT_TRUE(wait_silent());
    EXPECT_EQ(starts(), (std::vector<started>{{"cue", false}, {"piece", false}}));
}

TEST_F(sound, playmusic_loops_and_drops_the_queued_piece) {
    open();
    channel->playsound("long");
    channel->queuemusic("piece");
    channel->playmusic("cue");  // 60 ms, repeated
    settle();
    EXPECT_TRUE(channel->playing());
    EXPECT_EQ(Mix_PlayingMusic(), 1);
    EXPECT_EQ(Mix_VolumeMusic(-1), MIX_MAX_VOLUME / 10);
    EXPECT_EQ(starts(), (std::vector<started>{{"long", false}, {"cue", true}}));
}

TEST_F(sound, stop_silences_and_drops_the_queued_piece) {
    open();
    channel->playsound("cue");
    channel->queuemusic("piece");
    channel->stop();
    EXPECT_FALSE(channel->playing());
    EXPECT_EQ(Mix_PlayingMusic(), 0);
    settle();
    EXPECT_EQ(starts(), (std::vector<started>{{"cue", false}}));
    channel->stop();  // on a silent channel too
}

TEST_F(sound, missing_cue_file) {
    // the report names the file as the system writes it
    const std::string absent = QDir::toNativeSeparators(QStringLiteral("sound/absent.wav")).toStdString();
    open();
    // playmusic and playsound have dropped everything: silence, nothing queued
    for (const bool loop : {true, false}) {
        SCOPED_TRACE(loop ? "playmusic" : "playsound");
        channel->playmusic("long");
        channel->queuemusic("piece");
        const std::string message =
            failure([&] { loop ? channel->playmusic("absent") : channel->playsound("absent"); });
        EXPECT_NE(message.find(absent), std::string::npos) << message;
        EXPECT_FALSE(channel->playing());
        EXPECT_EQ(Mix_PlayingMusic(), 0);
    }
    settle();
    EXPECT_EQ(starts(), (std::vector<started>{{"long", true}, {"long", true}}));

    // queuemusic leaves the current track playing with nothing queued
    channel->playsound("cue");
    channel->queuemusic("piece");
    EXPECT_NE(failure([&] { channel->queuemusic("absent"); }).find(absent), std::string::npos);
    EXPECT_TRUE(channel->playing());
    EXPECT_TRUE(wait_silent());
    settle();
    EXPECT_EQ(starts().back(), started("cue", false));
    EXPECT_EQ(starts().size(), 3U);

    // a file that is there but is no sound
    QFile bad(QStringLiteral("sound/bad.wav"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("not a wav file");
    bad.close();
    EXPECT_NE(failure([&] { channel->playsound("bad"); }), "");
    EXPECT_FALSE(channel->playing());
}

// Cues ending at every point around the next playsound: a queued piece only
// ever starts right behind the cue it was queued after.
// "t3", "q12": built by appending, which GCC 12 at -O3 does not misread as
// an overlapping copy (its -Wrestrict false alarm on operator+).
std::string cue_name(char kind, int round) {
    std::string name(1, kind);
    name.append(std::to_string(round));
    return name;
}

TEST_F(sound, dropped_pieces_never_start) {
    constexpr int rounds = 30;
    for (int i = 0; i < rounds; ++i) {
        add_cue(cue_name('t', i), 10);
        add_cue(cue_name('q', i), 10);
    }
    open();
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pause(0, 80);
    for (int i = 0; i < rounds; ++i) {
        channel->playsound(cue_name('t', i));
        channel->queuemusic(cue_name('q', i));
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    }
    EXPECT_TRUE(wait_silent());
    settle();
    const std::vector<started> seen = starts();
    int cues = 0;
    for (std::size_t k = 0; k < seen.size(); ++k) {
        EXPECT_FALSE(seen[k].second);
        const std::string round = seen[k].first.substr(1);
        if (seen[k].first[0] == 't') {
            EXPECT_EQ(round, std::to_string(cues++));
        } else {
            ASSERT_GT(k, 0U);
            EXPECT_EQ(seen[k - 1].first, std::string(1, 't').append(round)) << "piece q" << round << " started late";
        }
    }
    EXPECT_EQ(cues, rounds);
    EXPECT_EQ(seen.back(), started(cue_name('q', rounds - 1), false));
}

TEST_F(sound, only_one_channel_at_a_time) {
    open();
    EXPECT_NE(failure([] { frontend::sound_channel second; }), "");
    channel.reset();
    open();  // and a new one once the first is gone
    channel->playsound("cue");
    EXPECT_TRUE(wait_starts(1));
}

// Without a usable device the channel runs on the silent dummy driver: files
// are still loaded and queued tracks still follow in time.
TEST_F(sound, falls_back_to_the_dummy_driver) {
    const bool had = qEnvironmentVariableIsSet("SDL_AUDIODRIVER");
    const QByteArray saved = qgetenv("SDL_AUDIODRIVER");
    qputenv("SDL_AUDIODRIVER", "nosuchdriver");
    open();
    if (had) {
        qputenv("SDL_AUDIODRIVER", saved);
    } else {
        qunsetenv("SDL_AUDIODRIVER");
    }
    EXPECT_STREQ(SDL_GetCurrentAudioDriver(), "dummy");
    EXPECT_NE(failure([&] { channel->playsound("absent"); }), "");
    channel->playsound("cue");
    channel->queuemusic("piece");
    ASSERT_TRUE(wait_starts(2));
    EXPECT_TRUE(wait_silent());
    EXPECT_EQ(starts(), (std::vector<started>{{"cue", false}, {"piece", false}}));
}

}  // namespace
