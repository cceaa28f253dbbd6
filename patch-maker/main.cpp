// patch-maker: makes what the programs apply, from an original dump and its
// translated form, checks each result by applying it before keeping it, and
// tries a made patch on a dump. Speaks French, as its manual page
// (packaging/man/patch-maker.1.in) and its users do; the placeholders of its
// messages are those of the manual page.
//
// Before pieces or a patch file is made, both dumps of each target are
// checked (engine::maker_refusals): the console's own hashes, and an original
// the programs would accept. --no-hash-check lets them through with a
// warning.
//
// Results go to stdout, one fact a line ("game romfs-md5 <md5>", "game
// head.bin <bytes>", ...); explanations and progress go to stderr, progress
// only when it is a terminal, each line from "patch-maker : ". Exit status:
// 0 done, 1 failed (nothing written), 2 usage error, 128 + the signal when
// an ending signal stops the run (everything it made is removed first,
// unless its result was already in place: that is kept whole, and named).
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.hpp"
#include "cli/console.hpp"
#include "engine/bsdiff.hpp"
#include "engine/error.hpp"
#include "engine/folderoutput.hpp"
#include "engine/maker.hpp"
#include "engine/output.hpp"
#include "engine/qmpatch.hpp"

namespace {

// Printed by run() on stdout for --help, and by run_command() on stderr after the message of a
// usage_error. The tables given to split() in run() decide what is accepted, so an option added or
// renamed there has to be changed here and in help too.
constexpr const char* usage =
    "usage :\n"
    "  patch-maker pieces  game|dlc ORIGINAL TRADUIT DOSSIER [--force] [--other-title] [--no-hash-check]\n"
    "  patch-maker qmpatch [--game ORIGINAL TRADUIT] [--dlc ORIGINAL TRADUIT]\n"
    "                      [--key HEX --iv HEX] [--force] [--other-title] [--no-hash-check]\n"
    "                      SORTIE.qmpatch\n"
    "  patch-maker bsdiff  ANCIEN NOUVEAU PATCH [--force]\n"
    "  patch-maker check   game|dlc ORIGINAL (--pieces DOSSIER | --qmpatch FICHIER [--key HEX --iv HEX])\n"
    "                      [--translated TRADUIT] [--out SORTIE] [--force] [--form cia]\n"
    "  patch-maker check   game ORIGINAL (--pieces DOSSIER | --qmpatch FICHIER [--key HEX --iv HEX])\n"
    "                      --form luma|emulator --out DOSSIER [--force]\n"
    "  patch-maker --help | --version\n";

constexpr const char* help =
    "Fabrique les patchs de traduction à partir de deux dumps de chaque cible,\n"
    "l'ORIGINAL (celui qu'ont les joueurs : un CIA, ou pour game une image de\n"
    "cartouche .3ds/.cci déchiffrée) et le TRADUIT (un CIA), et les essaie.\n"
    "\n"
    "  pieces   écrit dans DOSSIER les trois pièces d'une cible pour builtin-patcher\n"
    "  qmpatch  écrit le fichier de patch chiffré que lit file-patcher\n"
    "  bsdiff   écrit un delta BSDIFF40 d'ANCIEN vers NOUVEAU\n"
    "  check    applique des pièces ou un fichier de patch à ORIGINAL comme les\n"
    "           programmes, et donne la taille et le MD5 du résultat ; avec --form\n"
    "           luma ou emulator, écrit le dossier du jeu de cette forme dans DOSSIER\n"
    "\n"
    "  --force              remplace une sortie qui existe déjà, si c'est un fichier\n"
    "                       ordinaire (jamais une entrée)\n"
    "  --other-title        accepte un TRADUIT d'un autre titre que l'ORIGINAL\n"
    "  --no-hash-check      fabrique même si un hachage de la console ne tient pas\n"
    "                       dans un dump, ou si les programmes refuseraient\n"
    "                       l'ORIGINAL (avec un avertissement pour chaque défaut)\n"
    "  --key, --iv          clé et vecteur AES-128-CBC, 32 chiffres hexadécimaux chacun\n"
    "  --translated TRADUIT (check) compare le résultat au dump traduit TRADUIT\n"
    "  --out SORTIE         (check) écrit le résultat dans SORTIE, gardé seulement\n"
    "                       s'il passe les vérifications\n"
    "  --form FORME         (check game) la forme du résultat : cia (un CIA à installer,\n"
    "                       sans --form aussi), luma (luma/titles/<titre>/ pour le patch\n"
    "                       du jeu de Luma3DS) ou emulator (load/mods/<titre>/ pour les\n"
    "                       émulateurs) ; pour luma et emulator, --out DOSSIER est la\n"
    "                       racine de la carte mémoire ou le dossier utilisateur de\n"
    "                       l'émulateur, et --force y remplace un dossier du jeu déjà là\n"
    "\n"
    "Chaque résultat est vérifié avant d'être gardé ; en cas d'échec, ou\n"
    "d'interruption avant qu'il soit en place, rien n'est écrit (interrompue\n"
    "après, la commande le garde entier et le dit). Code de retour : 0 terminé,\n"
    "1 échec, 2 mauvaise utilisation, 128 + le signal si elle est interrompue.\n"
    "Voir patch-maker(1).\n";

// A mistake in the command line: what is wrong.
struct usage_error {
    // A plain struct, not derived from std::exception: run_command() catches it apart from the
    // failures and turns it into status 2 with the usage text. The text is shown after the
    // "patch-maker : " prefix, so it starts without one.
    std::string what;
};

// The match is exact, case included: "Game" is refused. The command's name is only there to word
// the error.
engine::target parse_target(const std::string& command, const std::string& s) {
    if (s == "game") return engine::target::game;
    if (s == "dlc") return engine::target::dlc;
    throw usage_error{"« " + command + " » attend la cible game ou dlc, pas « " + s + " »"};
}

// Gives back the word parse_target() reads, and it begins the stdout lines about a target.
// Whatever is not game is told as dlc, so a third target would need its own case here.
const char* target_word(engine::target t) { return t == engine::target::game ? "game" : "dlc"; }

// The French name of a step of the engine, padded to one width.
std::string step_name(const std::string& step) {
    // A step with no French name here is shown under the engine's own name. That last case points
    // into step itself, which is why the text is copied into out before anything is added to it.
    const char* name = step == "sorting"       ? "tri"
                       : step == "scanning"    ? "analyse"
                       : step == "compressing" ? "compression"
                       : step == "verifying"   ? "vérification"
                       : step == "applying"    ? "application"
                       : step == "digesting"   ? "empreinte"
                                               : step.c_str();
    std::string out = name;
    std::size_t width = 0;
    // Counts characters, not bytes: a UTF-8 continuation byte has the form 10xxxxxx and is left
    // out. "vérification" is 13 bytes but 12 characters, so it gets one space; counted in bytes it
    // would get none and its columns would shift by one.
    for (const char c : out) width += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    // The test comes before the subtraction because width is unsigned: a name of 14 characters
    // would otherwise ask for a huge number of spaces. "tri" gets 10 spaces, a name of 13 or more
    // gets none.
    out.append(width < 13 ? 13 - width : 0, ' ');
    return out;
}

// One line per step on a terminal, rewritten as the step goes on (a spinner
// and the time spent keep moving where the step tells no progress, as the
// suffix sort), and left with the step's time once it is over.
class progress_line {
public:
    // The thread starts in the constructor's body, once the mutex, the condition variable and the
    // step's state are built, since tick() uses them at once. When stderr is not a terminal no
    // thread is started, and report(), end() and abandon() return without doing anything.
    progress_line() : shown_(cli::is_terminal(stderr)) {
        if (shown_) ticker_ = std::thread([this] { tick(); });
    }
    // The thread has to be joined before the members it uses go away, and destroying a std::thread
    // that is still joinable ends the program. Without a terminal there is no thread, hence the
    // early return.
    ~progress_line() {
        if (!ticker_.joinable()) return;
        {
            // stop_ is changed under the lock so that tick() either sees it before it waits or is
            // already waiting when the notification comes. The lock is released before join(),
            // because tick() needs it again to leave its wait.
            const std::lock_guard lock(m_);
            stop_ = true;
        }
        wake_.notify_one();
        ticker_.join();
    }
    progress_line(const progress_line&) = delete;
    progress_line& operator=(const progress_line&) = delete;

