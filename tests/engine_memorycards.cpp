// Outputs on memory cards: a FAT32 file system in an image file, mounted
// through FUSE (fusefat), read-write and read-only. FAT has no permissions (a
// mode change fails with "Function not implemented") and no copy between
// files. An output is written there, replaces an earlier one, and a failure
// (a bad delta, a full card, a read-only card, an output over FAT32's 4 GiB
// - 1) leaves the card as it was, without a temporary file; so does a full
// card for the game's folder of the card's firmware. fusefat gives no
// free-space figures and answers a write to a full card with EPERM: a full
// card is then no more than a failure; a read-only card is said to be one,
// and an output too large for FAT32 is refused before writing. fusefat takes ASCII names only, hence the output
// name here. Skipped where FUSE is not available (no /dev/fuse, not allowed to
// mount).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/cia.hpp"
#include "engine/error.hpp"
#include "engine/folderoutput.hpp"
#include "engine/output.hpp"
#include "tempfolder.hpp"
#include "testkit/ciafixture.hpp"
#include "tools.hpp"

namespace {

using engine::bytes;
using engine::target;
using test_support::cat;
using test_support::noise;
namespace fs = std::filesystem;

// A FAT32 image mounted on a folder while it lives.
class card {
public:
    card(const test_support::temp_folder& dir, int mib) : image_(dir.file("card.img")), mount_point_(dir.file("card")) {
        fs::create_directories(mount_point_);
        if (test_support::run("truncate -s " + std::to_string(mib) + "M '" + image_ + "' && mkfs.vfat -F 32 -s 1 '" +
                              image_ + "' >/dev/null 2>&1") != 0)
            why_ = "cannot make the file system (mkfs.vfat)";
    }
    ~card() { unmount(); }
    card(const card&) = delete;
    card& operator=(const card&) = delete;

