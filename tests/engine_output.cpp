#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/bspatch.hpp"
#include "engine/cia.hpp"
#include "engine/error.hpp"
#include "engine/output.hpp"
#include "systemfeatures.hpp"
#include "tempfolder.hpp"
#include "testkit/ciafixture.hpp"
#include "tools.hpp"

using engine::bytes;
using engine::target;
using test_support::cat;
using test_support::noise;

namespace {

// Pieces from memory that note the order in which they are asked for.
class recording_pieces : public engine::piece_source {
public:
    recording_pieces(bytes patch, bytes head, bytes foot, std::vector<std::string>& log)
        : patch_(std::move(patch)), head_(std::move(head)), foot_(std::move(foot)), log_(log) {}
    bytes romfs_patch() override { return note("romfspatch", patch_); }
    bytes head() override { return note("head", head_); }
    bytes foot() override { return note("foot", foot_); }

private:
    bytes note(const char* what, const bytes& b) {
        log_.push_back(what);
        return b;
    }
    bytes patch_, head_, foot_;
    std::vector<std::string>& log_;
};

struct output_case : ::testing::Test {
    test_support::temp_folder in, out;
    bytes old_romfs = test_support::padded(noise(6000, 1));
    bytes new_romfs = cat({bytes(old_romfs.begin(), old_romfs.begin() + 4000), noise(700, 2),
                           bytes(old_romfs.begin() + 3000, old_romfs.end())});
    bytes head = noise(1500, 3);
    bytes foot = noise(900, 4);
    bytes delta = test_support::bsdiff(old_romfs, new_romfs);
    std::string game, dlc;  // CIA paths

    void SetUp() override {
        test_support::cia g;
        g.contents = {test_support::content(old_romfs), test_support::content(noise(9000, 5))};
        game = in.file("game.cia");
        test_support::write_file(game, g.build());
        test_support::cia d;
        d.contents = {test_support::content(noise(2000, 6)), test_support::content(old_romfs)};
        dlc = in.file("dlc.cia");
        test_support::write_file(dlc, d.build());
    }

    void pieces(target t) {
        const bool g = t == target::game;
        test_support::write_file(in.file(g ? "gameromfs.bsdiff" : "dlcromfs.bsdiff"), delta);
        test_support::write_file(in.file(g ? "head.bin" : "dlchead.bin"), head);
        test_support::write_file(in.file(g ? "foot.bin" : "dlcfoot.bin"), foot);
    }

    bytes expected() const { return cat({head, new_romfs, foot}); }
};

engine::name_lookup named(const std::string& name) {
    return [name] { return name; };
}

}  // namespace

TEST_F(output_case, writes_head_new_romfs_foot_for_both_targets) {
    for (const target t : {target::game, target::dlc}) {
        pieces(t);
        engine::folder_pieces source(in.path().string(), t);
        const std::string name = t == target::game ? "Jeu patché.cia" : "DLC patché.cia";
        engine::produce_output(t, t == target::game ? game : dlc, source, out.path().string(), named(name));
        EXPECT_EQ(test_support::read_file(out.file(name)), expected());
    }
    EXPECT_EQ(out.entries(), (std::vector<std::string>{"DLC patché.cia", "Jeu patché.cia"}));

    // the permissions of any new file, where files have them
    EXPECT_EQ(test_support::permission_bits(out.file("Jeu patché.cia")), test_support::new_file_bits());
}

// The RomFS length comes from the delta, whatever dump it is applied to; the
// bytes are what bspatch makes of it.
TEST_F(output_case, another_dump_gives_the_deltas_length) {
    test_support::cia other;
    const bytes other_romfs = test_support::padded(noise(20000, 9));
    other.contents = {test_support::content(other_romfs)};
    test_support::write_file(game, other.build());
    std::vector<std::string> log;
    recording_pieces source(delta, head, foot, log);
    engine::produce_output(target::game, game, source, out.path().string(), named("out.cia"));
    const bytes written = test_support::read_file(out.file("out.cia"));
    EXPECT_EQ(written.size(), head.size() + new_romfs.size() + foot.size());
    EXPECT_EQ(written, cat({head, test_support::bspatch(other_romfs, delta).value(), foot}));
}

