// Verified writes and the dump read in windows: the checksum the read-back is
// compared with, an output whose copy on the medium differs from what was
// written (simulated: the file is damaged between the flush and the
// read-back), and the windows the delta applier reads the dump through.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "checksum.hpp"
#include "ciafixture.hpp"
#include "engine/cia.hpp"
#include "engine/error.hpp"
#include "engine/output.hpp"
#include "filewrite.hpp"
#include "romfswindows.hpp"
#include "tempfolder.hpp"
#include "tools.hpp"

namespace {

using engine::bytes;
using engine::target;
using testsupport::cat;
using testsupport::noise;

TEST(checksum, piecesofanysizegivethesumofthewhole)
{
    EXPECT_EQ(engine::detail::checksumof(nullptr, 0), 0xEF46DB3751D8E999ULL);  // XXH64 of nothing
    const bytes data = noise(1000, 1);
    const std::uint64_t whole = engine::detail::checksumof(data.data(), data.size());
    for (const std::size_t piece : {1u, 3u, 31u, 32u, 33u, 64u, 999u}) {
        engine::detail::checksum c;
        for (std::size_t at = 0; at < data.size(); at += piece)
            c.update(data.data() + at, std::min(piece, data.size() - at));
        EXPECT_EQ(c.value(), whole) << piece;
    }
}

TEST(checksum, anychangedbyteoradifferentlengthchangesthesum)
{
    // every length around the stripe and tail boundaries, every byte flipped
    for (std::size_t n = 1; n <= 70; ++n) {
        bytes data = noise(n, static_cast<std::uint32_t>(n));
        const std::uint64_t sum = engine::detail::checksumof(data.data(), n);
        EXPECT_NE(engine::detail::checksumof(data.data(), n - 1), sum) << n;
        for (std::size_t i = 0; i < n; ++i) {
            data[i] ^= 0x01;
            EXPECT_NE(engine::detail::checksumof(data.data(), n), sum) << n << " " << i;
            data[i] ^= 0x01;
        }
    }
    // zeros of different lengths (a card that returns zeros) differ too
    const bytes zeros(100, 0);
    EXPECT_NE(engine::detail::checksumof(zeros.data(), 64), engine::detail::checksumof(zeros.data(), 96));
}

struct outputs : ::testing::Test {
    testsupport::tempfolder in, out;
    bytes oldromfs = testsupport::padded(noise(6000, 1));
    bytes newromfs = cat({noise(3000, 2), bytes(oldromfs.begin() + 1000, oldromfs.end())});
    bytes head = noise(1500, 3);
    bytes foot = noise(900, 4);
    std::string game = in.file("game.cia");

    void SetUp() override
    {
        testsupport::cia g;
        g.contents = {testsupport::content(oldromfs)};
        testsupport::writefile(game, g.build());
        testsupport::writefile(in.file("gameromfs.bsdiff"), testsupport::bsdiff(oldromfs, newromfs));
        testsupport::writefile(in.file("head.bin"), head);
        testsupport::writefile(in.file("foot.bin"), foot);
    }
    void TearDown() override { engine::detail::settledhook = nullptr; }

