// What the engine asks of the system (platform/platform.hpp) that no other
// room's tests reach: the processors the process may use, a mapped file's
// bytes read after the file lost some of them, and room set aside for a
// file before it is written.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "systemfeatures.hpp"
#include "tempfolder.hpp"

namespace {

TEST(usable_cores, at_least_one_and_no_more_than_the_machine_has) {
    const unsigned n = engine::platform::usable_cores();
    EXPECT_GE(n, 1u);
    if (std::thread::hardware_concurrency() != 0) {
        EXPECT_LE(n, std::thread::hardware_concurrency());
    }
}

#if defined(__linux__)
// Pinned (as taskset pins a program), the count follows the pinning, not
// the machine.
TEST(usable_cores, follows_the_affinity) {
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    unsigned pinned = 0;
    {
        const test_support::one_processor one;
        pinned = engine::platform::usable_cores();
    }
    EXPECT_EQ(pinned, 1u);
    EXPECT_EQ(engine::platform::usable_cores(), static_cast<unsigned>(CPU_COUNT(&before)));
}
#endif

// Once the file has lost its pages from a point on (cut shorter, or on
// Windows pages that cannot come in), a copy or an addition that reaches
// them fails, on whichever thread it runs, while those before the point
// still give the file's bytes; nothing ends the process. The sizes cross
// the widths the copying loops work in.
TEST(mapping, reads_past_lost_pages_fail_and_the_others_still_read) {
    test_support::temp_folder dir;
    constexpr std::uint64_t cut = 512 << 10;
    const engine::bytes content = test_support::noise(cut * 2, 3);
    const std::string path = dir.file("view.bin");
    test_support::write_file(path, content);
    const auto in = engine::platform::file::open_read(path, "view");
    // one view for this thread, one for each of four others
    std::vector<engine::platform::mapping> views(5);
    for (auto& view : views) view = in.map(0, content.size());
    for (const auto& view : views) test_support::cut_under_view(path, view.data(), view.size(), cut);

    struct piece {
        std::uint64_t at;
        std::size_t n;
    };
    const std::vector<piece> pieces = {
        {0, 0},         {0, 1},         {5, 15},         {7, 16},          {cut - 17, 17},         {3, 63},
        {cut - 64, 64}, {cut - 65, 65}, {1000, 100000},  {1, cut - 1},     {cut - 1, 2},           {cut, 1},
        {cut - 64, 65}, {cut + 9, 64},  {cut - 16, 100}, {cut * 2 - 1, 1}, {cut - 100000, 200000}, {0, cut * 2},
    };
    // what went wrong with the first wrong piece of a round; empty when none
    auto read_all = [&](const engine::platform::mapping& view, unsigned round) -> std::string {
        for (const piece& p : pieces) {
            const bool whole = p.n == 0 || p.at + p.n <= cut;
            std::vector<std::uint8_t> copied(p.n + 1, 0xEE), added(p.n, 0);
            for (std::size_t i = 0; i < p.n; ++i) added[i] = static_cast<std::uint8_t>(i * 7 + round);
            const std::vector<std::uint8_t> before = added;
            const bool copy_ok = view.copy(p.at, copied.data(), p.n);
            const bool add_ok = view.add_to(p.at, added.data(), p.n);
            bool right = copy_ok == whole && add_ok == whole && copied[p.n] == 0xEE;  // nothing past the piece
            for (std::size_t i = 0; whole && right && i < p.n; ++i)
                right = copied[i] == content[p.at + i] &&
                        added[i] == static_cast<std::uint8_t>(before[i] + content[p.at + i]);
            if (!right)
                return "piece of " + std::to_string(p.n) + " bytes at " + std::to_string(p.at) + ": copy " +
                       std::to_string(copy_ok) + ", add " + std::to_string(add_ok) + ", expected " +
                       std::to_string(whole);
        }
        return {};
    };
    EXPECT_EQ(read_all(views[0], 0), "");
    std::vector<std::string> wrong(views.size());
    {
        std::vector<std::jthread> threads;
        for (std::size_t t = 1; t < views.size(); ++t)
            threads.emplace_back([&, t] {
                for (unsigned round = 1; round <= 20 && wrong[t].empty(); ++round) wrong[t] = read_all(views[t], round);
            });
    }
    for (const std::string& w : wrong) EXPECT_EQ(w, "");
}

// Room set aside for a file changes nothing it holds: whatever the room
// (none, less or more than is written, exactly as much), the file is as
// long as what was written, during the writing and once closed, and reads
// back as written; writing past the room works.
TEST(file, reserved_room_changes_neither_the_size_nor_the_bytes) {
    test_support::temp_folder dir;
    const engine::bytes content = test_support::noise(300000, 5);
    const std::uint64_t rooms[] = {
        0, 4096, content.size() - 1, content.size(), content.size() + 1, std::uint64_t{1} << 20};
    for (const std::uint64_t room : rooms) {
        SCOPED_TRACE("room for " + std::to_string(room) + " bytes");
        auto f = engine::platform::file::create_unique(dir.path().string(), "room");
        f.reserve(room);
        EXPECT_EQ(f.size(), 0u);
        f.write_at(0, content.data(), 1000);
        EXPECT_EQ(f.size(), 1000u);
        f.write_at(1000, content.data() + 1000, content.size() - 1000);
        EXPECT_EQ(f.size(), content.size());
        engine::bytes back(content.size() + 1);
        EXPECT_EQ(f.read_at(0, back.data(), back.size()), content.size());
        back.pop_back();
        EXPECT_EQ(back, content);
        const std::string path = f.path();
        f.close();
        EXPECT_EQ(std::filesystem::file_size(path), content.size());
        engine::platform::remove(path);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
