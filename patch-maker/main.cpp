// patch-maker: makes what the programs apply, from an original dump and its
// translated form, and checks each result by applying it before keeping it.
//
//   patch-maker pieces  game|dlc ORIGINAL.cia TRANSLATED.cia OUTDIR
//   patch-maker qmpatch [--game ORIGINAL TRANSLATED] [--dlc ORIGINAL TRANSLATED]
//                       [--key HEX --iv HEX] OUT.qmpatch
//   patch-maker bsdiff  OLD NEW PATCH
//
// Before pieces or a patch file is made, both dumps of each target are
// checked (engine::makerrefusals): the console's own hashes, and an original
// the programs would accept. --no-hash-check, anywhere, lets them through
// with a warning.
//
// Results go to stdout, one fact a line ("game romfs-md5 <md5>", "game
// head.bin <bytes>", ...); progress goes to stderr when it is a terminal.
// Exit status: 0 done, 1 failed (nothing written), 2 usage error.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "engine/bsdiff.hpp"
#include "engine/integrity.hpp"
#include "engine/maker.hpp"
#include "engine/output.hpp"
#include "engine/qmpatch.hpp"
#include "system.hpp"

namespace {

constexpr const char* usage =
    "usage:\n"
    "  patch-maker pieces  game|dlc ORIGINAL.cia TRANSLATED.cia OUTDIR\n"
    "  patch-maker qmpatch [--game ORIGINAL TRANSLATED] [--dlc ORIGINAL TRANSLATED]\n"
    "                      [--key HEX --iv HEX] OUT.qmpatch\n"
    "  patch-maker bsdiff  OLD NEW PATCH\n"
    "  --no-hash-check: make it even when a dump's hashes fail (with a warning)\n";

struct usage_error {};

// What the dumps of one target fail, as the console and the programs
// would: false (after saying why) when nothing may be made.
bool dumpsaccepted(engine::target t, const std::string& original, const std::string& translated, bool nohashcheck) {
    const std::vector<std::string> refusals = engine::makerrefusals(t, original, translated);
    for (const std::string& r : refusals)
        std::fprintf(stderr, "patch-maker : %s%s\n", nohashcheck ? "attention : " : "", r.c_str());
    if (refusals.empty() || nohashcheck) return true;
    std::fputs("patch-maker : rien n'a été écrit (--no-hash-check passe outre)\n", stderr);
    return false;
}

engine::target parsetarget(const std::string& s) {
    if (s == "game") return engine::target::game;
    if (s == "dlc") return engine::target::dlc;
    throw usage_error{};
}

// One line per step on a terminal, rewritten as the step goes on and left
// with the step's time once it is over.
class progressline {
public:
    progressline() : shown_(benchsystem::isterminal(stderr)) {}
    progressline(const progressline&) = delete;
    progressline& operator=(const progressline&) = delete;

    void report(const char* step, std::uint64_t done, std::uint64_t total) {
        if (!shown_) return;
        const auto now = std::chrono::steady_clock::now();
        if (step_ != step) {
            end();
            step_ = step;
            started_ = now;
            percent_ = -1;
        }
        const int percent = total == 0 ? -1 : static_cast<int>(done * 100 / total);
        if (percent == percent_ && percent_ != -1) return;
        percent_ = percent;
        if (percent < 0)
            std::fprintf(stderr, "\r%-12s", step_.c_str());
        else
            std::fprintf(stderr, "\r%-12s %3d %%", step_.c_str(), percent);
        std::fflush(stderr);
    }

    // Closes the current step's line.
    void end() {
        if (!shown_ || step_.empty()) return;
        const std::chrono::duration<double> d = std::chrono::steady_clock::now() - started_;
        std::fprintf(stderr, "\r%-12s done  %.1f s\n", step_.c_str(), d.count());
        step_.clear();
    }

