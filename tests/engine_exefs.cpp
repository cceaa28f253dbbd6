// The executable part of a game's NCCH container: the extended header and
// ExeFS of test dumps (testkit::executable_content), read from a dump and from
// a head; and the console's backward LZ form of .code, on round trips through
// the test compressor (testkit::compress_code) and on hostile inputs.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "engine/error.hpp"
#include "engine/exefs.hpp"
#include "tempfolder.hpp"
#include "testkit/ciafixture.hpp"
#include "testkit/codelz.hpp"
#include "testkit/romfstree.hpp"

using engine::bytes;
using test_support::noise;

namespace {

// Code-like bytes: instruction words from a small set, a literal pool of
// noise, and runs of zeros, as a program's text, data and bss look.
bytes code_like(std::size_t words, std::uint32_t seed) {
    // The result is 4 * words bytes of instructions, words / 4 of noise and words / 2 of zeros:
    // 200 words give 800 + 50 + 100 = 950 bytes. The same seed gives the same bytes again.
    const bytes pool = noise(words, seed);
    bytes out;
    for (std::size_t i = 0; i < words; ++i) {
        // A noise byte below 96 becomes one fixed word; the others differ only in their low 16
        // bits, so at most 161 distinct words occur and the compressor finds repeats. Byte 0x60
        // gives 0x60 * 0x1013 = 0x60720, cut to 0x0720, hence 0xE5900720.
        const std::uint32_t w = pool[i] < 96 ? 0xE1A00000u : 0xE5900000u | (pool[i] * 0x1013u & 0xFFFFu);
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(w >> (8 * k)));
    }
    const bytes lits = noise(words / 4, seed + 1);
    out.insert(out.end(), lits.begin(), lits.end());
    out.insert(out.end(), words / 2, 0);
    return out;
}

// Only engine::error counts as a refusal; another exception escapes and fails the test. The text
// for no refusal contains none of the words the tests search for, so an accepted bad input fails
// as well.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const engine::error& e) {
        return e.what();
    }
    return "not refused";
}

// Little-endian, as the tests read these fields back. Nothing is appended: b must already hold at
// + 4 bytes.
void put32(bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct exefs_case : ::testing::Test {
    test_support::temp_folder dir;
    // Numbers the files, so that a test writing several dumps never overwrites one it wrote
    // before.
    int count = 0;

    std::string write(const bytes& data) {
        const std::string path = dir.file("dump" + std::to_string(count++) + ".cia");
        test_support::write_file(path, data);
        return path;
    }
    // The flag both picks the stored form of .code and is passed on to the content, so the two
    // agree. The order of the files matters: the tests below find .code in the first ExeFS entry
    // and the banner in the second.
    static bytes dump(const bytes& code, bool compressed) {
        test_support::cia c;
        c.with_tmd = true;
        c.contents = {test_support::executable_content(testkit::romfs_level3({{"a.bin", noise(100, 1)}}),
                                                       {{".code", compressed ? testkit::compress_code(code) : code},
                                                        {"banner", noise(700, 2)},
                                                        {"icon", noise(0x36C0, 3)}},
                                                       compressed)};
        return c.build();
    }
    // where dump()'s content starts
    static std::size_t ncch_at() {
        // Set up as in dump(), with a TMD and one content, so that the offset is the same; the
        // content itself can stay empty. Change both together.
        test_support::cia c;
        c.with_tmd = true;
        c.contents.resize(1);
        return static_cast<std::size_t>(c.first_content());
    }
};

}  // namespace

TEST(code, round_trips_through_the_backward_form) {
    const bytes inputs[] = {
        code_like(200, 1), code_like(30000, 2), bytes(5000, 0),  // one long run: copies of the longest length
        test_support::cat({noise(3000, 3), noise(3000, 3)}),     // copies from far above
    };
    for (const bytes& code : inputs) {
        const bytes stored = testkit::compress_code(code);
        // Each input has to be compressible for this to hold. Noise alone would not shrink, which
        // is why the last input holds the same 3000 bytes twice.
        EXPECT_LT(stored.size(), code.size());
        EXPECT_EQ(engine::decompress_code(stored), code) << code.size();
    }
}

