// makedelta SIZE_MIB OLD NEW DELTA [SEED [SHAPE]]: makes a RomFS-like pair
// and the BSDIFF40 delta between them, for benchmarks at sizes where computing
// a delta by suffix sorting takes too long and too much memory.
//
// OLD is SIZE_MIB MiB: five eighths incompressible bytes (packed assets), then
// lines of dialogue text. NEW is made from OLD by control triples chosen here:
//   - binary part: copied runs of 256 KiB to 4 MiB with one changed byte in
//     about every 4 KiB (a diff block of mostly zeros), half of them followed
//     by 4 KiB to 1 MiB of new incompressible bytes that replace, insert, or
//     (now and then) come before a stretch of OLD that is used again;
//   - text part: runs of 1 to 8 KiB up to a word that is replaced by its
//     translation (extra bytes of text, the old word skipped).
// SHAPE (default "classic", the pair described above) chooses how much of the
// RomFS changes:
//   few          about 2 %: a few pictures redrawn, a few lines of text
//   translation  about 20 %: 15 % of the pictures redrawn, 30 % of the text
//                rewritten in French
//   heavy        about 25 %: 38 % of the pictures redrawn, a little text
//   scattered    a tree of files (16 KiB to 1 MiB, 40 % of them text) whose
//                texts are rewritten, six in ten, from short runs of words
//                copied from anywhere in the old texts: a few hundred
//                thousand triples that read OLD in short pieces all over it
//   reordered    a tree of files (16 KiB to 2 MiB, 30 % of them text) in
//                another order, a tenth of them changed, as a rebuilt RomFS
//                moves files
//   program      no RomFS: program binaries (words of code from a few
//                opcodes, and absolute addresses into the code), patched in
//                2,400 places (4 to 64 bytes inserted, removed or replaced):
//                a small delta, mostly the diff block's runs of zeros
//   moved        the same program whose addresses all move by what the
//                edits before their targets inserted: changes all over
//   assets       a tree of compressed files (incompressible, 16 KiB to
//                2 MiB) in the same order, one in thirty replaced whole
// In these shapes the binary part's copied runs are followed by redrawn
// stretches (new incompressible bytes, most of them replacing as many old
// ones) sized to the shape's share, and the text part's runs of 1 to 8 KiB by
// whole stretches of lines rewritten (the translated lines as extra bytes,
// the old ones skipped).
// The three blocks are compressed with libbz2 at level 9, as bsdiff does; a
// SHAPE followed by "+writer" ("few+writer") has them compressed as
// patch-maker's delta writer does: one block per piece, each piece cut where
// bzip2's own block would end.
// Everything is fixed by SEED and SHAPE, so the same arguments give the same
// files.
#include <bzlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bzip2/bz2writer.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "makedelta: %s\n", what.c_str());
    std::exit(1);
}

class prng {
public:
    explicit prng(std::uint64_t seed) : s_(seed) {}
    std::uint64_t next() {  // splitmix64
        std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // uniform in [lo, hi]
    std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + next() % (hi - lo + 1); }
    void fill(std::uint8_t* p, std::size_t n) {
        for (; n >= 8; n -= 8, p += 8) {
            const std::uint64_t v = next();
            std::memcpy(p, &v, 8);
        }
        const std::uint64_t v = next();
        std::memcpy(p, &v, n);
    }

private:
    std::uint64_t s_;
};

constexpr std::array<const char*, 24> english = {"the",    "you",     "sword",   "shield", "castle", "knight",
                                                 "dragon", "village", "forest",  "river",  "quest",  "treasure",
                                                 "king",   "queen",   "please",  "thank",  "hello",  "goodbye",
                                                 "where",  "night",   "journey", "fight",  "return", "found"};
constexpr std::array<const char*, 24> french = {
    "le",      "vous",      "épée",  "bouclier", "château", "chevalier", "dragon",          "village",
    "forêt",   "rivière",   "quête", "trésor",   "roi",     "reine",     "s'il vous plaît", "merci",
    "bonjour", "au revoir", "où",    "nuit",     "voyage",  "combat",    "retour",          "trouvé"};