    // Called through the callback set in run(). A change of name is what marks a new step: the
    // former line is closed with its time, then the clock restarts. Two runs of the same step in a
    // row, with no end() between them, share one line and one clock.
    void report(const char* step, std::uint64_t done, std::uint64_t total) {
        if (!shown_) return;
        const std::lock_guard lock(m_);
        if (step_ != step) {
            end_locked();
            step_ = step;
            started_ = std::chrono::steady_clock::now();
        }
        // Kept so that tick() can draw the line again between two reports with the last known
        // figures.
        done_ = done;
        total_ = total;
        draw_locked();
    }

    // Closes the current step's line.
    void end() {
        // A command calls this once the engine has returned and before it prints its results, so
        // that they start on a line of their own. When the engine throws, the call is skipped and
        // run_command() uses abandon() instead.
        if (!shown_) return;
        const std::lock_guard lock(m_);
        end_locked();
    }

    // Leaves the current step's line as it stands (the step failed).
    void abandon() {
        // Only moves to the next line, so the failed step never gets the "fait" that end_locked()
        // writes. With no step open it prints nothing, which avoids a blank line before the error.
        if (!shown_) return;
        const std::lock_guard lock(m_);
        if (step_.empty()) return;
        std::fputc('\n', stderr);
        step_.clear();
    }

private:
    // Uses the steady clock, so a change of the system's time does not disturb the figure.
    // started_ means something only while a step is open; both callers test step_ first and hold
    // the lock.
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    }

