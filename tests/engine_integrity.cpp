// The console's own hashes (engine/integrity.hpp): consistent dumps hold,
// each hash broken alone says which one fails (on a CIA and on a cartridge
// image), the damaged verdict against other-version, and the apply that
// refuses an output whose own hashes fail.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testkit/ciafixture.hpp"
#include "engine/bsdiff.hpp"
#include "engine/error.hpp"
#include "engine/inspect.hpp"
#include "engine/integrity.hpp"
#include "engine/output.hpp"
#include "dump/hashcheck.hpp"
#include "platform/platform.hpp"
#include "samples.hpp"
#include "tempfolder.hpp"
#include "testkit/consoledump.hpp"

using engine::bytes;
using engine::target;

namespace {

std::uint64_t le(const bytes& b, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = v << 8 | b.at(at + static_cast<std::size_t>(i));
    return v;
}
std::size_t align(std::size_t n, std::size_t a) { return (n + a - 1) / a * a; }

// Where the hashes lie in a sample dump (RSA-2048 TMD; 4 KiB IVFC blocks).
struct places {
    std::size_t tmdheader = 0, chunks = 0;  // CIA only
    std::size_t ncch = 0, romfs = 0;
    std::size_t level1 = 0, level2 = 0, level3 = 0, level3size = 0;
};

places placesof(const bytes& f, bool cia) {
    places p;
    if (cia) {
        const std::size_t tmd = align(le(f, 0, 4), 64) + align(le(f, 8, 4), 64) + align(le(f, 12, 4), 64);
        p.tmdheader = tmd + 0x140;
        p.chunks = p.tmdheader + 0xC4 + 0x900;
        p.ncch = tmd + align(le(f, 16, 4), 64);
    } else {
        p.ncch = le(f, 0x120, 4) * 0x200;
    }
    p.romfs = p.ncch + le(f, p.ncch + 0x1B0, 4) * 0x200;
    const std::size_t master = le(f, p.romfs + 8, 4);
    p.level3size = le(f, p.romfs + 0x44, 8);
    p.level3 = p.romfs + align(0x60 + master, 0x1000);
    p.level1 = p.romfs + align(p.level3 - p.romfs + p.level3size, 0x1000);
    p.level2 = p.romfs + align(p.level1 - p.romfs + le(f, p.romfs + 0x14, 8), 0x1000);
    return p;
}

struct hashcase : ::testing::Test {
    testsupport::tempfolder dir;
    int files = 0;
    std::string write(const bytes& data) {
        const std::string path = dir.file("dump" + std::to_string(files++) + ".bin");
        testsupport::writefile(path, data);
        return path;
    }
    engine::hashfailures check(const bytes& data) { return engine::checkdumphashes(write(data)); }
};

const samples::edition_samples& demo() {
    static const samples::edition_samples s = samples::make("file-patcher");
    return s;
}

bytes patched(const samples::dump& d) { return testsupport::cat({d.head, d.newromfs, d.foot}); }

std::vector<std::string> listfolder(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    return names;
}

}  // namespace

TEST_F(hashcase, consistentdumpshold) {
    for (const std::string& edition : samples::editions()) {
        SCOPED_TRACE(edition);
        const auto s = samples::make(edition);
        EXPECT_EQ(check(s.game.cia), engine::hashfailures{});
        EXPECT_EQ(check(s.game.cci), engine::hashfailures{});
        EXPECT_EQ(check(s.dlc.cia), engine::hashfailures{});
        EXPECT_EQ(check(patched(s.game)), engine::hashfailures{});
        EXPECT_EQ(check(patched(s.dlc)), engine::hashfailures{});
        EXPECT_TRUE(engine::presentsasciaforchecks(write(s.game.cia)));
    }
    // the test fixtures too, with several contents and partitions
    testsupport::cia c;
    c.withtmd = true;
    c.contents = {testsupport::gamecontent(testsupport::noise(9000, 1)),
                  testsupport::gamecontent(testsupport::noise(300, 2))};
    EXPECT_EQ(check(c.build()), engine::hashfailures{});
    testsupport::ncsd image;
    image.unitshift = 1;
    image.partitions = {testsupport::gamecontent(testsupport::noise(20000, 3))};
    EXPECT_EQ(check(image.build()), engine::hashfailures{});
}