void make_text(std::uint8_t* p, std::size_t n, prng& r) {
    std::string line;
    std::size_t done = 0;
    while (done < n) {
        line = "msg_" + std::to_string(r.between(0, 99999)) + " = \"";
        const auto words = r.between(4, 15);
        for (std::uint64_t i = 0; i < words; ++i) {
            line += english[r.next() % english.size()];
            line += ' ';
        }
        line += "\";\n";
        const std::size_t k = std::min(line.size(), n - done);
        std::memcpy(p + done, line.data(), k);
        done += k;
    }
}

void offt_out(std::int64_t v, std::uint8_t* p) {
    std::uint64_t y = v < 0 ? static_cast<std::uint64_t>(-v) | (std::uint64_t{1} << 63) : static_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i, y >>= 8) p[i] = static_cast<std::uint8_t>(y & 0xFF);
}

bytes compress(const bytes& in) {
    unsigned int size = static_cast<unsigned int>(in.size() + in.size() / 100 + 600);
    bytes out(size);
    static char none = 0;  // libbz2 takes no null source, even for nothing
    const int rc =
        BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                                 in.empty() ? &none : const_cast<char*>(reinterpret_cast<const char*>(in.data())),
                                 static_cast<unsigned int>(in.size()), 9, 0, 0);
    if (rc != BZ_OK) die("bzip2 compression failed: " + std::to_string(rc));
    out.resize(size);
    return out;
}

// As patch-maker's delta writer compresses: one block per piece of input,
// pieces cut where a block fills or at the writer's input limit.
bytes compress_as_writer(const bytes& in) {
    std::vector<engine::detail::bz2_block> blocks;
    engine::detail::bz2_cutter cutter(engine::detail::writer_raw_limit, [&blocks](engine::bytes&& piece) {
        blocks.push_back(engine::detail::compress_block(piece));
    });
    cutter.write(in.data(), in.size());
    cutter.finish();
    std::vector<const engine::detail::bz2_block*> order;
    for (const auto& b : blocks) order.push_back(&b);
    bytes out;
    engine::detail::bz2_stream(order, out);
    return out;
}

void write_file(const char* path, const std::vector<const bytes*>& parts) {
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) die(std::string("cannot create ") + path);
    for (const bytes* b : parts)
        if (!b->empty() && std::fwrite(b->data(), 1, b->size(), f) != b->size())
            die(std::string("cannot write ") + path);
    if (std::fclose(f) != 0) die(std::string("cannot write ") + path);
}

struct builder {
    const bytes& old;
    bytes neu, ctrl, diff, extra;
    std::int64_t old_pos = 0;

    void triple(std::uint64_t x, const std::uint8_t* diff_bytes, const bytes& ext, std::int64_t z) {
        std::uint8_t t[24];
        offt_out(static_cast<std::int64_t>(x), t);
        offt_out(static_cast<std::int64_t>(ext.size()), t + 8);
        offt_out(z, t + 16);
        ctrl.insert(ctrl.end(), t, t + 24);
        for (std::uint64_t i = 0; i < x; ++i)
            neu.push_back(static_cast<std::uint8_t>(old[static_cast<std::size_t>(old_pos) + i] + diff_bytes[i]));
        diff.insert(diff.end(), diff_bytes, diff_bytes + x);
        extra.insert(extra.end(), ext.begin(), ext.end());
        neu.insert(neu.end(), ext.begin(), ext.end());
        old_pos += static_cast<std::int64_t>(x) + z;
    }
};

// Shares of the binary and text parts that change (classic: the original
// pair, whose changes follow rules of their own).
struct shape {
    const char* name;
    double pictures;
    double text;
};
constexpr std::array<shape, 9> shapes = {{
    {"classic", 0, 0},
    {"few", 0.015, 0.02},
    {"translation", 0.15, 0.30},
    {"heavy", 0.38, 0.03},
    {"scattered", 0, 0},
    {"reordered", 0, 0},
    {"program", 0, 0},
    {"moved", 0, 0},
    {"assets", 0, 0},
}};