TEST(code, hostile_forms_are_refused) {
    const bytes good = testkit::compress_code(code_like(2000, 7));
    // The form ends in an eight-byte footer. The low 24 bits of bounds are the distance from the
    // end of the data to the start of the compressed part, the high 8 bits the distance to where
    // its tokens end; extra is how much longer the output is than the stored bytes.
    auto footer = [&](std::uint32_t bounds, std::uint32_t extra) {
        bytes b = good;
        put32(b, b.size() - 8, bounds);
        put32(b, b.size() - 4, extra);
        return b;
    };
    const std::uint32_t bounds = good[good.size() - 8] | good[good.size() - 7] << 8 | good[good.size() - 6] << 16 |
                                 static_cast<std::uint32_t>(good[good.size() - 5]) << 24;
    const std::uint32_t extra = good[good.size() - 4] | good[good.size() - 3] << 8 | good[good.size() - 2] << 16 |
                                static_cast<std::uint32_t>(good[good.size() - 1]) << 24;
    // One copy token (flag 0x80, u16 0x0000: length 3, distance 3) with
    // nothing above it to copy from; a copy token cut to one byte.
    const bytes copy_from_nothing = {0x00, 0x00, 0x80, 0xFF, 0x0C, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00};
    const bytes copy_cut_short = {0x00, 0x80, 0xFF, 0xFF, 0x0C, 0x00, 0x00, 0x0A, 0x04, 0x00, 0x00, 0x00};
    const std::pair<bytes, const char*> cases[] = {
        {bytes(7, 0), "footer"},
        {footer((bounds & 0xFFFFFF) | 4u << 24, extra), "footer"},  // bottom below the footer
        {footer((bounds & 0xFF000000u) | 4u, extra), "footer"},     // top below bottom
        {footer((bounds & 0xFF000000u) | static_cast<std::uint32_t>(good.size() + 1), extra), "footer"},
        {footer(bounds, 0xFFFFFFF0u), "out of range"},
        {footer(bounds, 0), "overtake"},          // the output laid over the unread input
        {footer(bounds, extra + 64), "fill"},     // more output than the input gives
        {footer(bounds, extra - 4), "overtake"},  // less
        {copy_from_nothing, "past the end"},
        {copy_cut_short, "cut short"},
    };
    for (const auto& c : cases) {
        // Matching the reason, not just the failure, shows that each case gets as far as the check
        // it is meant for.
        const std::string m = message_of([&] { engine::decompress_code(c.first); });
        EXPECT_NE(m.find(c.second), std::string::npos) << m;
    }
}

TEST_F(exefs_case, reads_the_code_from_a_dump_and_from_a_head) {
    const bytes code = code_like(20000, 4);
    for (const bool compressed : {false, true}) {
        const bytes cia = dump(code, compressed);
        const engine::executable x = engine::read_executable(write(cia));
        EXPECT_EQ(x.title_id, 0x00040000000F7C40ull);
        EXPECT_EQ(x.code_compressed, compressed);
        EXPECT_EQ(x.extended_header.size(), 0x400u);
        ASSERT_EQ(x.files.size(), 3u);
        EXPECT_EQ(x.files[1].name, "banner");
        EXPECT_EQ(x.find("icon")->data, noise(0x36C0, 3));
        EXPECT_EQ(x.find("logo"), nullptr);
        EXPECT_EQ(engine::code_bin(x), code);
        if (compressed) {
            // The file is kept as stored; it is code_bin() that expands it.
            EXPECT_LT(x.find(".code")->data.size(), code.size());
        }

        // a head: the CIA up to the end of the ExeFS, and no further
        const std::size_t at = ncch_at();
        // Despite its name this holds the ExeFS's start, counted like its size in units of 0x200
        // bytes from the start of the NCCH. A start of 5 means at + 0xA00; only the sum with the
        // size below gives the end.
        std::uint32_t exefs_end = 0;
        for (int k = 0; k < 4; ++k) exefs_end |= std::uint32_t{cia[at + 0x1A0 + k]} << (8 * k);
        std::uint32_t exefs_units = 0;
        for (int k = 0; k < 4; ++k) exefs_units |= std::uint32_t{cia[at + 0x1A4 + k]} << (8 * k);
        const std::size_t end = at + (exefs_end + exefs_units) * 0x200;
        const std::span<const std::uint8_t> head(cia.data(), end);
        EXPECT_EQ(engine::code_bin(engine::read_executable(head)), code);
        // One byte less cuts into the ExeFS, so the head above is the shortest one accepted.
        EXPECT_THROW(engine::read_executable(head.first(end - 1)), engine::error);
    }
}