    // "" when mounted, else why not.
    std::string mount(bool writable) {
        if (!why_.empty()) return why_;
        unmount();
        if (!fs::exists("/dev/fuse")) return "no /dev/fuse";
        const std::string command =
            "fusefat -o " + std::string(writable ? "rw+" : "ro") + " '" + image_ + "' '" + mount_point_ + "'";
        if (test_support::run(command + " >/dev/null 2>&1") != 0) return "cannot mount: " + command;
        mounted_ = true;
        return "";
    }
    void unmount() {
        if (mounted_) test_support::run("fusermount -u '" + mount_point_ + "' >/dev/null 2>&1");
        mounted_ = false;
    }
    const std::string& path() const { return mount_point_; }
    std::string file(const std::string& name) const { return (fs::path(mount_point_) / name).string(); }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(mount_point_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::string image_;
    std::string mount_point_;
    std::string why_;
    bool mounted_ = false;
};

void put64(bytes& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A BSDIFF40 delta whose new data are n extra bytes of value fill, old data
// unused: a large output from a tiny delta.
bytes extra_delta(std::size_t n, std::uint8_t fill) {
    bytes ctrl(24, 0);
    put64(ctrl, 8, n);
    const bytes c = test_support::bzip2(ctrl);
    const bytes d = test_support::bzip2({});
    const bytes e = test_support::bzip2(bytes(n, fill));
    bytes header(32, 0);
    std::copy_n("BSDIFF40", 8, header.begin());
    put64(header, 8, c.size());
    put64(header, 16, d.size());
    put64(header, 24, n);
    return cat({header, c, d, e});
}

struct fat32 : ::testing::Test {
    test_support::temp_folder dir;
    bytes old_romfs = test_support::padded(noise(6000, 1));
    bytes new_romfs = cat({noise(3000, 2), bytes(old_romfs.begin() + 1000, old_romfs.end())});
    bytes head = noise(1500, 3);
    bytes foot = noise(900, 4);
    std::string game = dir.file("game.cia");
    std::string pieces = dir.file("patches");

    void SetUp() override {
        test_support::cia g;
        g.contents = {test_support::content(old_romfs)};
        test_support::write_file(game, g.build());
        fs::create_directories(pieces);
        set_pieces(test_support::bsdiff(old_romfs, new_romfs), head);
    }
    void set_pieces(const bytes& delta, const bytes& h) {
        test_support::write_file(pieces + "/gameromfs.bsdiff", delta);
        test_support::write_file(pieces + "/head.bin", h);
        test_support::write_file(pieces + "/foot.bin", foot);
    }
    void produce(const card& c) {
        engine::folder_pieces source(pieces, target::game);
        engine::produce_output(target::game, game, source, c.path(), [] { return std::string("Jeu-patche.cia"); });
    }
};

TEST_F(fat32, an_output_is_written_there_and_replaces_an_earlier_one) {
    card c(dir, 40);
    if (const std::string why = c.mount(true); !why.empty()) GTEST_SKIP() << why;
    produce(c);
    EXPECT_EQ(c.entries(), std::vector<std::string>{"Jeu-patche.cia"});
    EXPECT_EQ(test_support::read_file(c.file("Jeu-patche.cia")), cat({head, new_romfs, foot}));

    // again, with a head of another length (the new RomFS is then copied)
    const bytes longer = noise(2500, 5);
    set_pieces(test_support::bsdiff(old_romfs, new_romfs), longer);
    produce(c);
    EXPECT_EQ(c.entries(), std::vector<std::string>{"Jeu-patche.cia"});
    EXPECT_EQ(test_support::read_file(c.file("Jeu-patche.cia")), cat({longer, new_romfs, foot}));

    // still there once the card is mounted again
    c.unmount();
    ASSERT_EQ(c.mount(false), "");
    EXPECT_EQ(test_support::read_file(c.file("Jeu-patche.cia")), cat({longer, new_romfs, foot}));
}

TEST_F(fat32, a_failure_leaves_the_card_as_it_was) {
    card c(dir, 40);
    if (const std::string why = c.mount(true); !why.empty()) GTEST_SKIP() << why;
    produce(c);
    const bytes earlier = test_support::read_file(c.file("Jeu-patche.cia"));

    // a delta that fails part way: its extra block is cut short
    bytes broken = extra_delta(std::size_t{3} << 20, 7);
    broken.resize(broken.size() - 20);
    set_pieces(broken, head);
    EXPECT_THROW(produce(c), engine::error);
    EXPECT_EQ(c.entries(), std::vector<std::string>{"Jeu-patche.cia"});
    EXPECT_EQ(test_support::read_file(c.file("Jeu-patche.cia")), earlier);

    // an output larger than the card's free space
    set_pieces(extra_delta(std::size_t{64} << 20, 7), head);
    EXPECT_THROW(produce(c), engine::error);
    EXPECT_EQ(c.entries(), std::vector<std::string>{"Jeu-patche.cia"});
    EXPECT_EQ(test_support::read_file(c.file("Jeu-patche.cia")), earlier);
}

TEST_F(fat32, a_read_only_card_is_refused_and_untouched) {
    card c(dir, 40);
    if (const std::string why = c.mount(true); !why.empty()) GTEST_SKIP() << why;
    produce(c);
    const bytes earlier = test_support::read_file(c.file("Jeu-patche.cia"));
    c.unmount();
    ASSERT_EQ(c.mount(false), "");
    set_pieces(test_support::bsdiff(old_romfs, new_romfs), noise(1500, 8));
    try {
        produce(c);
        ADD_FAILURE() << "written to a read-only card";
    } catch (const engine::error& e) {
        EXPECT_EQ(e.fault(), engine::fault::read_only) << e.what();
    }
    EXPECT_EQ(c.entries(), std::vector<std::string>{"Jeu-patche.cia"});
    EXPECT_EQ(test_support::read_file(c.file("Jeu-patche.cia")), earlier);
}

// FAT32 holds files of 4 GiB - 1 at most: a larger output is refused before
// anything is written (its size is known from the delta's header; the delta
// here is cut short after it, so that an output let through fails at once
// instead of filling the card).
TEST_F(fat32, an_output_over_4gib_is_refused_before_writing) {
    card c(dir, 40);
    if (const std::string why = c.mount(true); !why.empty()) GTEST_SKIP() << why;
    produce(c);
    const bytes earlier = test_support::read_file(c.file("Jeu-patche.cia"));
    const std::uint64_t limit = 0xFFFFFFFF;
    for (const std::uint64_t total : {limit + 1, limit + (std::uint64_t{1} << 30), limit}) {
        SCOPED_TRACE(total);
        bytes delta = extra_delta(16, 7);
        put64(delta, 24, total - head.size() - foot.size());
        delta.resize(delta.size() - 4);
        set_pieces(delta, head);
        try {
            produce(c);
            ADD_FAILURE() << "a cut delta was applied";
        } catch (const engine::error& e) {
            EXPECT_EQ(e.fault(), total > limit ? engine::fault::too_large : engine::fault::other) << e.what();
        }
        EXPECT_EQ(c.entries(), std::vector<std::string>{"Jeu-patche.cia"});
        EXPECT_EQ(test_support::read_file(c.file("Jeu-patche.cia")), earlier);
    }
}

// The game's folder for the card's firmware: pieces of a translation that
// changes a file and adds one, written to pieces, from the dump returned.
// fusefat reads a file of 512 bytes or less as zeros through the descriptor
// that wrote it: every file here is larger.
std::string game_folder_pieces(const test_support::temp_folder& dir, const std::string& pieces) {
    const bytes code(8000, 0x20);
    std::vector<testkit::tree_file> files = {{"msg/fr.bin", noise(5000, 21)}, {"gfx/a.bin", noise(30000, 22)}};
    const bytes banner = noise(900, 23);
    const bytes original_cia = test_support::game_cia(files, code, false, banner);
    files[0].data[100] ^= 1;
    files.push_back({"msg/extra/names.bin", noise(20000, 24)});
    const bytes translated_cia = test_support::game_cia(files, code, false, banner);
    const std::string original = dir.file("original.cia"), translated = dir.file("translated.cia");
    test_support::write_file(original, original_cia);
    test_support::write_file(translated, translated_cia);
    const engine::romfs_extent o = engine::locate_romfs(original, target::game);
    const engine::romfs_extent n = engine::locate_romfs(translated, target::game);
    auto part = [](const bytes& b, std::uint64_t from, std::uint64_t to) {
        return bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
    };
    test_support::write_file(pieces + "/gameromfs.bsdiff",
                             test_support::bsdiff(part(original_cia, o.offset, o.offset + o.size),
                                                  part(translated_cia, n.offset, n.offset + n.size)));
    test_support::write_file(pieces + "/head.bin", part(translated_cia, 0, n.offset));
    test_support::write_file(pieces + "/foot.bin", part(translated_cia, n.offset + n.size, translated_cia.size()));
    return original;
}

// Every file and folder on the card, by its path.
std::map<std::string, bytes> card_tree(const card& c) {
    std::map<std::string, bytes> out;
    for (const auto& e : fs::recursive_directory_iterator(c.path()))
        out[fs::relative(e.path(), c.path()).generic_string()] =
            e.is_directory() ? bytes{} : test_support::read_file(e.path().string());
    return out;
}

// On a card too full to hold it (fusefat answers with EPERM): the card stays
// as it was, the earlier folder of the title in place and nothing of the
// run left.
TEST_F(fat32, a_full_card_keeps_the_earlier_game_folder) {
    card c(dir, 40);
    if (const std::string why = c.mount(true); !why.empty()) GTEST_SKIP() << why;
    const std::string original = game_folder_pieces(dir, pieces);
    auto produce_folder = [&] {
        engine::folder_pieces source(pieces, target::game);
        return engine::produce_folder(engine::folder_form::luma, original, source, c.path());
    };
    const engine::folder_report first = produce_folder();
    ASSERT_GT(first.bytes_written, 20000u);

    // the card filled up to a little less than the folder needs
    {
        std::ofstream fill(c.file("fill.bin"), std::ios::binary);
        const bytes chunk(1 << 16, 0x46);
        while (fill.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size())))
            fill.flush();
    }
    fs::resize_file(c.file("fill.bin"), fs::file_size(c.file("fill.bin")) - first.bytes_written / 2);
    const std::map<std::string, bytes> before = card_tree(c);
    EXPECT_THROW(produce_folder(), engine::error);
    EXPECT_EQ(card_tree(c), before);
}

// A read-only card: said to be one, and untouched.
TEST_F(fat32, a_read_only_card_takes_no_game_folder) {
    card c(dir, 40);
    if (const std::string why = c.mount(false); !why.empty()) GTEST_SKIP() << why;
    const std::string original = game_folder_pieces(dir, pieces);
    engine::folder_pieces source(pieces, target::game);
    try {
        engine::produce_folder(engine::folder_form::luma, original, source, c.path());
        ADD_FAILURE() << "written to a read-only card";
    } catch (const engine::error& e) {
        EXPECT_EQ(e.fault(), engine::fault::read_only) << e.what();
    }
    EXPECT_TRUE(card_tree(c).empty());
}

}  // namespace