TEST_F(hashcase, whatisneitherfailsonce) {
    const std::string text = "Ceci n'est pas un dump.";
    const auto f = check(bytes(text.begin(), text.end()));
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].rfind("not a CIA whose hashes can be checked", 0), 0u) << f[0];
    EXPECT_FALSE(engine::presentsasciaforchecks(write(bytes(text.begin(), text.end()))));
    // a CIA whose header gives no content size: no CIA for the checks
    testsupport::cia c;
    c.withtmd = true;
    c.contents = {testsupport::gamecontent(testsupport::noise(900, 1))};
    bytes nosize = c.build();
    std::memset(nosize.data() + 0x18, 0, 8);
    EXPECT_FALSE(engine::presentsasciaforchecks(write(nosize)));
}

// Each hash broken alone, the hashes above it sealed again: exactly that one
// fails, in a sentence that names it.
TEST_F(hashcase, eachhashbrokenalone) {
    struct fault {
        const char* name;
        bool ciaonly;                                        // a hash of the TMD, sealed by nothing above it
        std::function<void(bytes&, const places&)> breakit;  // then the hashes above are sealed again
        std::string failure;                                 // after "content 0" / "partition 0"
    };
    auto sealncch = [](bytes& f, const places& p) { testkit::sealncch(f, p.ncch); };
    const std::vector<fault> faults = {
        {"content", true, [](bytes& f, const places& p) { f[p.ncch + 0x10] ^= 1; },
         "content 0: SHA-256 does not match the TMD"},
        {"info record", true, [](bytes& f, const places& p) { f[p.chunks] ^= 1; },
         "TMD: content info record 0: SHA-256 does not match chunk records 0 to 0"},
        {"TMD header", true, [](bytes& f, const places& p) { f[p.tmdheader + 0xA4] ^= 1; },
         "TMD: the header's SHA-256 does not match the content info records"},
        {"ExeFS superblock", false, [](bytes& f, const places& p) { f[p.ncch + 0x1C0] ^= 1; },
         "@: the ExeFS superblock SHA-256 (NCCH header 0x1C0) does not match the ExeFS"},
        {"RomFS superblock", false, [](bytes& f, const places& p) { f[p.ncch + 0x1E0] ^= 1; },
         "@: the RomFS superblock SHA-256 (NCCH header 0x1E0) does not match the RomFS header and master hash"},
        {"master hash", false,
         [&](bytes& f, const places& p) {
             f[p.romfs + 0x60] ^= 1;
             sealncch(f, p);
         },
         "@: RomFS level 1, block 0: SHA-256 does not match the master hash"},
        {"level 1", false,
         [&](bytes& f, const places& p) {
             f[p.level1 + 3] ^= 1;
             testkit::sealivfc(f, p.romfs, 1);
             sealncch(f, p);
         },
         "@: RomFS level 2, block 0: SHA-256 does not match level 1"},
        {"level 2", false,
         [&](bytes& f, const places& p) {
             f[p.level2 + 32 * 5] ^= 1;
             f[p.level2 + 32 * 7] ^= 1;
             testkit::sealivfc(f, p.romfs, 2);
             sealncch(f, p);
         },
         "@: RomFS level 3, block 5: SHA-256 does not match level 2 (2 blocks fail)"},
        // a writer that hashes the last block of level 3 as it is, not
        // zero-padded to 4 KiB
        {"last block unpadded", false,
         [&](bytes& f, const places& p) {
             const std::size_t last = (p.level3size - 1) / 0x1000;
             const bytes h = testkit::sha256(f.data() + p.level3 + last * 0x1000, p.level3size - last * 0x1000);
             std::copy(h.begin(), h.end(), f.begin() + static_cast<std::ptrdiff_t>(p.level2 + 32 * last));
             testkit::sealivfc(f, p.romfs, 2);
             sealncch(f, p);
         },
         "@: RomFS level 3, block #: SHA-256 does not match level 2"},
    };
    for (const bool cia : {true, false}) {
        const bytes& good = cia ? demo().game.cia : demo().game.cci;
        const places p = placesof(good, cia);
        ASSERT_NE(p.level3size % 0x1000, 0u);  // the last block is a partial one
        for (const fault& f : faults) {
            if (f.ciaonly && !cia) continue;
            SCOPED_TRACE(std::string(cia ? "CIA, " : "cartridge image, ") + f.name);
            bytes broken = good;
            f.breakit(broken, p);
            if (cia && !f.ciaonly) testkit::sealcia(broken, false);  // the TMD, above the NCCH
            std::string want = f.failure;
            if (const auto at = want.find('@'); at != std::string::npos)
                want.replace(at, 1, cia ? "content 0" : "partition 0");
            if (const auto at = want.find('#'); at != std::string::npos)
                want.replace(at, 1, std::to_string((p.level3size - 1) / 0x1000));
            EXPECT_EQ(check(broken), engine::hashfailures{want});
        }
    }
}

