// No header field may make the engine allocate more than the file it
// describes can fill, and a compressed block is decoded only as far as the
// new size needs. Each case runs in a child whose address space is limited,
// so a regression fails the test instead of exhausting the machine. (Under
// AddressSanitizer the limit is left out: its shadow memory needs more; the
// sanitizer's own allocation checks stand in.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "childprocess.hpp"
#include "engine/bspatch.hpp"
#include "engine/cia.hpp"
#include "engine/error.hpp"
#include "engine/output.hpp"
#include "engine/qmpatch.hpp"
#include "qmpatch_fixture.hpp"
#include "tempfolder.hpp"
#include "testkit/ciafixture.hpp"
#include "tools.hpp"

namespace {

using engine::bytes;
using test_support::in_child;
using test_support::temp_folder;

constexpr rlim_t address_space = rlim_t{384} << 20;

std::vector<test_support::rlimit_setting> memory_limit() {
    if (test_support::addresssanitizer) return {};
    return {{RLIMIT_AS, address_space}};
}

void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("check failed: " + what);
}

// Runs body under the memory limit; "" when it returned.
std::string limited(const std::function<void()>& body) { return in_child(memory_limit(), body); }

// The message of the engine::error body raises, "" if it raises none.
template <typename Body>
std::string engine_failure(Body body) {
    try {
        body();
    } catch (const engine::error& e) {
        return e.what();
    }
    return "";
}