    // The caller holds m_. The line is rewritten from its start by "\r" without erasing it, so
    // each form must cover the one before: both forms here put seven columns between the name and
    // the spinner, and the "fait" line of end_locked() is as wide as they are. A change to one
    // format has to be carried to the others.
    void draw_locked() {
        // Between two steps the ticker keeps waking up; this is what stops it from drawing then.
        if (step_.empty()) return;
        static const char spinner[] = {'|', '/', '-', '\\'};
        // The spinner turns at each drawing, whether it comes from a report or from the ticker.
        const char turn = spinner[turns_++ % 4];
        // No percentage before the step tells one: the suffix sort tells
        // only its start and its end.
        if (total_ == 0 || done_ == 0)
            std::fprintf(stderr, "\r%s       %c %6.0f s", step_name(step_).c_str(), turn, seconds());
        else
            std::fprintf(stderr, "\r%s %3d %% %c %6.0f s", step_name(step_).c_str(),
                         static_cast<int>(done_ * 100 / total_), turn, seconds());
        // The line ends without a newline, so it is pushed out at once rather than left in a
        // buffer.
        std::fflush(stderr);
    }

    // The caller holds m_. Emptying step_ is what closes the step: later ticks draw nothing, a
    // second call does nothing, and a report with the same name opens a new line with a new clock.
    void end_locked() {
        if (step_.empty()) return;
        std::fprintf(stderr, "\r%s fait    %6.1f s\n", step_name(step_).c_str(), seconds());
        step_.clear();
    }

    // Body of the thread. It holds the lock except while it waits, so it never draws in the middle
    // of a report.
    void tick() {
        std::unique_lock lock(m_);
        while (!stop_) {
            // No predicate is needed: a wake-up before the 250 ms are over only draws the line a
            // little early, and stop_ is tested again both before drawing and by the loop.
            wake_.wait_for(lock, std::chrono::milliseconds(250));
            if (!stop_) draw_locked();
        }
    }

    // Set once by the constructor before the thread starts and never changed, so it is read
    // without the lock.
    bool shown_;
    // Guards the step, its figures, the spinner and stop_, which the ticker shares with the thread
    // that reports. The functions named _locked expect it to be held already; std::mutex is not
    // recursive, so they must not take it again.
    std::mutex m_;
    std::condition_variable wake_;
    bool stop_ = false;
    // Empty means that no line is open on the terminal.
    std::string step_;
    std::uint64_t done_ = 0;
    std::uint64_t total_ = 0;
    unsigned turns_ = 0;
    std::chrono::steady_clock::time_point started_;
    // Stays without a thread when nothing is shown, which is how the destructor knows that it has
    // nothing to stop.
    std::thread ticker_;
};

// The RomFS digests the programs of this build accept, by target.
std::vector<std::pair<engine::target, std::string>> accepted() {
    // Each target appears twice, once for each program, because file-patcher and builtin-patcher
    // have their own settings and may expect different dumps. rules() hands the list to the
    // engine; accepted_by() reads the same four settings to name the programs.
    return {{engine::target::game, settings::file_patcher_game_romfs_md5},
            {engine::target::dlc, settings::file_patcher_dlc_romfs_md5},
            {engine::target::game, settings::builtin_patcher_game_romfs_md5},
            {engine::target::dlc, settings::builtin_patcher_dlc_romfs_md5}};
}

// Which programs of this build accept a dump whose RomFS has md5.
std::string accepted_by(engine::target t, const std::string& md5) {
    // Stays empty when no program matches, and the callers test for that to say that none accepts
    // the dump. The digests are compared as text, so the case of their letters counts.
    std::string who;
    if (md5 ==
        (t == engine::target::game ? settings::file_patcher_game_romfs_md5 : settings::file_patcher_dlc_romfs_md5))
        who = "file-patcher";
    // With both digests equal to md5 the result is "file-patcher et builtin-patcher"; with only
    // this one it is "builtin-patcher", without the "et".
    if (md5 == (t == engine::target::game ? settings::builtin_patcher_game_romfs_md5
                                          : settings::builtin_patcher_dlc_romfs_md5))
        who += who.empty() ? "builtin-patcher" : " et builtin-patcher";
    return who;
}

// Told once for each target made, after line.end(). The four facts on stdout are for scripts,
// while the advice on which value a release must expect goes to stderr and leaves stdout easy to
// parse. original is used only in that advice.
void print_made(const engine::made_target& m, const std::string& original) {
    const char* t = target_word(m.which);
    const engine::piece_names names = engine::piece_files(m.which);
    std::printf("%s romfs-md5 %s\n", t, m.romfs_md5.c_str());
    std::printf("%s %s %llu\n", t, names.head, static_cast<unsigned long long>(m.headsize));
    std::printf("%s %s %llu\n", t, names.romfs_patch, static_cast<unsigned long long>(m.delta_size));
    std::printf("%s %s %llu\n", t, names.foot, static_cast<unsigned long long>(m.footsize));
    std::fprintf(
        stderr,
        "patch-maker : %s : RomFS de l'ORIGINAL « %s »%s, MD5 %s : le dump que les joueurs doivent "
        "avoir, la valeur que doit attendre la version (FILE_PATCHER_%s_ROMFS_MD5 ou BUILTIN_PATCHER_%s_ROMFS_MD5)\n",
        t, original.c_str(), m.cartridge ? " (image de cartouche)" : "", m.romfs_md5.c_str(),
        m.which == engine::target::game ? "GAME" : "DLC", m.which == engine::target::game ? "GAME" : "DLC");
}