    void produce(engine::progress& p = engine::noprogress())
    {
        engine::folder_pieces source(in.path().string(), target::game);
        engine::produceoutput(target::game, game, source, out.path().string(),
                              [] { return std::string("out.cia"); }, p);
    }
};

// A medium that gives back other bytes than it was given: one byte changed in
// the head, the new RomFS or the foot, a byte lost at the end, or a byte more.
TEST_F(outputs, acopythatreadsbackdifferentlyfailsandisremoved)
{
    struct damage {
        const char* name;
        std::function<void(std::filesystem::path)> apply;
    };
    auto flip = [](std::uint64_t at) {
        return [at](const std::filesystem::path& p) {
            bytes b = testsupport::readfile(p.string());
            b.at(at) ^= 0x40;
            testsupport::writefile(p.string(), b);
        };
    };
    const std::uint64_t total = head.size() + newromfs.size() + foot.size();
    const damage damages[] = {
        {"head", flip(7)},
        {"new RomFS", flip(head.size() + 2500)},
        {"foot", flip(total - 1)},
        {"cut short", [total](const std::filesystem::path& p) { std::filesystem::resize_file(p, total - 1); }},
        {"grown", [total](const std::filesystem::path& p) { std::filesystem::resize_file(p, total + 1); }},
    };
    for (const bool earlier : {false, true}) {
        for (const damage& d : damages) {
            SCOPED_TRACE(std::string(d.name) + (earlier ? ", over an earlier output" : ""));
            if (earlier)
                testsupport::writefile(out.file("out.cia"), noise(100, 9));
            engine::detail::settledhook = [&](const std::string& temporary) { d.apply(temporary); };
            try {
                produce();
                ADD_FAILURE() << "the damage went unnoticed";
            } catch (const engine::error& e) {
                EXPECT_FALSE(e.cancelled());
            }
            EXPECT_EQ(out.entries(), earlier ? std::vector<std::string>{"out.cia"} : std::vector<std::string>{});
            if (earlier) {
                EXPECT_EQ(testsupport::readfile(out.file("out.cia")), noise(100, 9));
            }
        }
    }
    // undamaged, the same output is written
    engine::detail::settledhook = nullptr;
    produce();
    EXPECT_EQ(testsupport::readfile(out.file("out.cia")), cat({head, newromfs, foot}));
}

// The read-back covers the whole file, in its own stage, after the apply.
TEST_F(outputs, thereadbackisreportedasitsownstage)
{
    struct stages : engine::progress {
        std::vector<engine::stage> seen;
        std::uint64_t verifytotal = 0;
        std::uint64_t verifydone = 0;
        void reported() override
        {
            if (seen.empty() || seen.back() != stage())
                seen.push_back(stage());
            if (stage() == engine::stage::verify) {
                verifytotal = total();
                verifydone = done();
            }
        }
    } p;
    produce(p);
    EXPECT_EQ(p.seen, (std::vector<engine::stage>{engine::stage::apply, engine::stage::verify}));
    EXPECT_EQ(p.verifytotal, head.size() + newromfs.size() + foot.size());
    EXPECT_EQ(p.verifydone, p.verifytotal);
}

TEST_F(outputs, acancelduringthereadbackleavesthefolderasitwas)
{
    struct cancelat : engine::progress {
        bool atend;
        explicit cancelat(bool end) : atend(end) {}
        void reported() override
        {
            if (stage() == engine::stage::verify && (!atend || (total() > 0 && done() == total())))
                cancel();
        }
    };
    for (const bool atend : {false, true}) {
        SCOPED_TRACE(atend ? "after the last chunk" : "at its start");
        testsupport::writefile(out.file("out.cia"), noise(100, 9));
        cancelat p(atend);
        try {
            produce(p);
            ADD_FAILURE() << "not cancelled";
        } catch (const engine::error& e) {
            EXPECT_TRUE(e.cancelled());
        }
        EXPECT_EQ(out.entries(), std::vector<std::string>{"out.cia"});
        EXPECT_EQ(testsupport::readfile(out.file("out.cia")), noise(100, 9));
    }
}

// A large temporary given up (here: its read-back differs) is removed on a
// thread of its own; the folder is as it was once the removal is done.
TEST_F(outputs, alargetemporarygivenupisremovedinthebackground)
{
    auto put64 = [](bytes& b, std::size_t at, std::uint64_t v) {
        for (int i = 0; i < 8; ++i)
            b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    // a delta whose new RomFS is 65 MiB of extra bytes
    const std::size_t n = std::size_t{65} << 20;
    bytes ctrl(24, 0);
    put64(ctrl, 8, n);
    const bytes c = testsupport::bzip2(ctrl);
    const bytes d = testsupport::bzip2({});
    const bytes e = testsupport::bzip2(bytes(n, 0x5A));
    bytes delta(32, 0);
    std::copy_n("BSDIFF40", 8, delta.begin());
    put64(delta, 8, c.size());
    put64(delta, 16, d.size());
    put64(delta, 24, n);
    testsupport::writefile(in.file("gameromfs.bsdiff"), cat({delta, c, d, e}));
    testsupport::writefile(out.file("out.cia"), noise(100, 9));

    engine::detail::settledhook = [](const std::string& temporary) {
        std::fstream f(temporary, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(5000);
        f.put('x');
    };
    EXPECT_THROW(produce(), engine::error);
    engine::detail::waitforremovals();
    EXPECT_EQ(out.entries(), std::vector<std::string>{"out.cia"});
    EXPECT_EQ(testsupport::readfile(out.file("out.cia")), noise(100, 9));
}

// Pieces read through windows are the RomFS's bytes, wherever they lie:
// forwards, backwards, across windows, at the very end.
TEST(romfswindows, piecesarethebytesofthedumpsromfs)
{
    testsupport::tempfolder dir;
    const std::size_t window = engine::detail::romfswindows::smallestwindow;
    const bytes romfs = testsupport::padded(noise(5 * window + 12345, 5));
    testsupport::cia c;
    c.contents = {testsupport::content(noise(1000, 6)), testsupport::content(romfs)};
    const std::string path = dir.file("dlc.cia");
    testsupport::writefile(path, c.build());

    engine::detail::romfswindows old(path, target::dlc, window);
    ASSERT_EQ(old.size(), romfs.size());
    std::mt19937_64 random(5);
    const std::size_t piece = engine::olddata::piecelimit;
    std::vector<std::pair<std::uint64_t, std::size_t>> reads = {
        {0, piece}, {romfs.size() - piece, piece}, {romfs.size() - 1, 1}, {window - 10, 20}, {3, 0},
    };
    for (int i = 0; i < 300; ++i) {
        const std::size_t n = 1 + random() % piece;
        reads.emplace_back(random() % (romfs.size() - n + 1), n);
    }
    for (std::uint64_t at = 0; at + piece <= romfs.size(); at += piece / 3)
        reads.emplace_back(at, piece);  // reading on, as the applier mostly does
    for (const auto& [at, n] : reads) {
        const std::uint8_t* p = old.at(at, n);
        ASSERT_TRUE(std::equal(p, p + n, romfs.begin() + static_cast<std::ptrdiff_t>(at))) << at << " " << n;
    }
}

// The file ends inside the RomFS: the RomFS is what the file holds, as when
// it is extracted; a file that shrinks while it is read fails.
TEST(romfswindows, holdswhatthefileholdsandfailswhenitshrinks)
{
    testsupport::tempfolder dir;
    const bytes romfs = testsupport::padded(noise(3 << 20, 7));
    testsupport::cia c;
    c.contents = {testsupport::content(romfs)};
    c.meta.clear();
    bytes file = c.build();
    file.resize(file.size() - 1000);
    const std::string path = dir.file("cut.cia");
    testsupport::writefile(path, file);

    const bytes extracted = engine::getromfs(path);
    engine::detail::romfswindows old(path, target::game, engine::detail::romfswindows::smallestwindow);
    ASSERT_EQ(old.size(), extracted.size());
    const std::uint8_t* p = old.at(old.size() - 100, 100);
    EXPECT_TRUE(std::equal(p, p + 100, extracted.end() - 100));

    std::filesystem::resize_file(path, 100000);
    EXPECT_THROW(old.at(0, 1), engine::error);  // reloads a window
    EXPECT_THROW(engine::detail::romfswindows(dir.file("missing.cia"), target::game), engine::error);
}

}  // namespace
