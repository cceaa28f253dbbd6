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
// In these shapes the binary part's copied runs are followed by redrawn
// stretches (new incompressible bytes, most of them replacing as many old
// ones) sized to the shape's share, and the text part's runs of 1 to 8 KiB by
// whole stretches of lines rewritten (the translated lines as extra bytes,
// the old ones skipped).
// The three blocks are compressed with libbz2 at level 9, as bsdiff does; a
// SHAPE followed by "+writer" ("few+writer") has them compressed as
// patch-maker's delta writer does, in blocks of at most 8 MiB of input.
// Everything is fixed by SEED and SHAPE, so the same arguments give the same
// files.
#include <bzlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bz2writer.hpp"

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

constexpr std::array<const char*, 24> english = {
    "the",   "you",   "sword",   "shield", "castle", "knight", "dragon",  "village",
    "forest", "river", "quest",  "treasure", "king", "queen",  "please",  "thank",
    "hello", "goodbye", "where", "night",  "journey", "fight", "return", "found"};
constexpr std::array<const char*, 24> french = {
    "le",    "vous",  "épée",    "bouclier", "château", "chevalier", "dragon", "village",
    "forêt", "rivière", "quête", "trésor",   "roi",     "reine",     "s'il vous plaît", "merci",
    "bonjour", "au revoir", "où", "nuit",    "voyage",  "combat",    "retour", "trouvé"};

void maketext(std::uint8_t* p, std::size_t n, prng& r) {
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

void offtout(std::int64_t v, std::uint8_t* p) {
    std::uint64_t y = v < 0 ? static_cast<std::uint64_t>(-v) | (std::uint64_t{1} << 63) : static_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i, y >>= 8) p[i] = static_cast<std::uint8_t>(y & 0xFF);
}

bytes compress(const bytes& in) {
    unsigned int size = static_cast<unsigned int>(in.size() + in.size() / 100 + 600);
    bytes out(size);
    const int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                                            const_cast<char*>(reinterpret_cast<const char*>(in.data())),
                                            static_cast<unsigned int>(in.size()), 9, 0, 0);
    if (rc != BZ_OK) die("bzip2 compression failed: " + std::to_string(rc));
    out.resize(size);
    return out;
}

// As patch-maker's delta writer compresses: one block per piece of input,
// pieces cut where a block fills or at the writer's input limit.
bytes compressaswriter(const bytes& in) {
    std::vector<engine::detail::bz2block> blocks;
    engine::detail::bz2cutter cutter(engine::detail::writerrawlimit, [&blocks](engine::bytes&& piece) {
        blocks.push_back(engine::detail::compressblock(piece));
    });
    cutter.write(in.data(), in.size());
    cutter.finish();
    std::vector<const engine::detail::bz2block*> order;
    for (const auto& b : blocks) order.push_back(&b);
    bytes out;
    engine::detail::bz2stream(order, out);
    return out;
}

void writefile(const char* path, const std::vector<const bytes*>& parts) {
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) die(std::string("cannot create ") + path);
    for (const bytes* b : parts)
        if (!b->empty() && std::fwrite(b->data(), 1, b->size(), f) != b->size()) die(std::string("cannot write ") + path);
    if (std::fclose(f) != 0) die(std::string("cannot write ") + path);
}

struct builder {
    const bytes& old;
    bytes neu, ctrl, diff, extra;
    std::int64_t oldpos = 0;

    void triple(std::uint64_t x, const std::uint8_t* diffbytes, const bytes& ext, std::int64_t z) {
        std::uint8_t t[24];
        offtout(static_cast<std::int64_t>(x), t);
        offtout(static_cast<std::int64_t>(ext.size()), t + 8);
        offtout(z, t + 16);
        ctrl.insert(ctrl.end(), t, t + 24);
        for (std::uint64_t i = 0; i < x; ++i)
            neu.push_back(static_cast<std::uint8_t>(old[static_cast<std::size_t>(oldpos) + i] + diffbytes[i]));
        diff.insert(diff.end(), diffbytes, diffbytes + x);
        extra.insert(extra.end(), ext.begin(), ext.end());
        neu.insert(neu.end(), ext.begin(), ext.end());
        oldpos += static_cast<std::int64_t>(x) + z;
    }
};


// Shares of the binary and text parts that change (classic: the original
// pair, whose changes follow rules of their own).
struct shape {
    const char* name;
    double pictures;
    double text;
};
constexpr std::array<shape, 4> shapes = {{
    {"classic", 0, 0},
    {"few", 0.015, 0.02},
    {"translation", 0.15, 0.30},
    {"heavy", 0.38, 0.03},
}};

