// The dump's RomFS as the delta applier reads it: as the delta asks for it,
// mapped or read piece by piece, and failing once the file shrinks.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "dump/dump_romfs.hpp"
#include "engine/bspatch.hpp"
#include "engine/cia.hpp"
#include "engine/error.hpp"
#include "engine/output.hpp"
#include "tempfolder.hpp"
#include "testkit/ciafixture.hpp"
#include "tools.hpp"

namespace {

using engine::bytes;
using engine::target;
using test_support::cat;
using test_support::noise;

// Pieces read from the dump are the RomFS's bytes, wherever they lie:
// forwards, backwards, far apart, at the very end; mapped or read as asked.
TEST(dump_romfs, pieces_are_the_bytes_of_the_dumps_romfs) {
    test_support::temp_folder dir;
    const std::size_t piece = engine::old_data::piece_limit;
    const bytes romfs = test_support::padded(noise(5 * piece + 12345, 5));
    test_support::cia c;
    c.contents = {test_support::content(noise(1000, 6)), test_support::content(romfs)};
    const std::string path = dir.file("dlc.cia");
    test_support::write_file(path, c.build());

    std::mt19937_64 random(5);
    std::vector<std::pair<std::uint64_t, std::size_t>> reads = {
        {0, piece}, {romfs.size() - piece, piece}, {romfs.size() - 1, 1}, {piece - 10, 20}, {3, 0},
    };
    for (int i = 0; i < 300; ++i) {
        const std::size_t n = 1 + random() % piece;
        reads.emplace_back(random() % (romfs.size() - n + 1), n);
    }
    for (const auto access : {engine::detail::dump_access::automatic, engine::detail::dump_access::reads}) {
        engine::detail::dump_romfs old(path, target::dlc, access);
        EXPECT_EQ(old.mapped(), access == engine::detail::dump_access::automatic);
        ASSERT_EQ(old.size(), romfs.size());
        std::uint64_t asked = 0;
        for (const auto& [at, n] : reads) {
            const std::uint8_t* p = old.at(at, n);
            ASSERT_TRUE(std::equal(p, p + n, romfs.begin() + static_cast<std::ptrdiff_t>(at))) << at << " " << n;
            asked += n;
        }
        EXPECT_EQ(old.bytes_read(), asked);
    }
}

// The file ends inside the RomFS: the RomFS is what the file holds, as when
// it is extracted. A file cut shorter while it is read fails, mapped or not,
// whether the bytes asked for lie past the cut or before it.
TEST(dump_romfs, holds_what_the_file_holds_and_fails_when_it_shrinks) {
    test_support::temp_folder dir;
    const bytes romfs = test_support::padded(noise(3 << 20, 7));
    test_support::cia c;
    c.contents = {test_support::content(romfs)};
    c.meta.clear();
    bytes file = c.build();
    file.resize(file.size() - 1000);
    const std::string path = dir.file("cut.cia");

    for (const auto access : {engine::detail::dump_access::automatic, engine::detail::dump_access::reads}) {
        SCOPED_TRACE(access == engine::detail::dump_access::automatic ? "mapped" : "read");
        test_support::write_file(path, file);
        const bytes extracted = engine::getromfs(path);
        engine::detail::dump_romfs old(path, target::game, access);
        ASSERT_EQ(old.size(), extracted.size());
        const std::uint8_t* p = old.at(old.size() - 100, 100);
        EXPECT_TRUE(std::equal(p, p + 100, extracted.end() - 100));
        old.check_unchanged();

        std::error_code refused;
        std::filesystem::resize_file(path, 100000, refused);
        if (refused) {
            // Windows refuses to cut a file shorter while it is mapped: its
            // bytes stay readable then.
            EXPECT_EQ(access, engine::detail::dump_access::automatic) << refused.message();
            EXPECT_NO_THROW(old.at(old.size() - 5000, 5000));
            EXPECT_NO_THROW(old.check_unchanged());
            continue;
        }
        EXPECT_THROW(old.at(old.size() - 5000, 5000), engine::error);  // whole pages past the end
        EXPECT_THROW(old.at(200000, 1), engine::error);
        EXPECT_NO_THROW(old.at(0, 1000));
        EXPECT_THROW(old.check_unchanged(), engine::error);
    }
    EXPECT_THROW(engine::detail::dump_romfs(dir.file("missing.cia"), target::game), engine::error);
}

// A delta that takes short runs from all over a large RomFS (as a
// translation's texts do) reads about the bytes it uses from the dump, not
// a multiple of the RomFS, whichever way the dump is read.
TEST(dump_romfs, the_bytes_read_follow_the_bytes_a_scattered_delta_uses) {
    auto put64 = [](bytes& b, std::size_t at, std::int64_t v) {
        const std::uint64_t m =
            v < 0 ? (static_cast<std::uint64_t>(-v) | std::uint64_t{1} << 63) : static_cast<std::uint64_t>(v);
        for (int i = 0; i < 8; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(m >> (8 * i));
    };
    test_support::temp_folder dir;
    const bytes romfs = test_support::padded(noise(16 << 20, 8));
    test_support::cia c;
    c.contents = {test_support::content(romfs)};
    const std::string path = dir.file("game.cia");
    test_support::write_file(path, c.build());

    // 4000 runs of 16 to 47 bytes, each from a random place, with a byte changed
    std::mt19937_64 random(8);
    bytes ctrl, diff, extra, updated;
    std::int64_t old_pos = 0;
    std::uint64_t used = 0;
    for (int i = 0; i < 4000; ++i) {
        const std::size_t x = 16 + random() % 32;
        const auto from = static_cast<std::int64_t>(random() % (romfs.size() - x));
        bytes t(24, 0);
        if (i == 0) {  // to the first run's place
            put64(t, 16, from);
            ctrl.insert(ctrl.end(), t.begin(), t.end());
            std::fill(t.begin(), t.end(), 0);
            old_pos = from;
        }
        bytes d(x, 0);
        d[random() % x] = 1;
        const auto next = static_cast<std::int64_t>(random() % (romfs.size() - 64));
        put64(t, 0, static_cast<std::int64_t>(x));
        put64(t, 16, next - (old_pos + static_cast<std::int64_t>(x)));
        ctrl.insert(ctrl.end(), t.begin(), t.end());
        diff.insert(diff.end(), d.begin(), d.end());
        for (std::size_t k = 0; k < x; ++k)
            updated.push_back(static_cast<std::uint8_t>(romfs[static_cast<std::size_t>(old_pos) + k] + d[k]));
        used += x;
        old_pos = next;
    }
    bytes delta(32, 0);
    std::copy_n("BSDIFF40", 8, delta.begin());
    const bytes zc = test_support::bzip2(ctrl), zd = test_support::bzip2(diff), ze = test_support::bzip2(extra);
    put64(delta, 8, static_cast<std::int64_t>(zc.size()));
    put64(delta, 16, static_cast<std::int64_t>(zd.size()));
    put64(delta, 24, static_cast<std::int64_t>(updated.size()));
    delta = cat({delta, zc, zd, ze});

    for (const auto access : {engine::detail::dump_access::automatic, engine::detail::dump_access::reads}) {
        engine::detail::dump_romfs old(path, target::game, access);
        bytes made;
        engine::apply_bsdiff(old, delta,
                             [&made](const std::uint8_t* p, std::size_t n) { made.insert(made.end(), p, p + n); });
        EXPECT_EQ(made, updated);
        EXPECT_GE(old.bytes_read(), used);
        EXPECT_LE(old.bytes_read(), 2 * used);
    }

    // the same through the whole output path
    test_support::temp_folder in, out;
    test_support::write_file(in.file("gameromfs.bsdiff"), delta);
    test_support::write_file(in.file("head.bin"), noise(700, 9));
    test_support::write_file(in.file("foot.bin"), noise(300, 10));
    engine::folder_pieces source(in.path().string(), target::game);
    const engine::output_report report =
        engine::produce_output(target::game, path, source, out.path().string(), [] { return std::string("out.cia"); });
    EXPECT_EQ(test_support::read_file(out.file("out.cia")), cat({noise(700, 9), updated, noise(300, 10)}));
    EXPECT_LE(report.dump_bytes_read, 2 * used);
}

}  // namespace