// The text old[from, to) in French: each word of the list translated.
bytes translated(const bytes& old, std::size_t from, std::size_t to) {
    bytes out;
    out.reserve((to - from) * 5 / 4);
    std::size_t i = from;
    while (i < to) {
        std::size_t e = i;
        while (e < to && old[e] != ' ' && old[e] != '"' && old[e] != '\n') ++e;
        const std::string word(old.begin() + static_cast<std::ptrdiff_t>(i),
                               old.begin() + static_cast<std::ptrdiff_t>(e));
        const char* fr = nullptr;
        for (std::size_t k = 0; k < english.size(); ++k)
            if (word == english[k]) fr = french[k];
        if (fr != nullptr) {
            out.insert(out.end(), fr, fr + std::strlen(fr));
        } else {
            out.insert(out.end(), old.begin() + static_cast<std::ptrdiff_t>(i),
                       old.begin() + static_cast<std::ptrdiff_t>(e));
        }
        if (e < to) out.push_back(old[e]);
        i = e + 1;
    }
    return out;
}

// The classic, few, translation and heavy pairs: OLD is five eighths packed
// assets then text, NEW follows OLD in order.
void build_linear(std::size_t size, const shape* sh, prng& r, bytes& old, builder& b) {
    const bool classic = sh == &shapes[0];
    const std::size_t binary = size / 8 * 5;
    old.resize(size);
    r.fill(old.data(), binary);
    make_text(old.data() + binary, size - binary, r);
    b.neu.reserve(size + size / 8);
    b.diff.reserve(size + size / 8);
    bytes d;
    bytes ext;
    const auto end = static_cast<std::int64_t>(binary);
    while (b.old_pos < end) {
        const auto x = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(r.between(256 << 10, 4 << 20)), end - b.old_pos));
        d.assign(x, 0);
        for (std::size_t i = r.between(0, 4095); i < x; i += r.between(1024, 7168))
            d[i] = static_cast<std::uint8_t>(r.between(1, 255));
        ext.clear();
        std::int64_t z = 0;
        if (!classic) {
            // a redrawn stretch after each run, sized so that the part's share holds on average
            const double mean = static_cast<double>(x) * sh->pictures / (1 - sh->pictures);
            ext.resize(static_cast<std::size_t>(mean * static_cast<double>(r.between(50, 150)) / 100) + 1);
            r.fill(ext.data(), ext.size());
            const auto kind = r.next() % 10;
            const std::int64_t after = b.old_pos + static_cast<std::int64_t>(x);
            if (kind < 8)
                z = std::min<std::int64_t>(static_cast<std::int64_t>(ext.size()), end - after);  // replaced
            else if (kind == 9)
                z = -static_cast<std::int64_t>(x / 2);  // used again
        } else if (r.next() % 2 == 0) {
            ext.resize(r.between(4 << 10, 1 << 20));
            r.fill(ext.data(), ext.size());
            const auto kind = r.next() % 10;
            const std::int64_t after = b.old_pos + static_cast<std::int64_t>(x);
            if (kind < 5) {
                z = std::min<std::int64_t>(static_cast<std::int64_t>(ext.size()), end - after);  // replaced
            } else if (kind == 9) {
                z = -static_cast<std::int64_t>(x / 2);  // used again
            }
        }
        b.triple(x, d.data(), ext, z);
    }
    const auto total = static_cast<std::int64_t>(size);
    b.old_pos = end;
    while (b.old_pos < total) {
        // a run of text, then the next word replaced by its translation
        auto stop = std::min<std::int64_t>(b.old_pos + static_cast<std::int64_t>(r.between(1 << 10, 8 << 10)), total);
        if (!classic) {
            // a run of lines, then lines rewritten: the part's share on average
            while (stop < total && old[static_cast<std::size_t>(stop) - 1] != '\n') ++stop;
            const double mean = static_cast<double>(stop - b.old_pos) * sh->text / (1 - sh->text);
            auto last = std::min<std::int64_t>(
                stop + static_cast<std::int64_t>(mean * static_cast<double>(r.between(50, 150)) / 100), total);
            while (last < total && old[static_cast<std::size_t>(last) - 1] != '\n') ++last;
            ext = translated(old, static_cast<std::size_t>(stop), static_cast<std::size_t>(last));
            const auto x = static_cast<std::size_t>(stop - b.old_pos);
            d.assign(x, 0);
            b.triple(x, d.data(), ext, last - stop);
            continue;
        }
        while (stop < total && old[static_cast<std::size_t>(stop) - 1] != ' ') ++stop;
        std::int64_t word_end = stop;
        while (word_end < total && old[static_cast<std::size_t>(word_end)] != ' ' &&
               old[static_cast<std::size_t>(word_end)] != '"')
            ++word_end;
        ext.clear();
        const std::string word(old.begin() + stop, old.begin() + word_end);
        for (std::size_t i = 0; i < english.size(); ++i)
            if (word == english[i]) ext.assign(french[i], french[i] + std::strlen(french[i]));
        if (ext.empty()) word_end = stop;  // not a word of the list: nothing replaced
        const auto x = static_cast<std::size_t>(stop - b.old_pos);
        d.assign(x, 0);
        b.triple(x, d.data(), ext, word_end - stop);
    }
}