// A translated RomFS edited by hand and not rehashed: the level 3 block and
// the content both fail; alike on one thread and on two (large files).
TEST_F(hashcase, aneditedromfsfailsitslevelandcontent) {
    bytes edited = patched(demo().game);
    const places p = placesof(edited, true);
    edited[p.level3 + 0x2345] ^= 0x20;
    // the file fed whole at once, its checks on this thread or on two others
    auto checkwith = [&](const bytes& data, std::uint64_t threaded_from) {
        const engine::detail::dumpfile f(write(data), "dump");
        engine::detail::hashcheck c(f, engine::detail::hashcheck::mode::dump,
                                    engine::detail::hashcheck::feeding::whole_file, threaded_from);
        c.feed(0, data.data(), data.size());
        return c.finish();
    };
    for (const std::uint64_t from : {std::uint64_t{1} << 62, std::uint64_t{0}}) {
        SCOPED_TRACE(from);
        const auto f = checkwith(edited, from);
        ASSERT_EQ(f.size(), 2u);
        EXPECT_EQ(f[0], "content 0: SHA-256 does not match the TMD");
        EXPECT_EQ(f[1], "content 0: RomFS level 3, block 2: SHA-256 does not match level 2");
        EXPECT_EQ(checkwith(patched(demo().game), from), engine::hashfailures{});
    }
    EXPECT_EQ(check(edited).size(), 2u);  // and through the reader
}

TEST_F(hashcase, damagedagainstotherversion) {
    const samples::dump& game = demo().game;
    EXPECT_EQ(engine::inspectdump(write(game.cia), target::game).verdict, engine::verdict::otherversion);
    EXPECT_EQ(engine::inspectdump(write(game.cci), target::game).verdict, engine::verdict::otherversion);
    EXPECT_EQ(engine::inspectdump(write(demo().dlc.cia), target::dlc).verdict, engine::verdict::otherversion);
    // an already patched copy whose RomFS was changed without its hashes
    for (const bool cia : {true, false}) {
        bytes copy = cia ? game.cia : game.cci;
        copy[placesof(copy, cia).level3 + 100] ^= 1;
        const auto found = engine::inspectdump(write(copy), target::game);
        EXPECT_EQ(found.verdict, engine::verdict::damaged);
        EXPECT_FALSE(found.failures.empty());
        EXPECT_STREQ(engine::verdictword(found.verdict), "damaged");
    }
    bytes dlc = demo().dlc.cia;
    dlc[dlc.size() - demo().dlc.foot.size() - 10] ^= 1;  // the end of the DLC's patched content
    EXPECT_EQ(engine::inspectdump(write(dlc), target::dlc).verdict, engine::verdict::damaged);
    // the refusals before it still come first
    EXPECT_EQ(engine::inspectdump(write(dlc), target::game).verdict, engine::verdict::dlc);
}