// What is said on stderr once a command that used the build's own key is
// done.
std::string key_notice;

// The key a qmpatch or check command uses; when it is the build's own, the
// notice that says so is kept for the end of a run that succeeds.
engine::aes_key chosen_key(const std::optional<std::string>& key, const std::optional<std::string>& iv,
                           const char* doing) {
    // One without the other is refused, rather than completed with half of the build's own pair.
    if (key.has_value() != iv.has_value()) throw usage_error{"--key et --iv vont ensemble : donnez les deux"};
    if (key) {
        // Checked here so that a bad value is a usage error, with status 2 and the option's name,
        // before parse_key() is reached. 32 digits make the 16 bytes of an AES-128 key or of a CBC
        // vector; an empty value fails on its length.
        for (const auto& [name, value] : {std::pair{"--key", *key}, std::pair{"--iv", *iv}}) {
            bool hex = value.size() == 32;
            // The cast matters: std::isxdigit() is undefined for a negative value, and a byte of
            // an accented letter is negative where char is signed.
            for (const char c : value) hex = hex && std::isxdigit(static_cast<unsigned char>(c)) != 0;
            if (!hex) throw usage_error{std::string(name) + " attend 32 chiffres hexadécimaux, pas « " + value + " »"};
        }
        return engine::parse_key(*key, *iv);
    }
    // Both halves must be the demonstration ones for the longer warning; a build that changed
    // either of them gets only the first part of the notice.
    const bool demo = std::string(settings::qmpatch_key_hex) == PATCH_MAKER_DEMO_KEY &&
                      std::string(settings::qmpatch_iv_hex) == PATCH_MAKER_DEMO_IV;
    // Only stored here. The commands print it after their results, so a run that stops on an error
    // does not show it. A key given by the user returns earlier and leaves the notice empty, which
    // the commands take to mean that there is nothing to say.
    key_notice = std::string("sans --key ni --iv, ") + doing + " avec la clé de cette version de patch-maker (clé " +
                 settings::qmpatch_key_hex + ", vecteur " + settings::qmpatch_iv_hex + ")" +
                 (demo ? " : c'est la clé de démonstration du dépôt, connue de tous ; pour une vraie version, donnez "
                         "la clé des programmes avec --key et --iv"
                       : "");
    return engine::build_key();
}

// The command line, split into options (with their values) and operands.
struct command_line {
    std::string command;
    std::vector<std::string> operands;
    // In the order of the command line, repeats included: split() does not refuse an option given
    // twice, once() does when it is asked for that option.
    std::vector<std::pair<std::string, std::vector<std::string>>> options;

    // The values of option name, which takes count values and may be given
    // once; nothing when it is not given.
    std::optional<std::vector<std::string>> once(const std::string& name) const {
        // An option without values, as --force, is found with an empty list: found or not is told
        // by the optional, not by the length of the list.
        std::optional<std::vector<std::string>> found;
        for (const auto& [option, values] : options) {
            if (option != name) continue;
            if (found) throw usage_error{name + " est donné deux fois"};
            found = values;
        }
        return found;
    }
    // Only for options that split() was told take at least one value: front() on the empty list of
    // a flag would be undefined.
    std::optional<std::string> value(const std::string& name) const {
        const auto v = once(name);
        if (!v) return std::nullopt;
        return v->front();
    }
    // Goes through once(), so a flag given twice is refused too.
    bool flag(const std::string& name) const { return once(name).has_value(); }
};

// Splits a after the command: options are those the command knows, each
// with its number of values; "--" ends the options.
command_line split(const std::vector<std::string>& a, const std::vector<std::pair<std::string, int>>& known) {
    command_line c;
    // a must not be empty; run() refuses an empty command line before it gets here.
    c.command = a[0];
    bool options = true;
    for (std::size_t i = 1; i < a.size(); ++i) {
        // Only the first "--" is dropped. After it everything is an operand, a second "--"
        // included, which allows file names that begin with a dash.
        if (options && a[i] == "--") {
            options = false;
            continue;
        }
        // A lone "-" is shorter than two characters and counts as an operand, not as an option.
        if (!options || a[i].size() < 2 || a[i][0] != '-') {
            c.operands.push_back(a[i]);
            continue;
        }
        // -1 stands for an unknown option, since 0 is a valid number of values.
        int count = -1;
        for (const auto& [name, n] : known)
            if (name == a[i]) count = n;
        if (count < 0) throw usage_error{"« " + c.command + " » ne connaît pas l'option " + a[i]};
        // The last value would be at i + count, which has to be inside a. For "qmpatch --game A" i
        // is 1 and count 2: 3 is not below the size 3, so the option is refused before the
        // iterators below could run past the end.
        if (i + static_cast<std::size_t>(count) >= a.size())
            throw usage_error{a[i] + " attend " +
                              (count == 1 ? std::string("une valeur") : std::to_string(count) + " valeurs")};
        // The values are taken as they come, even when they begin with a dash: in "--key --iv" the
        // text "--iv" becomes the value of --key.
        c.options.emplace_back(a[i], std::vector<std::string>(a.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                                              a.begin() + static_cast<std::ptrdiff_t>(i) + 1 + count));
        // Skips the values just taken; the loop's own ++i then passes the option. With "qmpatch
        // --game A B OUT" i goes from 1 to 3, then to 4, which is OUT.
        i += static_cast<std::size_t>(count);
    }
    return c;
}