// A RomFS-like tree: the files' places in OLD, and which hold text.
struct tree_file {
    std::size_t offset = 0;
    std::size_t size = 0;
    bool text = false;
};

// Fills old with files of sizes drawn from [smallest, largest] (spread
// evenly on a log scale), a share of them text, up to size bytes.
std::vector<tree_file> make_tree(std::size_t size, std::size_t smallest, std::size_t largest, double text_share,
                                 prng& r, bytes& old) {
    old.resize(size);
    std::vector<tree_file> files;
    const double span = std::log(static_cast<double>(largest) / static_cast<double>(smallest));
    for (std::size_t at = 0; at < size;) {
        const double u = static_cast<double>(r.next() >> 11) / 9007199254740992.0;
        auto n = static_cast<std::size_t>(static_cast<double>(smallest) * std::exp(u * span));
        n = std::min(n, size - at);
        const bool text = static_cast<double>(r.next() % 1000) < text_share * 1000;
        if (text)
            make_text(old.data() + at, n, r);
        else
            r.fill(old.data() + at, n);
        files.push_back({at, n, text});
        at += n;
    }
    return files;
}

// One step of NEW: x bytes from OLD at src, changed where changes say
// (offset, value added), then the extra bytes.
struct step {
    std::size_t src = 0;
    std::size_t x = 0;
    std::vector<std::pair<std::size_t, std::uint8_t>> changes;
    bytes extra;
};

// The triples of the steps, each moving OLD's position to the next one's src.
void emit(const std::vector<step>& steps, builder& b) {
    bytes d;
    if (!steps.empty() && steps.front().src != 0)
        b.triple(0, d.data(), {}, static_cast<std::int64_t>(steps.front().src));
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const step& s = steps[i];
        d.assign(s.x, 0);
        for (const auto& [at, v] : s.changes) d[at] = v;
        const std::int64_t next = i + 1 < steps.size() ? static_cast<std::int64_t>(steps[i + 1].src) : b.old_pos;
        b.triple(s.x, d.data(), s.extra, next - (static_cast<std::int64_t>(s.src + s.x)));
    }
}

