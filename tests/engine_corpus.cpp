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
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "delta/bspatchstreams.hpp"
#include "testkit/bz2parcase.hpp"
#include "engine/bspatch.hpp"
#include "engine/cia.hpp"
#include "engine/error.hpp"
#include "engine/qmpatch.hpp"
#include "tempfolder.hpp"
#include "corpus.hpp"

namespace {

using engine::bytes;

using testsupport::replay;

std::string md5(const bytes& b) { return engine::md5hex(b.data(), b.size()); }

std::string applied(std::span<const std::uint8_t> old, std::span<const std::uint8_t> patch,
                    engine::detail::streamdecoding decoding) {
    bytes out;
    try {
        engine::detail::applybsdiff(
            old, patch, [&out](const std::uint8_t* d, std::size_t n) { out.insert(out.end(), d, d + n); }, decoding);
    } catch (const engine::error&) {
        return "fail";
    }
    return "new " + std::to_string(out.size()) + " " + md5(out);
}

// The programs decode the delta's streams in parallel, the fuzz targets one
// block after the other: both must give the same outcome.
std::string applied(std::span<const std::uint8_t> old, std::span<const std::uint8_t> patch) {
    const std::string parallel = applied(old, patch, engine::detail::streamdecoding::parallel);
    if (applied(old, patch, engine::detail::streamdecoding::sequential) != parallel)
        return "sequential and parallel decoding differ";
    return parallel;
}

std::string ciaoutcome(const std::string& path, engine::target t) {
    try {
        const bytes romfs = engine::extractromfs(path, t);
        return "romfs " + std::to_string(romfs.size()) + " " + md5(romfs);
    } catch (const engine::error&) {
        return "fail";
    }
}

std::string bspatchoutcome(const std::string& path) {
    const bytes in = testsupport::readfile(path);
    if (in.size() < 2) return "fail";
    const std::size_t oldlen = std::min<std::size_t>(in[0] | in[1] << 8, in.size() - 2);
    const std::span<const std::uint8_t> all(in);
    return applied(all.subspan(2, oldlen), all.subspan(2 + oldlen));
}

std::string qmpatchoutcome(const std::string& path) {
    std::string out = std::string("header ") + (engine::headertest(path) ? "yes" : "no");
    for (const engine::target t : {engine::target::game, engine::target::dlc}) {
        out += t == engine::target::game ? " game " : " dlc ";
        try {
            const engine::patch_pieces p = engine::pieces(path, t);
            out += std::to_string(p.head.size()) + "/" + std::to_string(p.romfspatch.size()) + "/" +
                   std::to_string(p.foot.size()) + ":" + applied(p.head, p.romfspatch);
        } catch (const engine::error&) {
            out += "fail";
        }
    }
    return out;
}

std::string bz2paroutcome(const std::string& path) {
    const bytes in = testsupport::readfile(path);
    fuzz::bz2parcase c;
    if (!fuzz::bz2parinput(in.data(), in.size(), c)) return "no input";
    const fuzz::bz2paroutcome plain = fuzz::readplain(c);
    if (fuzz::readparallel(c) != plain) return "the parallel reader differs";
    return (plain.failed ? "fail " : "read ") + std::to_string(plain.data.size()) + " " + md5(plain.data);
}

TEST(corpus, cia_game) {
    replay("cia_game", [](const std::string& p) { return ciaoutcome(p, engine::target::game); });
}

TEST(corpus, cia_dlc) {
    replay("cia_dlc", [](const std::string& p) { return ciaoutcome(p, engine::target::dlc); });
}

TEST(corpus, bspatch) { replay("bspatch", bspatchoutcome); }

TEST(corpus, qmpatch) { replay("qmpatch", qmpatchoutcome); }

TEST(corpus, bz2par) { replay("bz2par", bz2paroutcome); }

}  // namespace