TEST_F(output_case, replaces_an_existing_output) {
    test_support::write_file(out.file("out.cia"), noise(50000, 7));
    std::vector<std::string> log;
    recording_pieces source(delta, head, foot, log);
    engine::produce_output(target::game, game, source, out.path().string(), named("out.cia"));
    EXPECT_EQ(test_support::read_file(out.file("out.cia")), expected());
    EXPECT_EQ(out.entries(), std::vector<std::string>{"out.cia"});
}

// The delta is read before the dump, head and foot once the dump is open,
// the delta's header is sound and the folder has room, and the name is asked
// for last.
TEST_F(output_case, reads_the_pieces_in_order) {
    std::vector<std::string> log;
    recording_pieces source(delta, head, foot, log);
    engine::produce_output(target::game, game, source, out.path().string(), [&log] {
        log.push_back("name");
        return std::string("out.cia");
    });
    EXPECT_EQ(log, (std::vector<std::string>{"romfspatch", "head", "foot", "name"}));

    log.clear();
    EXPECT_THROW(engine::produce_output(target::game, in.file("missing.cia"), source, out.path().string(), named("x")),
                 engine::error);
    EXPECT_EQ(log, std::vector<std::string>{"romfspatch"});

    // a delta whose header is not BSDIFF40's, or whose blocks run past its end
    bytes lengths = delta;
    lengths[14] = 0x7f;  // a control block of petabytes
    for (const bytes& bad : {bytes(delta.begin(), delta.begin() + 20), lengths}) {
        log.clear();
        recording_pieces broken(bad, head, foot, log);
        EXPECT_THROW(engine::produce_output(target::game, game, broken, out.path().string(), named("x")),
                     engine::error);
        EXPECT_EQ(log, std::vector<std::string>{"romfspatch"});
        EXPECT_EQ(out.entries(), std::vector<std::string>{"out.cia"});
    }
}

// Any failing step leaves the output folder as it was: an existing output
// untouched, no new file, no temporary file.
TEST_F(output_case, failures_leave_the_output_folder_as_it_was) {
    const bytes previous = noise(3000, 8);
    test_support::write_file(out.file("out.cia"), previous);
    bytes corrupt = delta;
    corrupt[40] ^= 0xFF;
    pieces(target::game);

    const struct {
        const char* name;
        std::string cia;
        bytes patch;
        engine::name_lookup out_name;
    } cases[] = {
        {"missing dump", in.file("missing.cia"), delta, named("out.cia")},
        {"corrupt delta", game, corrupt, named("out.cia")},
        {"delta cut short", game, bytes(delta.begin(), delta.begin() + 60), named("out.cia")},
        {"name lookup fails", game, delta, []() -> std::string { engine::fail("no such key"); }},
        {"empty name", game, delta, named("")},
        {"name is a folder", game, delta, named("sub")},
        {"name in a missing folder", game, delta, named("missing/out.cia")},
    };
    std::filesystem::create_directory(out.path() / "sub");
    for (const auto& c : cases) {
        std::vector<std::string> log;
        recording_pieces source(c.patch, head, foot, log);
        EXPECT_THROW(engine::produce_output(target::game, c.cia, source, out.path().string(), c.out_name),
                     engine::error)
            << c.name;
        EXPECT_EQ(out.entries(), (std::vector<std::string>{"out.cia", "sub"})) << c.name;
        EXPECT_EQ(test_support::read_file(out.file("out.cia")), previous) << c.name;
    }

    // pieces missing from the folder
    for (const char* missing : {"gameromfs.bsdiff", "head.bin", "foot.bin"}) {
        pieces(target::game);
        std::filesystem::remove(in.path() / missing);
        engine::folder_pieces source(in.path().string(), target::game);
        EXPECT_THROW(engine::produce_output(target::game, game, source, out.path().string(), named("out.cia")),
                     engine::error)
            << missing;
        EXPECT_EQ(out.entries(), (std::vector<std::string>{"out.cia", "sub"})) << missing;
        EXPECT_EQ(test_support::read_file(out.file("out.cia")), previous) << missing;
    }

    std::vector<std::string> log;
    recording_pieces source(delta, head, foot, log);
    EXPECT_THROW(engine::produce_output(target::game, game, source, out.file("missing"), named("out.cia")),
                 engine::error);
}