// Scattered: the tree's text files rewritten from a vocabulary found all
// over OLD: short runs copied from anywhere in the other text files, a few
// new bytes between them (accents, as a translation brings). bsdiff finds
// such matches, and the applier reads OLD in short pieces at random places
// (two thirds of them over 12 MiB away at 64 MiB).
void build_scattered(std::size_t size, prng& r, bytes& old, builder& b) {
    const std::vector<tree_file> files = make_tree(size, 16 << 10, 1 << 20, 0.4, r, old);
    std::vector<std::size_t> text;  // indexes of the text files
    std::size_t text_bytes = 0;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (files[i].text) {
            text.push_back(i);
            text_bytes += files[i].size;
        }
    // a place in the text, uniform over the text bytes
    auto anywhere = [&](std::size_t run) {
        for (;;) {
            std::size_t k = r.next() % text_bytes;
            for (const std::size_t i : text) {
                if (k < files[i].size) {
                    if (files[i].size < run) break;
                    return files[i].offset + std::min(k, files[i].size - run);
                }
                k -= files[i].size;
            }
        }
    };
    static constexpr std::array<const char*, 8> accents = {"é", "è", "à ", "ê", "ç", "ô", "œuvre ", "déjà "};
    std::vector<step> steps;
    for (const tree_file& f : files) {
        if (!f.text || r.next() % 10 >= 6) {
            steps.push_back({f.offset, f.size, {}, {}});  // as it was
            continue;
        }
        for (std::size_t made = 0; made < f.size;) {
            const std::size_t run = r.between(12, 64);
            step s{anywhere(run), run, {}, {}};
            if (r.next() % 2 == 0) {  // a near match: a letter or two differ
                for (auto k = r.between(1, 2); k > 0; --k)
                    s.changes.emplace_back(r.next() % run, static_cast<std::uint8_t>(r.between(1, 255)));
            }
            for (auto k = r.between(0, 3); k > 0; --k) {
                const char* a = accents[r.next() % accents.size()];
                s.extra.insert(s.extra.end(), a, a + std::strlen(a));
            }
            made += s.x + s.extra.size();
            steps.push_back(std::move(s));
        }
    }
    emit(steps, b);
}

// Reordered: the tree rebuilt, its files in another order, a tenth of them
// changed (pictures with bytes redrawn here and there, texts translated).
void build_reordered(std::size_t size, prng& r, bytes& old, builder& b) {
    const std::vector<tree_file> files = make_tree(size, 16 << 10, 2 << 20, 0.3, r, old);
    std::vector<std::size_t> order(files.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[r.next() % i]);
    std::vector<step> steps;
    for (const std::size_t i : order) {
        const tree_file& f = files[i];
        if (r.next() % 10 != 0) {
            steps.push_back({f.offset, f.size, {}, {}});
        } else if (f.text) {
            steps.push_back({f.offset, 0, {}, translated(old, f.offset, f.offset + f.size)});
        } else {
            step s{f.offset, f.size, {}, {}};
            for (std::size_t at = r.between(0, 4095); at < f.size; at += r.between(1024, 7168))
                s.changes.emplace_back(at, static_cast<std::uint8_t>(r.between(1, 255)));
            steps.push_back(std::move(s));
        }
    }
    emit(steps, b);
}