    // Leaves the current step's line as it stands (the step failed).
    void abandon() {
        if (!shown_ || step_.empty()) return;
        std::fputc('\n', stderr);
        step_.clear();
    }

private:
    bool shown_;
    std::string step_;
    int percent_ = -1;
    std::chrono::steady_clock::time_point started_;
};

void printmade(const engine::made_target& m) {
    const char* t = m.which == engine::target::game ? "game" : "dlc";
    const engine::piece_names names = engine::piecefiles(m.which);
    std::printf("%s romfs-md5 %s\n", t, m.romfsmd5.c_str());
    std::printf("%s %s %llu\n", t, names.head, static_cast<unsigned long long>(m.headsize));
    std::printf("%s %s %llu\n", t, names.romfspatch, static_cast<unsigned long long>(m.deltasize));
    std::printf("%s %s %llu\n", t, names.foot, static_cast<unsigned long long>(m.footsize));
}

int run(std::vector<std::string> a, progressline& line) {
    const auto flag = std::find(a.begin(), a.end(), std::string("--no-hash-check"));
    const bool nohashcheck = flag != a.end();
    if (nohashcheck) a.erase(flag);
    if (a.empty()) throw usage_error{};
    engine::bsdiff_options options;
    options.progress = [&line](const char* step, std::uint64_t done, std::uint64_t total) {
        line.report(step, done, total);
    };
    const std::string& cmd = a[0];
    if (cmd == "pieces" && a.size() == 5) {
        const engine::target t = parsetarget(a[1]);
        if (!dumpsaccepted(t, a[2], a[3], nohashcheck)) return 1;
        const engine::made_target m = engine::makepieces(t, a[2], a[3], a[4], options);
        line.end();
        printmade(m);
        return 0;
    }
    if (cmd == "qmpatch") {
        std::vector<engine::dump_pair> pairs;
        std::optional<std::string> key, iv, out;
        for (std::size_t i = 1; i < a.size(); ++i) {
            if (a[i] == "--game" || a[i] == "--dlc") {
                const engine::target t = a[i] == "--game" ? engine::target::game : engine::target::dlc;
                if (i + 2 >= a.size()) throw usage_error{};
                for (const engine::dump_pair& p : pairs)
                    if (p.which == t) throw usage_error{};
                pairs.push_back({t, a[i + 1], a[i + 2]});
                i += 2;
            } else if ((a[i] == "--key" || a[i] == "--iv") && i + 1 < a.size()) {
                std::optional<std::string>& slot = a[i] == "--key" ? key : iv;
                if (slot) throw usage_error{};
                slot = a[++i];
            } else if (!out && a[i].rfind("--", 0) != 0) {
                out = a[i];
            } else {
                throw usage_error{};
            }
        }
        if (pairs.empty() || !out || key.has_value() != iv.has_value()) throw usage_error{};
        const engine::aes_key k = key ? engine::parsekey(*key, *iv) : engine::buildkey();
        for (const engine::dump_pair& p : pairs)
            if (!dumpsaccepted(p.which, p.original, p.translated, nohashcheck)) return 1;
        const std::vector<engine::made_target> made = engine::makepatchfile(pairs, k, *out, options);
        line.end();
        for (const engine::made_target& m : made) printmade(m);
        return 0;
    }
    if (cmd == "bsdiff" && a.size() == 4) {
        const std::uint64_t size = engine::makedeltafile(a[1], a[2], a[3], options);
        line.end();
        std::printf("delta %llu\n", static_cast<unsigned long long>(size));
        return 0;
    }
    throw usage_error{};
}

}  // namespace

int main(int argc, char** argv) {
    progressline line;
    try {
        return run(benchsystem::arguments(argc, argv), line);
    } catch (const usage_error&) {
        std::fputs(usage, stderr);
        return 2;
    } catch (const std::exception& e) {
        line.abandon();
        std::fprintf(stderr, "patch-maker: %s\n", e.what());
        return 1;
    }
}