void put32(bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put64(bytes& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(limits, child_reports_what_went_wrong) {
    EXPECT_EQ(in_child({}, [] {}), "");
    EXPECT_NE(in_child({}, [] { throw std::runtime_error("boom"); }).find("boom"), std::string::npos);
    if (test_support::addresssanitizer) GTEST_SKIP() << "no address-space limit under AddressSanitizer";
    // the limit is in force: an allocation beyond it fails in the child
    EXPECT_NE(limited([] {
                  bytes big(std::size_t{1} << 30, 1);
                  check(big[12345] == 1, "touched");
              }).find("bad_alloc"),
              std::string::npos);
}

TEST(limits, delta_new_size_far_beyond_its_data) {
    // a real delta of 4 KiB whose header claims 2^62 new bytes
    const bytes old = test_support::noise(4096, 1);
    bytes patch = test_support::bsdiff(old, test_support::noise(4096, 2));
    for (const std::uint64_t new_size :
         {std::uint64_t{1} << 62, (std::uint64_t{1} << 63) - 1, std::uint64_t{1} << 40}) {
        SCOPED_TRACE(new_size);
        put64(patch, 24, new_size);
        EXPECT_EQ(limited([&] {
                      std::uint64_t produced = 0;
                      const std::string failed = engine_failure([&] {
                          engine::apply_bsdiff(old, patch, [&](const std::uint8_t*, std::size_t n) { produced += n; });
                      });
                      check(failed.find("control block ends early") != std::string::npos, "fails: " + failed);
                      check(produced <= 4096, "nothing beyond what the delta holds, got " + std::to_string(produced));
                  }),
                  "");
    }
}

TEST(limits, decompression_bomb_decoded_only_as_far_as_the_new_size) {
    // 1 GiB of zeros in the diff block (940 bytes of bzip2), 100 new bytes
    // fixed; the damaged copy fails if anything past those 100 is decoded
    for (const char* name : {"diff-bomb-1gib.bin", "diff-bomb-1gib-damaged.bin"}) {
        SCOPED_TRACE(name);
        const bytes input = test_support::read_file(std::string(TEST_SOURCE_DIR) + "/corpus/bspatch/" + name);
        const std::span<const std::uint8_t> all(input);
        const auto old = all.subspan(2, 64), patch = all.subspan(66);
        EXPECT_EQ(limited([&] {
                      bytes out;
                      engine::apply_bsdiff(
                          old, patch, [&](const std::uint8_t* d, std::size_t n) { out.insert(out.end(), d, d + n); });
                      check(out.size() == 100, "100 bytes");
                      check(std::equal(old.begin(), old.end(), out.begin()), "old bytes plus zeros");
                  }),
                  "");
    }
}

TEST(limits, cia_sizes_far_beyond_the_file) {
    // one content whose RomFS and content size claim 2 TiB; the file holds 3 KiB of it
    test_support::cia c;
    c.contents = {test_support::content(test_support::noise(3000, 3))};
    c.meta.clear();
    bytes file = c.build();
    const auto at = static_cast<std::size_t>(c.first_content());
    put32(file, at + 0x104, 0xFFFFFFFF);
    put32(file, at + 0x1B4, 0xFFFFFFFF);
    const bytes expected(file.begin() + static_cast<std::ptrdiff_t>(at + 512), file.end());
    temp_folder dir;
    const std::string path = dir.file("huge.cia");
    test_support::write_file(path, file);
    for (const engine::target t : {engine::target::game, engine::target::dlc}) {
        SCOPED_TRACE(t == engine::target::game ? "game" : "dlc");
        EXPECT_EQ(limited([&] {
                      const bytes romfs = engine::extract_romfs(path, t);
                      check(romfs == expected, "the RomFS bytes the file holds");
                      check(engine::romfs_digest(path, t) == engine::md5_hex(expected.data(), expected.size()),
                            "digest");
                  }),
                  "");
    }
}

TEST(limits, patch_sections_far_beyond_the_payload) {
    const engine::aes_key& k = engine::build_key();
    const bytes plain = test_support::noise(1000, 4);
    const bytes file = test_support::patch_file({0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 10, 0xFFFFFFF0},
                                                {0xFFFFFFFF, 0xFFFFFFFF, 999, 0xFFFFFFFF, 0, 0},
                                                test_support::openssl_encrypt(plain, k));
    temp_folder dir;
    const std::string path = dir.file("huge.qmpatch");
    test_support::write_file(path, file);
    EXPECT_EQ(limited([&] {
                  const engine::patch_pieces g = engine::pieces(path, engine::target::game, k);
                  check(g.head == plain && g.romfs_patch.empty() && g.foot.size() == 990, "game pieces clamped");
                  const engine::patch_pieces d = engine::pieces(path, engine::target::dlc, k);
                  check(d.head.empty() && d.romfs_patch.size() == 1 && d.foot.empty(), "dlc pieces clamped");
              }),
              "");
}

// Sparse files: the file really is that large, but memory is not. Reading it
// whole fails as an engine error, without taking the machine down.
TEST(limits, inputs_larger_than_memory_fail_as_engine_errors) {
    if (test_support::addresssanitizer) GTEST_SKIP() << "needs an address-space limit";
    temp_folder dir;
    constexpr off_t large = off_t{1} << 31;

    // a patch file of 2 GiB: the payload cannot be held
    const std::string patch = dir.file("large.qmpatch");
    test_support::write_file(patch, test_support::patch_file({}, {}, bytes(16, 0)));
    std::filesystem::resize_file(patch, large);
    // a CIA whose RomFS of 2 GiB is really in the file
    test_support::cia c;
    c.contents = {test_support::content(bytes(512, 7))};
    c.meta.clear();
    bytes cia = c.build();
    const auto at = static_cast<std::size_t>(c.first_content());
    put32(cia, at + 0x104, 0x400001);
    put32(cia, at + 0x1B4, 0x400000);
    const std::string cia_path = dir.file("large.cia");
    test_support::write_file(cia_path, cia);
    std::filesystem::resize_file(cia_path, static_cast<std::uintmax_t>(at) + 512 + large);
    // built-in pieces: a RomFS patch file of 2 GiB
    const std::string pieces = dir.file("patches");
    std::filesystem::create_directory(pieces);
    test_support::write_file(pieces + "/gameromfs.bsdiff", bytes{});
    std::filesystem::resize_file(pieces + "/gameromfs.bsdiff", large);

    EXPECT_EQ(
        limited([&] {
            check(!engine_failure([&] { engine::pieces(patch, engine::target::game); }).empty(), "patch file");
            check(!engine_failure([&] { engine::getromfs(cia_path); }).empty(), "CIA");
            check(!engine_failure([&] { engine::folder_pieces(pieces, engine::target::game).romfs_patch(); }).empty(),
                  "built-in piece");
        }),
        "");
}

// A dump whose RomFS is over 4 GiB (a sparse file), patched with a small
// delta that takes old bytes at its start, across the 4 GiB mark and at its
// very end: the RomFS is read as the delta needs it, never held, so the apply
// fits a memory limit far below the RomFS's size.
TEST(limits, romfs_over_4_gib_applied_without_holding_it) {
    temp_folder dir;
    constexpr std::uint64_t size = (std::uint64_t{4} << 30) + (std::uint64_t{1} << 20);
    constexpr std::uint64_t units = size / 512;
    test_support::cia c;
    c.contents = {test_support::content(bytes(512, 0))};
    c.meta.clear();
    bytes cia = c.build();
    const auto at = static_cast<std::size_t>(c.first_content());
    put32(cia, at + 0x104, static_cast<std::uint32_t>(units + 1));
    put32(cia, at + 0x1B4, static_cast<std::uint32_t>(units));
    const std::string cia_path = dir.file("huge.cia");
    test_support::write_file(cia_path, cia);
    const std::uint64_t romfs = at + 512;  // where the RomFS starts in the file
    std::filesystem::resize_file(cia_path, romfs + size);

    // what the delta takes: (RomFS offset, bytes), each marked in the file
    struct part {
        std::uint64_t offset;
        bytes data;
    };
    const std::vector<part> parts = {
        {0, test_support::noise(4096, 1)},
        {(std::uint64_t{1} << 32) - 10, test_support::noise(20, 2)},
        {size - 100, test_support::noise(100, 3)},
    };
    {
        const int fd = ::open(cia_path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        for (const part& p : parts)
            ASSERT_EQ(::pwrite(fd, p.data.data(), p.data.size(), static_cast<off_t>(romfs + p.offset)),
                      static_cast<ssize_t>(p.data.size()));
        ::close(fd);
    }

    // one control triple per part: copy it (diff bytes 0), then seek to the next
    bytes ctrl;
    bytes expected;
    std::uint64_t old_pos = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::uint64_t next = i + 1 < parts.size() ? parts[i + 1].offset : 0;
        bytes triple(24, 0);
        put64(triple, 0, parts[i].data.size());
        const std::uint64_t after = old_pos + parts[i].data.size();
        put64(triple, 16, i + 1 < parts.size() ? next - after : 0);
        ctrl.insert(ctrl.end(), triple.begin(), triple.end());
        expected.insert(expected.end(), parts[i].data.begin(), parts[i].data.end());
        old_pos = next;
    }
    const bytes cblock = test_support::bzip2(ctrl);
    const bytes dblock = test_support::bzip2(bytes(expected.size(), 0));
    const bytes eblock = test_support::bzip2({});
    bytes delta(32, 0);
    std::copy_n("BSDIFF40", 8, delta.begin());
    put64(delta, 8, cblock.size());
    put64(delta, 16, dblock.size());
    put64(delta, 24, expected.size());
    delta = test_support::cat({delta, cblock, dblock, eblock});

    const std::string pieces = dir.file("patches");
    std::filesystem::create_directory(pieces);
    test_support::write_file(pieces + "/gameromfs.bsdiff", delta);
    test_support::write_file(pieces + "/head.bin", test_support::noise(300, 4));
    test_support::write_file(pieces + "/foot.bin", test_support::noise(200, 5));
    const std::string out = dir.file("out");
    std::filesystem::create_directory(out);

    EXPECT_EQ(limited([&] {
                  engine::folder_pieces source(pieces, engine::target::game);
                  engine::produce_output(engine::target::game, cia_path, source, out,
                                         [] { return std::string("out.cia"); });
              }),
              "");
    EXPECT_EQ(test_support::read_file(out + "/out.cia"),
              test_support::cat({test_support::noise(300, 4), expected, test_support::noise(200, 5)}));
}

}  // namespace