// Program: code words and address tables, then the edited copy. NEW is
// built directly; its delta is one triple of extra bytes (valid, not small).
void build_program(std::size_t size, bool moved, prng& r, bytes& old, builder& b) {
    size &= ~std::size_t{3};
    old.resize(size);
    static constexpr std::array<std::uint32_t, 12> opcodes = {0xE1A00000, 0xE5900000, 0xE5800000, 0xE2800000,
                                                              0xE3500000, 0x1A000000, 0xEB000000, 0xE8BD0000,
                                                              0xE92D0000, 0xE0800000, 0xE12FFF10, 0x0A000000};
    std::vector<std::size_t> addresses;  // where the address words lie in OLD
    constexpr std::uint32_t base = 0x00100000;
    for (std::size_t at = 0; at < size; at += 4) {
        std::uint32_t w = 0;
        if (r.next() % 16 == 0) {  // an address into the code
            w = base + static_cast<std::uint32_t>(r.next() % size & ~std::uint64_t{3});
            addresses.push_back(at);
        } else {
            w = opcodes[r.next() % opcodes.size()] | static_cast<std::uint32_t>(r.next() & 0xFFF) |
                static_cast<std::uint32_t>((r.next() % 8) << 12) | static_cast<std::uint32_t>((r.next() % 8) << 16);
        }
        std::memcpy(old.data() + at, &w, 4);
    }
    // the edits, in order: where, how many bytes removed, what is inserted
    struct edit {
        std::size_t at;
        std::size_t removed;
        bytes inserted;
    };
    std::vector<edit> edits;
    for (int i = 0; i < 2400; ++i) {
        edit e{static_cast<std::size_t>(r.next() % (size - 64)) & ~std::size_t{3}, 0, {}};
        const auto kind = r.next() % 3;
        const std::size_t n = r.between(1, 16) * 4;
        if (kind != 0) e.removed = n;                                       // removed or replaced
        if (kind != 1) e.inserted.resize(n), r.fill(e.inserted.data(), n);  // inserted or replaced
        edits.push_back(std::move(e));
    }
    std::sort(edits.begin(), edits.end(), [](const edit& a, const edit& c) { return a.at < c.at; });
    // where an old offset lands in NEW: the edits before it moved it
    std::vector<std::pair<std::size_t, std::int64_t>> moves;  // (old offset, shift from there on)
    std::int64_t shift = 0;
    std::size_t from = 0;
    bytes neu;
    neu.reserve(size + size / 64);
    for (const edit& e : edits) {
        if (e.at < from) continue;  // overlaps the last edit
        neu.insert(neu.end(), old.begin() + static_cast<std::ptrdiff_t>(from),
                   old.begin() + static_cast<std::ptrdiff_t>(e.at));
        neu.insert(neu.end(), e.inserted.begin(), e.inserted.end());
        from = std::min(size, e.at + e.removed);
        shift += static_cast<std::int64_t>(e.inserted.size()) - static_cast<std::int64_t>(e.removed);
        moves.emplace_back(from, shift);
    }
    neu.insert(neu.end(), old.begin() + static_cast<std::ptrdiff_t>(from), old.end());
    auto moved_by = [&moves](std::size_t offset) {
        const auto it = std::upper_bound(moves.begin(), moves.end(), std::pair{offset, INT64_MAX});
        return it == moves.begin() ? std::int64_t{0} : std::prev(it)->second;
    };
    // every address kept: moved as its target moved, at its own new place
    for (const std::size_t at : moved ? addresses : std::vector<std::size_t>{}) {
        std::uint32_t w = 0;
        std::memcpy(&w, old.data() + at, 4);
        const std::int64_t placed = static_cast<std::int64_t>(at) + moved_by(at);
        if (placed < 0 || static_cast<std::size_t>(placed) + 4 > neu.size()) continue;
        std::uint32_t here = 0;
        std::memcpy(&here, neu.data() + placed, 4);
        if (here != w) continue;  // removed or overwritten by an edit
        w = static_cast<std::uint32_t>(static_cast<std::int64_t>(w) + moved_by(w - base));
        std::memcpy(neu.data() + placed, &w, 4);
    }
    b.triple(0, nullptr, neu, 0);
}

// Assets: compressed files, a few replaced whole.
void build_assets(std::size_t size, prng& r, bytes& old, builder& b) {
    const std::vector<tree_file> files = make_tree(size, 16 << 10, 2 << 20, 0, r, old);
    std::vector<step> steps;
    for (const tree_file& f : files) {
        if (r.next() % 30 != 0) {
            steps.push_back({f.offset, f.size, {}, {}});
            continue;
        }
        step s{f.offset, 0, {}, bytes(f.size)};
        r.fill(s.extra.data(), s.extra.size());
        steps.push_back(std::move(s));
    }
    emit(steps, b);
}

// What the command line asks for.
struct request {
    std::size_t size = 0;  // of OLD, in bytes
    std::uint64_t seed = 1;
    const shape* sh = nullptr;
    bool writer = false;  // blocks compressed as patch-maker's writer does
};