// Asks for exactly n operands, so that the callers can index c.operands up to n - 1 without
// another test. With three of the four that pieces wants, the message says that 1 is missing; with
// five, it quotes the fifth.
void operands(const command_line& c, std::size_t n, const char* names) {
    if (c.operands.size() < n)
        throw usage_error{"« " + c.command + " » attend " + names + " : il en manque " +
                          std::to_string(n - c.operands.size())};
    if (c.operands.size() > n)
        throw usage_error{"« " + c.command + " » attend " + names + " : « " + c.operands[n] + " » est de trop"};
}

// titles is true for pieces and qmpatch, whose tables know --other-title and --no-hash-check.
// bsdiff and check pass false: split() already refuses these options there, and the fields keep
// the engine's defaults, warn included.
engine::making_rules rules(const command_line& c, bool titles) {
    engine::making_rules r;
    r.force = c.flag("--force");
    if (titles) {
        r.other_title = c.flag("--other-title");
        r.hash_check = !c.flag("--no-hash-check");
        r.warn = [](const std::string& w) { std::fprintf(stderr, "patch-maker : attention : %s\n", w.c_str()); };
    }
    // Set for each command, whatever titles says.
    r.accepted_digests = accepted();
    return r;
}

// check with --form luma or emulator: the game's folder of that form made
// under root, and what it holds told.
int check_folder(engine::folder_form f, const std::string& original, const std::optional<std::string>& pieces,
                 const std::optional<std::string>& patch, const command_line& c, const std::string& root,
                 const engine::progress_report& progress, const engine::making_rules& r, progress_line& line) {
    // Exactly one of pieces and patch is set, which run() has checked, so the dereference in each
    // branch holds. chosen_key() runs only for a patch file, and before the engine starts: a bad
    // key is refused before any work, and the notice stays empty with pieces.
    const engine::tried_folder tried =
        pieces ? engine::try_pieces_folder(f, original, *pieces, root, progress, r)
               : engine::try_patch_file_folder(
                     f, original, *patch, chosen_key(c.value("--key"), c.value("--iv"), "le fichier est déchiffré"),
                     root, progress, r);
    line.end();
    // A reference into tried, which lives until the end of the function.
    const engine::folder_report& made = tried.made;
    std::printf("game romfs-md5 %s\n", tried.romfs_md5.c_str());
    std::printf("game folder %s\n", made.folder.c_str());
    for (const std::string& file : made.files) std::printf("game file %s\n", file.c_str());
    // Files that the translation removes and that the folder cannot take away. They are listed on
    // stdout as facts and explained again below for the reader; they do not change the status.
    for (const std::string& path : made.not_expressible) std::printf("game not-expressible %s\n", path.c_str());
    std::printf("game files-written %zu\n", made.files.size());
    std::printf("game bytes-written %llu\n", static_cast<unsigned long long>(made.bytes_written));
    const auto say = [](const std::string& what) { std::fprintf(stderr, "patch-maker : game : %s\n", what.c_str()); };
    const bool luma = f == engine::folder_form::luma;
    say("le delta s'applique sans erreur à ORIGINAL « " + original +
        " » ; la RomFS traduite tient aux hachages de la console, et le dossier du jeu " +
        (luma ? "pour Luma3DS" : "pour les émulateurs") + " est écrit : « " + made.folder + " », " +
        std::to_string(made.files.size()) + (made.files.size() > 1 ? " fichiers, " : " fichier, ") +
        std::to_string(made.bytes_written) + " octets : ce qui diffère du dump");
    for (const std::string& path : made.not_expressible)
        say("« " + path +
            " » : la traduction supprime ce fichier, ce qu'un dossier de Luma3DS ne sait pas faire : le jeu y "
            "trouvera celui de l'original");
    say(luma ? "pour y jouer : ce dossier sur la carte mémoire (sous luma/titles à sa racine), le patch du jeu activé "
               "dans la configuration de Luma3DS (« Enable game patching »), le jeu original installé ou dans la fente"
             : "pour y jouer : ce dossier dans le dossier utilisateur de l'émulateur (sous load/mods), le jeu original "
               "installé dans l'émulateur");
    const std::string who = accepted_by(engine::target::game, tried.romfs_md5);
    say(who.empty() ? "aucun programme de cette version n'accepte ce dump (MD5 de sa RomFS " + tried.romfs_md5 + ")"
                    : who + " de cette version accepte ce dump");
    if (!key_notice.empty()) std::fprintf(stderr, "patch-maker : %s\n", key_notice.c_str());
    // Nothing here gives another status: what goes wrong in the engine comes out as an exception,
    // which run_command() turns into 1.
    return 0;
}

