// Sound cues synthesised from note lists: square, triangle and noise voices
// with short envelopes, the kind of sound a handheld game makes. Short cues
// last well under a second; the three loops ("main", "applied", "credits")
// last a whole number of bars so that they repeat without a seam.
//
// WAV layout written (all integers little-endian):
//   "RIFF" u32 size-8 "WAVE"
//   "fmt " u32 16, u16 1 (PCM), u16 channels, u32 rate, u32 byte rate,
//          u16 block align, u16 bits per sample
//   "data" u32 byte count, then the samples
#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "assets.hpp"

namespace assets {
namespace {

constexpr int rate = 22050;

enum class voice { square, pulse, triangle, noise };

struct note {
    double beat;    // start, in beats
    double length;  // in beats
    int pitch;      // MIDI note number (60 = middle C); ignored by noise
    voice v;
    double level;  // 0..1
};

double frequency(int pitch) { return 440.0 * std::pow(2.0, (pitch - 69) / 12.0); }

// Renders notes at bpm into exactly `beats` beats of samples.
std::vector<double> render(const std::vector<note>& notes, double bpm, double beats) {
    const double seconds_per_beat = 60.0 / bpm;
    std::vector<double> mix(static_cast<std::size_t>(beats * seconds_per_beat * rate), 0.0);
    std::uint32_t noise = 0x1234567u;
    for (const note& n : notes) {
        const auto start = static_cast<std::size_t>(n.beat * seconds_per_beat * rate);
        const auto count = static_cast<std::size_t>(n.length * seconds_per_beat * rate);
        const double f = frequency(n.pitch);
        const double attack = 0.004 * rate, release = std::min(0.04 * rate, count / 3.0);
        double held = 0.0;
        for (std::size_t i = 0; i < count && start + i < mix.size(); ++i) {
            const double t = static_cast<double>(i) / rate;
            const double phase = std::fmod(t * f, 1.0);
            double s = 0.0;
            switch (n.v) {
                case voice::square:
                    s = phase < 0.5 ? 1.0 : -1.0;
                    break;
                case voice::pulse:
                    s = phase < 0.25 ? 1.0 : -1.0;
                    break;
                case voice::triangle:
                    s = 4.0 * std::abs(phase - 0.5) - 1.0;
                    break;
                case voice::noise:
                    if (i % 4 == 0) {  // a coarse noise, held for a few samples
                        noise ^= noise << 13;
                        noise ^= noise >> 17;
                        noise ^= noise << 5;
                        held = (noise & 0xFFFF) / 32767.5 - 1.0;
                    }
                    s = held;
                    break;
            }
            double env = 1.0;
            if (i < attack) env = i / attack;
            const double left = static_cast<double>(count - i);
            if (left < release) env *= left / release;
            env *= 1.0 - 0.35 * std::min(1.0, t * 4.0);  // decay towards a sustain
            mix[start + i] += s * env * n.level;
        }
    }
    return mix;
}

void write_wav(const std::filesystem::path& path, const std::vector<double>& mix) {
    const auto data = static_cast<std::uint32_t>(mix.size() * 2);
    std::vector<std::uint8_t> out(44 + data);
    std::size_t at = 0;
    auto put = [&](std::uint32_t v, int width) {
        for (int i = 0; i < width; ++i) out[at++] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    auto tag = [&](const char(&t)[5]) {
        for (int i = 0; i < 4; ++i) out[at++] = static_cast<std::uint8_t>(t[i]);
    };
    tag("RIFF");
    put(36 + data, 4);
    tag("WAVE");
    tag("fmt ");
    put(16, 4);
    put(1, 2);
    put(1, 2);
    put(rate, 4);
    put(rate * 2, 4);
    put(2, 2);
    put(16, 2);
    tag("data");
    put(data, 4);
    for (double s : mix) {
        const double clipped = std::max(-1.0, std::min(1.0, s * 0.55));
        put(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(clipped * 32767.0))), 2);
    }
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    f.close();
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

// A melody given as pitches, one per step of `step` beats (0 = rest).
void melody(std::vector<note>& notes, double from, double step, const std::vector<int>& pitches, voice v, double level,
            double hold = 0.9) {
    for (std::size_t i = 0; i < pitches.size(); ++i)
        if (pitches[i]) notes.push_back({from + step * i, step * hold, pitches[i], v, level});
}

// The theme: a calm seaside tune in C major, two bars of 4/4 at 112 bpm.
std::vector<double> main_theme() {
    std::vector<note> n;
    melody(n, 0, 0.5, {72, 76, 79, 76, 74, 77, 81, 77, 72, 76, 79, 84, 83, 79, 74, 71}, voice::pulse, 0.35);
    melody(n, 0, 1.0, {48, 55, 50, 57, 48, 55, 43, 50}, voice::triangle, 0.6);
    for (int b = 0; b < 8; ++b) n.push_back({b + 0.5, 0.08, 0, voice::noise, 0.12});
    return render(n, 112, 8);
}

std::vector<double> open_cue() {
    std::vector<note> n;
    melody(n, 0, 0.12, {79, 84, 91}, voice::square, 0.45, 1.0);
    return render(n, 120, 0.45);
}

std::vector<double> close_cue() {
    std::vector<note> n;
    melody(n, 0, 0.14, {88, 84, 79}, voice::pulse, 0.45, 1.0);
    n.push_back({0.42, 0.1, 0, voice::noise, 0.2});
    return render(n, 120, 0.6);
}

// A low, dissonant buzzer in two strokes.
std::vector<double> objection_cue() {
    std::vector<note> n;
    for (double at : {0.0, 0.45}) {
        n.push_back({at, 0.35, 40, voice::square, 0.5});
        n.push_back({at, 0.35, 41, voice::square, 0.4});
        n.push_back({at, 0.1, 0, voice::noise, 0.3});
    }
    return render(n, 120, 1.7);
}

// "Prends ça!": a rising flourish and a hit.
std::vector<double> prendca_cue() {
    std::vector<note> n;
    melody(n, 0, 0.1, {60, 64, 67, 72, 76, 79}, voice::square, 0.4, 1.0);
    n.push_back({0.6, 0.8, 84, voice::pulse, 0.45});
    n.push_back({0.6, 0.8, 72, voice::triangle, 0.5});
    n.push_back({0.6, 0.2, 0, voice::noise, 0.35});
    return render(n, 130, 1.6);
}

// One piece per dialog: patch file, base game, DLC, output folder.
std::vector<double> explore_piece(int which) {
    std::vector<note> n;
    switch (which) {
        case 0:  // a mysterious A minor arpeggio
            melody(n, 0, 0.25, {57, 60, 64, 69, 72, 69, 64, 60, 56, 59, 64, 68, 71, 68, 64, 59}, voice::triangle, 0.55);
            melody(n, 0, 2.0, {45, 40}, voice::square, 0.2);
            return render(n, 96, 4);
        case 1:  // a bouncy march in G
            melody(n, 0, 0.5, {67, 71, 74, 71, 72, 76, 74, 0}, voice::pulse, 0.4);
            melody(n, 0, 0.5, {43, 50, 43, 50, 48, 55, 50, 55}, voice::triangle, 0.55);
            for (int b = 0; b < 4; ++b) n.push_back({b * 1.0, 0.06, 0, voice::noise, 0.15});
            return render(n, 132, 4);
        case 2:  // pentatonic bells in D
            melody(n, 0, 0.375, {74, 76, 78, 81, 83, 81, 78, 76, 74, 0, 81}, voice::square, 0.3, 0.6);
            melody(n, 0, 1.0, {50, 57, 55, 50}, voice::triangle, 0.5);
            return render(n, 104, 4.5);
        default:  // a walking bass under long chords in F
            melody(n, 0, 0.5, {41, 45, 48, 50, 46, 50, 53, 48}, voice::triangle, 0.65);
            n.push_back({0, 2, 69, voice::pulse, 0.2});
            n.push_back({0, 2, 72, voice::pulse, 0.2});
            n.push_back({2, 2, 70, voice::pulse, 0.2});
            n.push_back({2, 2, 74, voice::pulse, 0.2});
            return render(n, 100, 4);
    }
}

// Success: a bright fanfare loop in D major, two bars at 140 bpm.
std::vector<double> applied_theme() {
    std::vector<note> n;
    melody(n, 0, 0.5, {74, 78, 81, 86, 85, 81, 78, 81, 83, 79, 76, 79, 81, 78, 74, 0}, voice::square, 0.3);
    melody(n, 0, 0.5, {50, 62, 50, 62, 49, 61, 45, 57, 43, 55, 43, 55, 45, 57, 50, 62}, voice::triangle, 0.5);
    for (int b = 0; b < 8; ++b) n.push_back({b * 1.0, 0.1, 0, voice::noise, 0.15});
    return render(n, 140, 8);
}

// Credits: a slow, warm loop in F, two bars at 88 bpm.
std::vector<double> credits_theme() {
    std::vector<note> n;
    melody(n, 0, 0.5, {77, 76, 74, 72, 70, 72, 74, 0, 72, 74, 77, 81, 79, 77, 76, 0}, voice::triangle, 0.45);
    melody(n, 0, 1.0, {53, 58, 55, 48, 53, 50, 46, 48}, voice::pulse, 0.18);
    return render(n, 88, 8);
}

}  // namespace

void write_sounds(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    write_wav(dir / "main.wav", main_theme());
    write_wav(dir / "open.wav", open_cue());
    for (int i = 0; i < 4; ++i) write_wav(dir / ("explore" + std::to_string(i) + ".wav"), explore_piece(i));
    write_wav(dir / "close.wav", close_cue());
    write_wav(dir / "objection.wav", objection_cue());
    write_wav(dir / "prendca.wav", prendca_cue());
    write_wav(dir / "applied.wav", applied_theme());
    write_wav(dir / "credits.wav", credits_theme());
}

}  // namespace assets