TEST_F(exefs_case, damaged_parts_are_refused) {
    const bytes cia = dump(code_like(3000, 5), true);
    const std::size_t at = ncch_at();
    // Where the test content has its ExeFS. Its header takes 0x200 bytes, with 16 for each file:
    // name in 8, offset in 4, size in 4. So exefs + 16 is the banner's entry, and .code's data
    // starts at exefs + 0x200.
    const std::size_t exefs = at + 0xA00;
    struct damage {
        const char* name;
        std::function<void(bytes&)> apply;
        const char* refusal;
    };
    // Each edit breaks one rule and leaves the rest valid. Offset 0 puts the banner on top of
    // .code, which starts there too; an ExeFS start of 2 units is 0x400, inside the extended
    // header at 0x200 to 0x600.
    const damage cases[] = {
        {"encrypted", [&](bytes& b) { b[at + 0x18F] = 0; }, "encrypted"},
        {"no extended header", [&](bytes& b) { put32(b, at + 0x180, 0); }, "extended header"},
        {"extended header changed", [&](bytes& b) { b[at + 0x200 + 0x0D] ^= 1; }, "SHA-256"},
        {"code changed", [&](bytes& b) { b[exefs + 0x200 + 5] ^= 1; }, "SHA-256"},
        {"file past the ExeFS", [&](bytes& b) { put32(b, exefs + 16 + 12, 0x100000); }, "past the end"},
        {"two of one name", [&](bytes& b) { std::memcpy(b.data() + exefs + 16, ".code\0\0\0", 8); }, "two files"},
        {"overlapping files", [&](bytes& b) { put32(b, exefs + 16 + 8, 0); }, "overlap"},
        {"name not ASCII", [&](bytes& b) { b[exefs + 16] = 0x80; }, "name"},
        {"no ExeFS", [&](bytes& b) { put32(b, at + 0x1A4, 0); }, "no ExeFS"},
        {"ExeFS over the headers", [&](bytes& b) { put32(b, at + 0x1A0, 2); }, "overlaps"},
    };
    for (const damage& d : cases) {
        // A fresh copy for each case, so that damage does not add up and an earlier fault cannot
        // hide a later one.
        bytes broken = cia;
        d.apply(broken);
        const std::string m = message_of([&] { engine::read_executable(std::span<const std::uint8_t>(broken)); });
        EXPECT_NE(m.find(d.refusal), std::string::npos) << d.name << ": " << m;
    }
    // no .code at all
    bytes without = cia;
    // Eight bytes fill the whole name field. Only the name changes, so reading the executable
    // still succeeds and the refusal comes from code_bin() looking for the file.
    std::memcpy(without.data() + exefs, ".data\0\0\0", 8);
    const std::string m = message_of([&] { engine::code_bin(engine::read_executable(write(without))); });
    EXPECT_NE(m.find("no .code"), std::string::npos) << m;
}