// Returns the status of a command that went to its end; mistakes in the command line and failures
// leave as exceptions for run_command(). Each command checks its whole command line first, then
// calls the engine, closes the progress line, and only then prints.
int run(const std::vector<std::string>& a, progress_line& line) {
    if (a.empty()) throw usage_error{"aucune commande"};
    // Looks for --help anywhere before "--", so "patch-maker pieces --help" works without valid
    // operands. The first match wins: "--help --version" prints the help, while "--version --help"
    // is refused because --version must be alone.
    for (const std::string& s : a) {
        if (s == "--") break;
        if (s == "--help" || s == "-h") {
            std::fputs(usage, stdout);
            std::fputs("\n", stdout);
            std::fputs(help, stdout);
            return 0;
        }
        if (s == "--version") {
            if (a.size() != 1) throw usage_error{"--version s'emploie seul"};
            std::printf("patch-maker %s\n", PATCH_MAKER_VERSION);
            return 0;
        }
    }
    engine::bsdiff_options options;
    // Keeps a reference to line, which main() owns and which outlives this function. The two
    // commands that try a patch take only this callback, not the whole options.
    options.progress = [&line](const char* step, std::uint64_t done, std::uint64_t total) {
        line.report(step, done, total);
    };
    const std::string& cmd = a[0];
    if (cmd == "pieces") {
        const command_line c = split(a, {{"--force", 0}, {"--other-title", 0}, {"--no-hash-check", 0}});
        // Also guarantees the four operands indexed below.
        operands(c, 4, "game|dlc ORIGINAL TRADUIT DOSSIER");
        const engine::target t = parse_target(cmd, c.operands[0]);
        const engine::made_target m =
            engine::make_pieces(t, c.operands[1], c.operands[2], c.operands[3], options, rules(c, true));
        // Ends the last step's line on the terminal before the results are printed; the other
        // commands do the same.
        line.end();
        print_made(m, c.operands[1]);
        return 0;
    }
    if (cmd == "qmpatch") {
        const command_line c = split(a, {{"--game", 2},
                                         {"--dlc", 2},
                                         {"--key", 1},
                                         {"--iv", 1},
                                         {"--force", 0},
                                         {"--other-title", 0},
                                         {"--no-hash-check", 0}});
        // Built in the order in which the options were given; the results are matched with this
        // order further down.
        std::vector<engine::dump_pair> pairs;
        for (const auto& [option, values] : c.options)
            if (option == "--game" || option == "--dlc")
                pairs.push_back(
                    {option == "--game" ? engine::target::game : engine::target::dlc, values[0], values[1]});
        // The result is not used: the calls are there to refuse --game or --dlc given twice, which
        // the loop above would have turned into two pairs for one target.
        c.once("--game");
        c.once("--dlc");
        if (pairs.empty())
            throw usage_error{"« qmpatch » attend --game ORIGINAL TRADUIT, --dlc ORIGINAL TRADUIT ou les deux"};
        operands(c, 1,
                 "SORTIE.qmpatch après les paires de dumps (--game et --dlc prennent chacun deux fichiers, "
                 "ORIGINAL et TRADUIT)");
        // Before any dump is worked on, so that a bad key costs no time.
        const engine::aes_key k = chosen_key(c.value("--key"), c.value("--iv"), "le fichier est chiffré");
        const std::vector<engine::made_target> made =
            engine::make_patch_file(pairs, k, c.operands[0], options, rules(c, true));
        line.end();
        // made[i] is told with the original of pairs[i]: this relies on the engine returning the
        // targets in the order of the pairs.
        for (std::size_t i = 0; i < made.size(); ++i) print_made(made[i], pairs[i].original);
        if (!key_notice.empty()) std::fprintf(stderr, "patch-maker : %s\n", key_notice.c_str());
        return 0;
    }
    if (cmd == "bsdiff") {
        const command_line c = split(a, {{"--force", 0}});
        operands(c, 3, "ANCIEN NOUVEAU PATCH");
        // The files here are of any kind, not dumps of a target, so neither titles nor console
        // hashes apply and rules() is called with false.
        const std::uint64_t size =
            engine::make_delta_file(c.operands[0], c.operands[1], c.operands[2], options, rules(c, false));
        line.end();
        std::printf("delta %llu\n", static_cast<unsigned long long>(size));
        return 0;
    }
    if (cmd == "check") {
        const command_line c = split(a, {{"--pieces", 1},
                                         {"--qmpatch", 1},
                                         {"--key", 1},
                                         {"--iv", 1},
                                         {"--translated", 1},
                                         {"--out", 1},
                                         {"--force", 0},
                                         {"--form", 1}});
        operands(c, 2, "game|dlc ORIGINAL");
        const engine::target t = parse_target(cmd, c.operands[0]);
        const auto pieces = c.value("--pieces");
        const auto patch = c.value("--qmpatch");
        // Equal means both or neither, and both cases are refused: the code below takes exactly
        // one to be set.
        if (pieces.has_value() == patch.has_value())
            throw usage_error{"« check » attend soit --pieces DOSSIER, soit --qmpatch FICHIER"};
        // Refused rather than ignored, since pieces are applied without a key.
        if (pieces && (c.value("--key") || c.value("--iv")))
            throw usage_error{"--key et --iv ne servent qu'avec --qmpatch"};
        // From here an empty string means that the option was not given, so --out "" has the same
        // effect as no --out: the patch is tried and nothing is kept.
        const std::string out = c.value("--out").value_or("");
        const std::string translated = c.value("--translated").value_or("");
        if (out.empty() && c.flag("--force")) throw usage_error{"--force ne sert qu'avec --out"};
        const engine::making_rules r = rules(c, false);
        // Without --form the result is a CIA, so "--form cia" changes nothing.
        const std::string form = c.value("--form").value_or("cia");
        if (form != "cia" && form != "luma" && form != "emulator")
            throw usage_error{"--form attend cia, luma ou emulator, pas « " + form + " »"};
        // The folder forms leave here for check_folder(); what follows is only for a CIA. They
        // exist only for game, cannot do without --out, and have no single file that could be
        // compared with --translated.
        if (form != "cia") {
            if (t == engine::target::dlc)
                throw usage_error{"--form " + form + " ne sert qu'avec game : le DLC est toujours un CIA"};
            if (out.empty())
                throw usage_error{
                    "--form " + form + " attend --out DOSSIER, " +
                    (form == "luma" ? "la racine de la carte mémoire" : "le dossier utilisateur de l'émulateur")};
            if (!translated.empty()) throw usage_error{"--translated ne sert qu'avec un CIA (--form cia)"};
            return check_folder(form == "luma" ? engine::folder_form::luma : engine::folder_form::emulator,
                                c.operands[1], pieces, patch, c, out, options.progress, r, line);
        }
        // With out empty the patch is applied and measured without keeping the result. As in
        // check_folder(), the key is chosen only in the patch file's branch, before the engine is
        // called.
        const engine::tried_patch tried =
            pieces ? engine::try_pieces(t, c.operands[1], *pieces, out, options.progress, r, translated)
                   : engine::try_patch_file(t, c.operands[1], *patch,
                                            chosen_key(c.value("--key"), c.value("--iv"), "le fichier est déchiffré"),
                                            out, options.progress, r, translated);
        line.end();
        const char* tw = target_word(t);
        std::printf("%s romfs-md5 %s\n", tw, tried.romfs_md5.c_str());
        std::printf("%s output-size %llu\n", tw, static_cast<unsigned long long>(tried.size));
        std::printf("%s output-md5 %s\n", tw, tried.md5.c_str());
        // Three states: no value when there was no --translated, else yes or no. Without a value
        // the line is left out, so a script can tell "not compared" from "different".
        if (tried.same_as_translated)
            std::printf("%s output-is-translated %s\n", tw, *tried.same_as_translated ? "yes" : "no");
        // Three states again: no value when the hashes were not checked, an empty list when they
        // all hold, else one entry for each that fails.
        if (tried.hashes) std::printf("%s output-hashes %s\n", tw, tried.hashes->empty() ? "ok" : "fail");
        const auto say = [tw](const std::string& what) {
            std::fprintf(stderr, "patch-maker : %s : %s\n", tw, what.c_str());
        };
        say("le delta s'applique sans erreur à ORIGINAL « " + c.operands[1] + " » ; le résultat a " +
            std::to_string(tried.size) + " octets, MD5 " + tried.md5);
        if (!tried.same_as_translated)
            say("le résultat n'est comparé à aucun dump traduit (--translated TRADUIT pour le comparer) : des pièces "
                "faites pour un autre dump du même jeu s'appliquent aussi sans erreur");
        else if (*tried.same_as_translated)
            say("le résultat est TRADUIT « " + translated + " » octet pour octet (même taille, même MD5)");
        else
            say("le résultat n'est pas TRADUIT « " + translated +
                " » : le patch n'a pas été fait depuis ce dump traduit, ou pour un autre ORIGINAL");
        const std::string who = accepted_by(t, tried.romfs_md5);
        say(who.empty() ? "aucun programme de cette version n'accepte ce dump (MD5 de sa RomFS " + tried.romfs_md5 + ")"
                        : who + " de cette version accepte ce dump");
        // Tested before tried.hashes: without --out the hashes are not checked at all, and the
        // next branch would wrongly say that the result is not a CIA.
        if (out.empty())
            say("les hachages de la console ne sont pas vérifiés : ils se vérifient sur un résultat écrit "
                "(--out SORTIE)");
        else if (!tried.hashes)
            say("le résultat ne se présente pas comme un CIA : pas de hachages de la console à vérifier");
        else if (tried.hashes->empty())
            say("les hachages de la console tiennent dans le résultat");
        else
            for (const std::string& f : *tried.hashes)
                say("un hachage de la console ne tient pas dans le résultat (" + f +
                    ") : la console le refuserait, et les programmes aussi");
        if (out.empty())
            say("rien n'est écrit (--out SORTIE pour garder le résultat)");
        else if (tried.written)
            say("écrit dans « " + out + " »");
        else
            say("rien n'est écrit : le résultat ne passe pas les vérifications");
        if (!key_notice.empty()) std::fprintf(stderr, "patch-maker : %s\n", key_notice.c_str());
        // What was not checked does not count as a failure. Comparing an empty optional with false
        // gives "different", so only a comparison that was made and failed makes the second part
        // false. A check without --out and --translated that applies therefore ends with 0; a
        // result that is not TRADUIT, or with a hash that fails, ends with 1 though no exception
        // was thrown.
        const bool fine = (!tried.hashes || tried.hashes->empty()) && tried.same_as_translated != false;
        return fine ? 0 : 1;
    }
    throw usage_error{"commande inconnue « " + cmd + " »"};
}