// A write that fails part way (here: the file size limit) removes what was
// written.
TEST_F(output_case, failed_write_leaves_nothing) {
    if (!test_support::file_size_limit::available())
        GTEST_SKIP() << "no per-process file size limit here to make a write fail part way";
    test_support::write_file(out.file("out.cia"), noise(100, 1));
    // the new RomFS fits, head + new RomFS + foot does not
    for (const std::uint64_t limit : {std::uint64_t{1000}, std::uint64_t{new_romfs.size() + 10}}) {
        {
            const test_support::file_size_limit cap(limit);
            std::vector<std::string> log;
            recording_pieces source(delta, head, foot, log);
            try {
                engine::produce_output(target::game, game, source, out.path().string(), named("out.cia"));
                ADD_FAILURE() << "written past the limit " << limit;
            } catch (const engine::error& e) {
                // the system's answer (EFBIG): larger than this file system allows
                EXPECT_EQ(e.fault(), engine::fault::too_large) << limit << ": " << e.what();
            }
        }
        EXPECT_EQ(out.entries(), std::vector<std::string>{"out.cia"}) << limit;
        EXPECT_EQ(test_support::read_file(out.file("out.cia")), noise(100, 1)) << limit;
    }
}

// The new RomFS is written behind room for a head of the length the source
// expects; a head of any other length is still put in front of it exactly.
TEST_F(output_case, head_of_another_length_than_expected) {
    class hinted_pieces : public recording_pieces {
    public:
        hinted_pieces(bytes patch, bytes head, bytes foot, std::vector<std::string>& log,
                      std::optional<std::uint64_t> hint)
            : recording_pieces(std::move(patch), std::move(head), std::move(foot), log), hint_(hint) {}
        std::optional<std::uint64_t> head_size_hint() override { return hint_; }

    private:
        std::optional<std::uint64_t> hint_;
    };
    const struct {
        const char* name;
        bytes head;
        std::optional<std::uint64_t> hint;
    } cases[] = {
        {"exact", head, head.size()},
        {"none", head, std::nullopt},
        {"shorter", head, head.size() - 1},
        {"longer", head, head.size() + 4096},
        {"far too long", head, std::uint64_t{1} << 32},
        {"empty head, none", {}, std::nullopt},
        {"empty head, expected longer", {}, 100},
    };
    for (const auto& c : cases) {
        // The expected head counts in the room the output needs: a hint
        // larger than the free space is refused before writing.
        if (c.hint && *c.hint > std::filesystem::space(out.path()).available) continue;
        std::vector<std::string> log;
        hinted_pieces source(delta, c.head, foot, log, c.hint);
        engine::produce_output(target::game, game, source, out.path().string(), named("out.cia"));
        EXPECT_EQ(test_support::read_file(out.file("out.cia")), cat({c.head, new_romfs, foot})) << c.name;
        EXPECT_EQ(out.entries(), std::vector<std::string>{"out.cia"}) << c.name;
    }

    // the head file grows or shrinks between the look at its size and its reading
    class changing_head : public engine::folder_pieces {
    public:
        changing_head(const std::string& folder, std::string head_path, bytes replacement)
            : folder_pieces(folder, target::game), path_(std::move(head_path)), replacement_(std::move(replacement)) {}
        bytes head() override {
            test_support::write_file(path_, replacement_);
            return folder_pieces::head();
        }

    private:
        std::string path_;
        bytes replacement_;
    };
    pieces(target::game);
    for (const bytes& replacement : {noise(2000, 10), noise(10, 11), bytes{}}) {
        changing_head source(in.path().string(), in.file("head.bin"), replacement);
        engine::produce_output(target::game, game, source, out.path().string(), named("out.cia"));
        EXPECT_EQ(test_support::read_file(out.file("out.cia")), cat({replacement, new_romfs, foot}))
            << replacement.size();
        EXPECT_EQ(out.entries(), std::vector<std::string>{"out.cia"});
    }
}