request parse_arguments(int argc, char** argv) {
    if (argc < 5 || argc > 7) {
        std::fprintf(stderr,
                     "usage: makedelta SIZE_MIB OLD NEW DELTA [SEED "
                     "[few|translation|heavy|scattered|reordered|program|moved|assets|classic[+writer]]]\n");
        std::exit(2);
    }
    request q;
    const std::uint64_t mib = std::strtoull(argv[1], nullptr, 10);
    if (mib == 0 || mib > 4000) die("SIZE_MIB must be 1 to 4000");
    q.size = static_cast<std::size_t>(mib) << 20;
    if (argc >= 6) q.seed = std::strtoull(argv[5], nullptr, 10);
    std::string shape_name = argc == 7 ? argv[6] : "classic";
    const std::string_view writer_suffix = "+writer";
    q.writer = shape_name.ends_with(writer_suffix);
    if (q.writer) shape_name.resize(shape_name.size() - writer_suffix.size());
    for (const shape& s : shapes)
        if (shape_name == s.name) q.sh = &s;
    if (q.sh == nullptr)
        die("SHAPE must be few, translation, heavy, scattered, reordered, program, moved, assets or classic, with "
            "or without +writer");
    return q;
}

// OLD into old, and NEW with the delta's three blocks into b.
void build_pair(const request& q, bytes& old, builder& b) {
    prng r(q.seed);
    if (q.sh->name == std::string_view("scattered")) {
        build_scattered(q.size, r, old, b);
    } else if (q.sh->name == std::string_view("reordered")) {
        build_reordered(q.size, r, old, b);
    } else if (q.sh->name == std::string_view("program") || q.sh->name == std::string_view("moved")) {
        build_program(q.size, q.sh->name == std::string_view("moved"), r, old, b);
    } else if (q.sh->name == std::string_view("assets")) {
        build_assets(q.size, r, old, b);
    } else {
        build_linear(q.size, q.sh, r, old, b);
    }
}

// The delta's three blocks compressed.
struct packed_blocks {
    bytes ctrl, diff, extra;
};

// The three blocks side by side, as they are independent.
packed_blocks compress_blocks(const builder& b, bool writer) {
    packed_blocks z;
    const auto pack = writer ? compress_as_writer : compress;
    std::thread t1([&] { z.diff = pack(b.diff); });
    std::thread t2([&] { z.extra = pack(b.extra); });
    z.ctrl = pack(b.ctrl);
    t1.join();
    t2.join();
    return z;
}

// The BSDIFF40 header of a delta whose new file has new_size bytes.
bytes delta_header(const packed_blocks& z, std::size_t new_size) {
    bytes header(32);
    std::memcpy(header.data(), "BSDIFF40", 8);
    offt_out(static_cast<std::int64_t>(z.ctrl.size()), header.data() + 8);
    offt_out(static_cast<std::int64_t>(z.diff.size()), header.data() + 16);
    offt_out(static_cast<std::int64_t>(new_size), header.data() + 24);
    return header;
}

void report(const request& q, const bytes& old, const builder& b, const packed_blocks& z) {
    std::fprintf(
        stderr,
        "makedelta: %s: old %zu, new %zu bytes (%.1f %% new bytes); %zu triples; diff %zu -> %zu, extra %zu -> %zu, "
        "control %zu\n",
        q.sh->name, old.size(), b.neu.size(),
        100.0 * static_cast<double>(b.extra.size()) / static_cast<double>(b.neu.size()), b.ctrl.size() / 24,
        b.diff.size(), z.diff.size(), b.extra.size(), z.extra.size(), z.ctrl.size());
}

}  // namespace

int main(int argc, char** argv) {
    const request q = parse_arguments(argc, argv);
    bytes old;
    builder b{old, {}, {}, {}, {}};
    build_pair(q, old, b);
    const packed_blocks z = compress_blocks(b, q.writer);
    const bytes header = delta_header(z, b.neu.size());
    write_file(argv[2], {&old});
    write_file(argv[3], {&b.neu});
    write_file(argv[4], {&header, &z.ctrl, &z.diff, &z.extra});
    report(q, old, b, z);
    return 0;
}