namespace {

class memory_pieces : public engine::piece_source {
public:
    memory_pieces(bytes patch, bytes head, bytes foot)
        : patch_(std::move(patch)), head_(std::move(head)), foot_(std::move(foot)) {}
    bytes romfspatch() override { return patch_; }
    bytes head() override { return head_; }
    bytes foot() override { return foot_; }

private:
    bytes patch_, head_, foot_;
};

}  // namespace

// The apply proves its output: pieces whose output breaks its TMD or its
// IVFC fail with the broken-patch fault, and the folder stays as it was.
TEST_F(hashcase, applyrefusesanoutputwhosehashesfail) {
    const samples::dump& game = demo().game;
    const std::string dump = write(game.cia);
    testsupport::tempfolder out;
    const engine::name_lookup name = [] { return std::string("out.cia"); };

    // consistent pieces: an output whose hashes hold
    {
        memory_pieces pieces(engine::makebsdiff(game.romfs, game.newromfs), game.head, game.foot);
        engine::produceoutput(target::game, dump, pieces, out.path().string(), name);
        EXPECT_EQ(testsupport::readfile(out.file("out.cia")), patched(game));
    }
    bytes tmdbroken = game.head;
    tmdbroken[placesof(patched(game), true).tmdheader + 0xA4] ^= 1;
    bytes ivfcbroken = game.newromfs;
    ivfcbroken[placesof(patched(game), true).level3 - (game.head.size()) + 77] ^= 1;
    const struct {
        const char* name;
        bytes newromfs, head;
        std::string failure;
    } cases[] = {
        {"TMD", game.newromfs, tmdbroken, "TMD: the header's SHA-256 does not match the content info records"},
        {"IVFC", ivfcbroken, game.head, "content 0: SHA-256 does not match the TMD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        memory_pieces pieces(engine::makebsdiff(game.romfs, c.newromfs), c.head, game.foot);
        try {
            engine::produceoutput(target::game, dump, pieces, out.path().string(), name);
            ADD_FAILURE() << "applied";
        } catch (const engine::error& e) {
            EXPECT_EQ(e.fault(), engine::fault::brokenpatch);
            EXPECT_NE(std::string(e.what()).find(c.failure), std::string::npos) << e.what();
        }
        // the earlier output untouched, nothing else left
        EXPECT_EQ(testsupport::readfile(out.file("out.cia")), patched(game));
        EXPECT_EQ(listfolder(out.path()), std::vector<std::string>{"out.cia"});
    }

    // pieces whose head is no CIA are assembled unchecked
    memory_pieces raw(engine::makebsdiff(game.romfs, ivfcbroken), bytes(100, 7), bytes(10, 8));
    engine::produceoutput(target::game, dump, raw, out.path().string(), name);
    EXPECT_EQ(testsupport::readfile(out.file("out.cia")), testsupport::cat({bytes(100, 7), ivfcbroken, bytes(10, 8)}));
}

// A file checked while it is still being written: its level 3 blocks end
// before the level 2 that holds their hashes is written. Hashes that hold
// pass; a level 3 block broken in the part fed first fails by its own check
// (the TMD sealed over the broken content, so that only the block check can
// tell); nothing is read past what is written.
TEST_F(hashcase, afilefedwhilewrittenwaitsforitstables) {
    testsupport::cia c;
    c.withtmd = true;
    c.contents = {testsupport::gamecontent(testsupport::noise(std::size_t{3} << 20, 22))};
    const bytes good = c.build();
    bytes broken = good;
    const places p = placesof(broken, true);
    broken[p.level3 + (std::size_t{1} << 20) + 11] ^= 1;  // block 256
    testkit::sealcia(broken, false);
    for (const bool isbroken : {false, true}) {
        SCOPED_TRACE(isbroken ? "broken" : "good");
        const bytes& whole = isbroken ? broken : good;
        const std::size_t first = p.level3 + (std::size_t{2} << 20);  // level 2 lies beyond
        ASSERT_LT(first, p.level2);
        engine::platform::file f = engine::platform::file::createunique(dir.path().string(), "written");
        f.writeat(0, whole.data(), first);
        const engine::detail::dumpfile layout(f, whole.size());
        engine::detail::hashcheck check(layout, engine::detail::hashcheck::mode::output,
                                        engine::detail::hashcheck::feeding::while_written);
        ASSERT_TRUE(check.active());
        check.feed(0, whole.data(), first);
        f.writeat(first, whole.data() + first, whole.size() - first);
        check.feed(first, whole.data() + first, whole.size() - first);
        EXPECT_EQ(check.finish(), isbroken ? engine::hashfailures{"content 0: RomFS level 3, block 256: SHA-256 does "
                                                                  "not match level 2"}
                                           : engine::hashfailures{});
    }
}

// A long output is read back, and its hashes checked, while its RomFS is
// still being written; hashes that hold pass, a broken block fails.
TEST_F(hashcase, alongoutputischeckedwhileitiswritten) {
    const bytes level3 = testsupport::noise(std::size_t{12} << 20, 21);
    bytes newlevel3 = level3;
    for (std::size_t at : {std::size_t{5000}, std::size_t{6} << 20, (std::size_t{11} << 20) + 7})
        for (std::size_t i = 0; i < 3000; ++i) newlevel3[at + i] ^= 0x5A;
    auto build = [](const bytes& l3) {
        testsupport::cia c;
        c.withtmd = true;
        c.contents = {testsupport::gamecontent(l3)};
        return c.build();
    };
    const bytes oldcia = build(level3);
    const bytes newcia = build(newlevel3);
    const std::string dump = write(oldcia);
    auto romfsof = [](const bytes& cia) {
        const places p = placesof(cia, true);
        const std::size_t size = static_cast<std::size_t>(le(cia, p.ncch + 0x1B4, 4)) * 0x200;
        return std::pair{p.romfs, p.romfs + size};
    };
    const auto [oldfrom, oldto] = romfsof(oldcia);
    const bytes oldromfs(oldcia.begin() + static_cast<std::ptrdiff_t>(oldfrom),
                         oldcia.begin() + static_cast<std::ptrdiff_t>(oldto));
    testsupport::tempfolder out;
    const engine::name_lookup name = [] { return std::string("out.cia"); };

    auto pieces_of = [&](const bytes& cia) {
        const auto [from, to] = romfsof(cia);
        const auto at = [&](std::size_t i) { return cia.begin() + static_cast<std::ptrdiff_t>(i); };
        return memory_pieces(engine::makebsdiff(oldromfs, bytes(at(from), at(to))), bytes(cia.begin(), at(from)),
                             bytes(at(to), cia.end()));
    };
    {
        memory_pieces pieces = pieces_of(newcia);
        engine::produceoutput(target::game, dump, pieces, out.path().string(), name);
        EXPECT_EQ(testsupport::readfile(out.file("out.cia")), newcia);
    }
    bytes broken = newcia;
    const places p = placesof(broken, true);
    broken[p.level3 + (std::size_t{3} << 20) + 11] ^= 1;  // block 768
    testkit::sealcia(broken, false);
    memory_pieces pieces = pieces_of(broken);
    try {
        engine::produceoutput(target::game, dump, pieces, out.path().string(), name);
        ADD_FAILURE() << "applied";
    } catch (const engine::error& e) {
        EXPECT_EQ(e.fault(), engine::fault::brokenpatch);
        EXPECT_NE(std::string(e.what()).find("content 0: RomFS level 3, block 768: SHA-256 does not match level 2"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(testsupport::readfile(out.file("out.cia")), newcia);
    EXPECT_EQ(listfolder(out.path()), std::vector<std::string>{"out.cia"});
}