// A decrypted cartridge image (NCSD) of the base game holding the same RomFS
// as a CIA: the same digest and the same patched CIA, head and foot from the
// patch.
TEST_F(output_case, cartridge_image_gives_the_same_output_as_the_cia) {
    test_support::ncsd image;
    image.partitions = {test_support::content(old_romfs), test_support::content(noise(4000, 12))};
    image.partitions[0].title_id = 0x00040000000F7C40ull;
    const std::string cci = in.file("game.3ds");
    test_support::write_file(cci, image.build());
    EXPECT_EQ(engine::romfs_digest(cci, target::game), engine::romfs_digest(game, target::game));

    pieces(target::game);
    engine::folder_pieces source(in.path().string(), target::game);
    engine::produce_output(target::game, game, source, out.path().string(), named("from-cia.cia"));
    engine::produce_output(target::game, cci, source, out.path().string(), named("from-3ds.cia"));
    EXPECT_EQ(test_support::read_file(out.file("from-3ds.cia")), expected());
    EXPECT_EQ(test_support::read_file(out.file("from-3ds.cia")), test_support::read_file(out.file("from-cia.cia")));

    // and not for the DLC: that row takes a CIA only
    pieces(target::dlc);
    engine::folder_pieces dlc_source(in.path().string(), target::dlc);
    EXPECT_THROW(engine::produce_output(target::dlc, cci, dlc_source, out.path().string(), named("dlc.cia")),
                 engine::error);
    EXPECT_EQ(out.entries(), (std::vector<std::string>{"from-3ds.cia", "from-cia.cia"}));
}

// An output larger than the free space of its folder fails before a byte of
// it is written, as a full disk.
TEST_F(output_case, no_output_larger_than_the_free_space) {
    const auto room = std::filesystem::space(out.path()).available;
    if (room == static_cast<std::uintmax_t>(-1) || room > (std::uintmax_t{1} << 60))
        GTEST_SKIP() << "the free space here is not known";
    test_support::write_file(out.file("out.cia"), noise(100, 1));
    // a delta whose header promises more than the folder holds (by a margin:
    // others may free space meanwhile)
    bytes huge = delta;
    const std::uint64_t new_size = static_cast<std::uint64_t>(room) + room / 2 + (std::uint64_t{1} << 30);
    for (int i = 0; i < 8; ++i) huge[24 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(new_size >> (8 * i));
    std::vector<std::string> log;
    recording_pieces source(huge, head, foot, log);
    struct watched : engine::progress {
        std::uint64_t applied = 0;
        void reported() override {
            if (stage() == engine::stage::apply) applied = std::max(applied, done());
        }
    } p;
    try {
        engine::produce_output(target::game, game, source, out.path().string(), named("out.cia"), p);
        ADD_FAILURE() << "an output of " << new_size << " bytes was written";
    } catch (const engine::error& e) {
        EXPECT_EQ(e.fault(), engine::fault::disk_full) << e.what();
    }
    EXPECT_EQ(p.applied, 0u);
    EXPECT_EQ(log, std::vector<std::string>{"romfspatch"});
    EXPECT_EQ(out.entries(), std::vector<std::string>{"out.cia"});
    EXPECT_EQ(test_support::read_file(out.file("out.cia")), noise(100, 1));
}