// The text old[from, to) in French: each word of the list translated.
bytes translated(const bytes& old, std::size_t from, std::size_t to) {
    bytes out;
    out.reserve((to - from) * 5 / 4);
    std::size_t i = from;
    while (i < to) {
        std::size_t e = i;
        while (e < to && old[e] != ' ' && old[e] != '"' && old[e] != '\n') ++e;
        const std::string word(old.begin() + static_cast<std::ptrdiff_t>(i), old.begin() + static_cast<std::ptrdiff_t>(e));
        const char* fr = nullptr;
        for (std::size_t k = 0; k < english.size(); ++k)
            if (word == english[k]) fr = french[k];
        if (fr != nullptr) {
            out.insert(out.end(), fr, fr + std::strlen(fr));
        } else {
            out.insert(out.end(), old.begin() + static_cast<std::ptrdiff_t>(i), old.begin() + static_cast<std::ptrdiff_t>(e));
        }
        if (e < to) out.push_back(old[e]);
        i = e + 1;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || argc > 7) {
        std::fprintf(stderr, "usage: makedelta SIZE_MIB OLD NEW DELTA [SEED [few|translation|heavy|classic[+writer]]]\n");
        return 2;
    }
    const std::uint64_t mib = std::strtoull(argv[1], nullptr, 10);
    if (mib == 0 || mib > 4000) die("SIZE_MIB must be 1 to 4000");
    prng r(argc >= 6 ? std::strtoull(argv[5], nullptr, 10) : 1);
    std::string shapename = argc == 7 ? argv[6] : "classic";
    const std::string_view writersuffix = "+writer";
    const bool writer = shapename.ends_with(writersuffix);
    if (writer) shapename.resize(shapename.size() - writersuffix.size());
    const shape* sh = nullptr;
    for (const shape& s : shapes)
        if (shapename == s.name) sh = &s;
    if (sh == nullptr) die("SHAPE must be few, translation, heavy or classic, with or without +writer");
    const bool classic = sh == &shapes[0];

    const std::size_t size = static_cast<std::size_t>(mib) << 20;
    const std::size_t binary = size / 8 * 5;
    bytes old(size);
    r.fill(old.data(), binary);
    maketext(old.data() + binary, size - binary, r);

    builder b{old, {}, {}, {}, {}};
    b.neu.reserve(size + size / 8);
    b.diff.reserve(size + size / 8);
    bytes d;
    bytes ext;
    const auto end = static_cast<std::int64_t>(binary);
    while (b.oldpos < end) {
        const auto x = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(r.between(256 << 10, 4 << 20)), end - b.oldpos));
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
            const std::int64_t after = b.oldpos + static_cast<std::int64_t>(x);
            if (kind < 8) z = std::min<std::int64_t>(static_cast<std::int64_t>(ext.size()), end - after);  // replaced
            else if (kind == 9) z = -static_cast<std::int64_t>(x / 2);  // used again
        } else if (r.next() % 2 == 0) {
            ext.resize(r.between(4 << 10, 1 << 20));
            r.fill(ext.data(), ext.size());
            const auto kind = r.next() % 10;
            const std::int64_t after = b.oldpos + static_cast<std::int64_t>(x);
            if (kind < 5) {
                z = std::min<std::int64_t>(static_cast<std::int64_t>(ext.size()), end - after);  // replaced
            } else if (kind == 9) {
                z = -static_cast<std::int64_t>(x / 2);  // used again
            }
        }
        b.triple(x, d.data(), ext, z);
    }
    const auto total = static_cast<std::int64_t>(size);
    b.oldpos = end;
    while (b.oldpos < total) {
        // a run of text, then the next word replaced by its translation
        auto stop = std::min<std::int64_t>(b.oldpos + static_cast<std::int64_t>(r.between(1 << 10, 8 << 10)), total);
        if (!classic) {
            // a run of lines, then lines rewritten: the part's share on average
            while (stop < total && old[static_cast<std::size_t>(stop) - 1] != '\n') ++stop;
            const double mean = static_cast<double>(stop - b.oldpos) * sh->text / (1 - sh->text);
            auto last = std::min<std::int64_t>(
                stop + static_cast<std::int64_t>(mean * static_cast<double>(r.between(50, 150)) / 100), total);
            while (last < total && old[static_cast<std::size_t>(last) - 1] != '\n') ++last;
            ext = translated(old, static_cast<std::size_t>(stop), static_cast<std::size_t>(last));
            const auto x = static_cast<std::size_t>(stop - b.oldpos);
            d.assign(x, 0);
            b.triple(x, d.data(), ext, last - stop);
            continue;
        }
        while (stop < total && old[static_cast<std::size_t>(stop) - 1] != ' ') ++stop;
        std::int64_t wordend = stop;
        while (wordend < total && old[static_cast<std::size_t>(wordend)] != ' ' && old[static_cast<std::size_t>(wordend)] != '"')
            ++wordend;
        ext.clear();
        const std::string word(old.begin() + stop, old.begin() + wordend);
        for (std::size_t i = 0; i < english.size(); ++i)
            if (word == english[i]) ext.assign(french[i], french[i] + std::strlen(french[i]));
        if (ext.empty()) wordend = stop;  // not a word of the list: nothing replaced
        const auto x = static_cast<std::size_t>(stop - b.oldpos);
        d.assign(x, 0);
        b.triple(x, d.data(), ext, wordend - stop);
    }

    // the three blocks side by side, as they are independent
    bytes zctrl, zdiff, zextra;
    {
        const auto pack = writer ? compressaswriter : compress;
        std::thread t1([&] { zdiff = pack(b.diff); });
        std::thread t2([&] { zextra = pack(b.extra); });
        zctrl = pack(b.ctrl);
        t1.join();
        t2.join();
    }
    bytes header(32);
    std::memcpy(header.data(), "BSDIFF40", 8);
    offtout(static_cast<std::int64_t>(zctrl.size()), header.data() + 8);
    offtout(static_cast<std::int64_t>(zdiff.size()), header.data() + 16);
    offtout(static_cast<std::int64_t>(b.neu.size()), header.data() + 24);

    writefile(argv[2], {&old});
    writefile(argv[3], {&b.neu});
    writefile(argv[4], {&header, &zctrl, &zdiff, &zextra});
    std::fprintf(stderr,
                 "makedelta: %s: old %zu, new %zu bytes (%.1f %% new bytes); %zu triples; diff %zu -> %zu, extra %zu -> %zu, "
                 "control %zu\n",
                 sh->name, old.size(), b.neu.size(), 100.0 * static_cast<double>(b.extra.size()) / static_cast<double>(b.neu.size()),
                 b.ctrl.size() / 24, b.diff.size(), zdiff.size(), b.extra.size(), zextra.size(), zctrl.size());
    return 0;
}
