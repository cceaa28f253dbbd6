// Replays the regression corpus (tests/corpus/<entry point>/) through the same
// engine calls as the fuzz targets. Each folder's expected.txt gives, per
// file, the one outcome it must have; a file without a line there, or a line
// without a file, fails the test.
//
//   cia_game, cia_dlc   "fail" | "romfs <size> <md5>"
//   bspatch             the input is a u16 little-endian old length, the old
//                       bytes, then the delta: "fail" | "new <size> <md5>"
//                       (every delta is applied twice, its streams decoded in
//                       parallel and one block after another, with one outcome)
//   qmpatch             "header yes|no game <pieces> dlc <pieces>", where
//                       <pieces> is "fail" or "<head>/<patch>/<foot>:<apply>"
//                       (piece sizes; <apply> is the RomFS patch applied to
//                       the head as old data: "fail" | "new <size> <md5>")
//   bz2par              reader settings and a bzip2 stream (testkit/bz2parcase.hpp),
//                       read by the plain and the parallel reader, which must
//                       agree call for call: "fail|read <bytes handed out> <md5>"
//   romfs               a RomFS image: "fail" | "files <count>"
//   exefs               taken as a head and as a stored .code:
//                       "head fail|<files>" then "code fail|<size> <md5>"
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "delta/bspatchstreams.hpp"
#include "dump/romfstree.hpp"
#include "testkit/bz2parcase.hpp"
#include "engine/bspatch.hpp"
#include "engine/cia.hpp"
#include "engine/error.hpp"
#include "engine/exefs.hpp"
#include "engine/qmpatch.hpp"
#include "tempfolder.hpp"
#include "corpus.hpp"

namespace {

using engine::bytes;

using test_support::replay;

std::string md5(const bytes& b) { return engine::md5_hex(b.data(), b.size()); }

std::string applied(std::span<const std::uint8_t> old, std::span<const std::uint8_t> patch,
                    engine::detail::stream_decoding decoding) {
    bytes out;
    try {
        engine::detail::apply_bsdiff(
            old, patch, [&out](const std::uint8_t* d, std::size_t n) { out.insert(out.end(), d, d + n); }, decoding);
    } catch (const engine::error&) {
        return "fail";
    }
    return "new " + std::to_string(out.size()) + " " + md5(out);
}

// The programs decode the delta's streams in parallel, the fuzz targets one
// block after the other: both must give the same outcome.
std::string applied(std::span<const std::uint8_t> old, std::span<const std::uint8_t> patch) {
    const std::string parallel = applied(old, patch, engine::detail::stream_decoding::parallel);
    if (applied(old, patch, engine::detail::stream_decoding::sequential) != parallel)
        return "sequential and parallel decoding differ";
    return parallel;
}

std::string cia_outcome(const std::string& path, engine::target t) {
    try {
        const bytes romfs = engine::extract_romfs(path, t);
        return "romfs " + std::to_string(romfs.size()) + " " + md5(romfs);
    } catch (const engine::error&) {
        return "fail";
    }
}

std::string bspatch_outcome(const std::string& path) {
    const bytes in = test_support::read_file(path);
    if (in.size() < 2) return "fail";
    const std::size_t old_len = std::min<std::size_t>(in[0] | in[1] << 8, in.size() - 2);
    const std::span<const std::uint8_t> all(in);
    return applied(all.subspan(2, old_len), all.subspan(2 + old_len));
}

std::string qmpatch_outcome(const std::string& path) {
    std::string out = std::string("header ") + (engine::header_test(path) ? "yes" : "no");
    for (const engine::target t : {engine::target::game, engine::target::dlc}) {
        out += t == engine::target::game ? " game " : " dlc ";
        try {
            const engine::patch_pieces p = engine::pieces(path, t);
            out += std::to_string(p.head.size()) + "/" + std::to_string(p.romfs_patch.size()) + "/" +
                   std::to_string(p.foot.size()) + ":" + applied(p.head, p.romfs_patch);
        } catch (const engine::error&) {
            out += "fail";
        }
    }
    return out;
}

std::string bz2par_outcome(const std::string& path) {
    const bytes in = test_support::read_file(path);
    fuzz::bz2par_case c;
    if (!fuzz::bz2par_input(in.data(), in.size(), c)) return "no input";
    const fuzz::bz2par_outcome plain = fuzz::read_plain(c);
    if (fuzz::read_parallel(c) != plain) return "the parallel reader differs";
    return (plain.failed ? "fail " : "read ") + std::to_string(plain.data.size()) + " " + md5(plain.data);
}

std::string romfs_outcome(const std::string& path) {
    try {
        const engine::detail::dump_file f(path, "romfs");
        return "files " + std::to_string(engine::detail::romfs_tree(f, 0, f.size()).files().size());
    } catch (const engine::error&) {
        return "fail";
    }
}

std::string exefs_outcome(const std::string& path) {
    const bytes in = test_support::read_file(path);
    std::string out = "head ";
    try {
        out += std::to_string(engine::read_executable(in).files.size());
    } catch (const engine::error&) {
        out += "fail";
    }
    out += " code ";
    try {
        const bytes code = engine::decompress_code(in);
        out += std::to_string(code.size()) + " " + md5(code);
    } catch (const engine::error&) {
        out += "fail";
    }
    return out;
}

TEST(corpus, cia_game) {
    replay("cia_game", [](const std::string& p) { return cia_outcome(p, engine::target::game); });
}

TEST(corpus, cia_dlc) {
    replay("cia_dlc", [](const std::string& p) { return cia_outcome(p, engine::target::dlc); });
}

TEST(corpus, bspatch) { replay("bspatch", bspatch_outcome); }

TEST(corpus, qmpatch) { replay("qmpatch", qmpatch_outcome); }

TEST(corpus, bz2par) { replay("bz2par", bz2par_outcome); }

TEST(corpus, romfs) { replay("romfs", romfs_outcome); }

TEST(corpus, exefs) { replay("exefs", exefs_outcome); }

}  // namespace