// Each line of a message, from "patch-maker : ".
void print_failure(const std::string& message) {
    std::size_t from = 0;
    while (from <= message.size()) {
        // find() gives npos on the last line, which min() brings back to the message's length. For
        // "a\n\nb", of length 4, the loop prints "a", skips the empty line, prints "b" up to 4,
        // and ends with from at 5. An empty message prints nothing.
        const std::size_t end = std::min(message.find('\n', from), message.size());
        if (end > from) std::fprintf(stderr, "patch-maker : %s\n", message.substr(from, end - from).c_str());
        from = end + 1;
    }
}

// The line with which a run stopped by an ending signal ends, once all it
// made is removed: what it says depends on whether the run's result was
// already in place when the signal came.
void interrupted(int signal) {
    // Comes first because the words below depend on it: it returns the results that were already
    // in place and are kept. An empty list means that nothing remains of the run.
    const std::vector<std::string> kept = engine::abandon_makings();
    // Any signal other than SIGINT and SIGTERM is named SIGHUP, so one more ending signal would
    // need its own name here.
    const char* name = signal == SIGINT ? "Ctrl+C, SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
    std::string words = "les fichiers temporaires et les dossiers créés sont supprimés, rien n'est écrit";
    if (!kept.empty()) {
        words = "le résultat était déjà écrit : ";
        for (std::size_t i = 0; i < kept.size(); ++i) words += (i > 0 ? ", " : "") + kept[i];
        words += kept.size() > 1 ? " sont complets et gardés" : " est complet et gardé";
        words += " ; les fichiers temporaires sont supprimés";
    }
    // This function has no access to the progress line, so on a terminal it starts with a newline
    // of its own to leave a line that may be half drawn.
    std::fprintf(stderr, "%spatch-maker : interrompu (%s) : %s\n", cli::is_terminal(stderr) ? "\n" : "", name,
                 words.c_str());
    std::fflush(stderr);
}

// The command's status; its failure said, unless it is ending at a signal,
// whose last words say what became of the run.
int run_command(const std::vector<std::string>& a, progress_line& line) {
    // Shared by the failures of the engine, of memory and the unexpected ones. Once an end is
    // requested it stays silent, because interrupted() has the last word and an engine stopped
    // halfway may well throw. Otherwise the progress line is left first, so that the message does
    // not land on it.
    const auto failed = [&line](const std::string& message) {
        if (cli::end_requested()) return 1;
        line.abandon();
        print_failure(message);
        return 1;
    };
    try {
        return run(a, line);
    } catch (const usage_error& e) {
        // The usage text already ends with a newline, so the hint about --help starts its own
        // line. The progress line is not touched: run() finds these mistakes before it calls the
        // engine, when no step is open.
        std::fprintf(stderr, "patch-maker : %s\n%s« patch-maker --help » pour l'aide.\n", e.what.c_str(), usage);
        return 2;
    } catch (const engine::error& e) {
        return failed(e.what());
    } catch (const std::bad_alloc&) {
        // Has to stay above the handler for std::exception, from which std::bad_alloc derives, or
        // the user would only read of an unexpected failure.
        return failed(
            "mémoire insuffisante : le delta demande environ cinq fois la taille de la RomFS originale (neuf fois "
            "au-delà de 2 Gio) ; rien n'est écrit");
    } catch (const std::exception&) {
        // The exception's own text is not shown.
        return failed("échec inattendu ; rien n'est écrit");
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Both registrations come before any work, so that a signal during a run finds interrupted()
    // in place and the engine can already ask whether it has to stop.
    cli::on_end_request(interrupted);
    engine::end_makings_when(cli::end_requested);
    cli::utf8_console();
    // Declared here so that it outlives run_command() and the callback that refers to it. Its
    // thread is joined only after cli::finish() has returned; by then a finished or failed step
    // has been closed, so the ticker draws nothing over the last messages.
    progress_line line;
    return cli::finish(run_command(cli::arguments(argc, argv), line));
}
