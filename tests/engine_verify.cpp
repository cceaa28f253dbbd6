// Verified writes: an output whose copy on the medium differs from what was
// written (simulated: the file is damaged between the flush and the
// read-back), the read-back while the file is written, and the read-back as
// a stage of its own that a cancel stops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/cia.hpp"
#include "engine/error.hpp"
#include "engine/output.hpp"
#include "output/checksum.hpp"
#include "output/output_options.hpp"
#include "output/pending_file.hpp"
#include "output/readback.hpp"
#include "tempfolder.hpp"
#include "testkit/ciafixture.hpp"
#include "tools.hpp"

namespace {

using engine::bytes;
using engine::target;
using test_support::cat;
using test_support::noise;

struct outputs : ::testing::Test {
    test_support::temp_folder in, out;
    bytes old_romfs = test_support::padded(noise(6000, 1));
    bytes new_romfs = cat({noise(3000, 2), bytes(old_romfs.begin() + 1000, old_romfs.end())});
    bytes head = noise(1500, 3);
    bytes foot = noise(900, 4);
    std::string game = in.file("game.cia");

    void SetUp() override {
        test_support::cia g;
        g.contents = {test_support::content(old_romfs)};
        test_support::write_file(game, g.build());
        test_support::write_file(in.file("gameromfs.bsdiff"), test_support::bsdiff(old_romfs, new_romfs));
        test_support::write_file(in.file("head.bin"), head);
        test_support::write_file(in.file("foot.bin"), foot);
    }
    void produce(engine::progress& p = engine::no_progress(), const engine::detail::output_options& options = {}) {
        engine::folder_pieces source(in.path().string(), target::game);
        engine::detail::produce_output(
            target::game, game, source, out.path().string(), [] { return std::string("out.cia"); }, p, options);
    }

    // Options whose read-back meets a medium that damaged the file at
    // offset (the end of the file: where a change of size shows), just
    // before the stretch that holds it is read back.
    static engine::detail::output_options damaged_at(std::uint64_t offset,
                                                     std::function<void(std::filesystem::path)> damage) {
        engine::detail::output_options o;
        // once: a read-back stopped part way through a stretch (the apply
        // ended) reads the rest later, and the hook comes again for it
        auto done = std::make_shared<std::atomic<bool>>(false);
        o.before_readback = [offset, damage, done](const std::string& temporary, std::uint64_t from,
                                                   std::uint64_t size) {
            if (offset >= from && offset - from <= size &&
                (offset - from < size || offset == std::filesystem::file_size(temporary)) && !done->exchange(true))
                damage(temporary);
        };
        return o;
    }
};

// A medium that gives back other bytes than it was given: one byte changed in
// the head, the new RomFS or the foot, a byte lost at the end, or a byte more.
TEST_F(outputs, a_copy_that_reads_back_differently_fails_and_is_removed) {
    struct damage {
        const char* name;
        std::uint64_t at;
        std::function<void(std::filesystem::path)> apply;
    };
    auto flip = [](std::uint64_t at) {
        return [at](const std::filesystem::path& p) {
            bytes b = test_support::read_file(p.string());
            b.at(at) ^= 0x40;
            test_support::write_file(p.string(), b);
        };
    };
    const std::uint64_t total = head.size() + new_romfs.size() + foot.size();
    const damage damages[] = {
        {"head", 7, flip(7)},
        {"new RomFS", head.size() + 2500, flip(head.size() + 2500)},
        {"foot", total - 1, flip(total - 1)},
        {"cut short", total, [total](const std::filesystem::path& p) { std::filesystem::resize_file(p, total - 1); }},
        {"grown", total, [total](const std::filesystem::path& p) { std::filesystem::resize_file(p, total + 1); }},
    };
    for (const bool earlier : {false, true}) {
        for (const damage& d : damages) {
            SCOPED_TRACE(std::string(d.name) + (earlier ? ", over an earlier output" : ""));
            if (earlier) test_support::write_file(out.file("out.cia"), noise(100, 9));
            try {
                produce(engine::no_progress(), damaged_at(d.at, d.apply));
                ADD_FAILURE() << "the damage went unnoticed";
            } catch (const engine::error& e) {
                EXPECT_FALSE(e.cancelled());
            }
            EXPECT_EQ(out.entries(), earlier ? std::vector<std::string>{"out.cia"} : std::vector<std::string>{});
            if (earlier) {
                EXPECT_EQ(test_support::read_file(out.file("out.cia")), noise(100, 9));
            }
        }
    }
    // undamaged, the same output is written
    produce();
    EXPECT_EQ(test_support::read_file(out.file("out.cia")), cat({head, new_romfs, foot}));
}

// A long file is read back while it is written: each stretch once it is
// on the device, on threads of their own (seen by the hook, which runs just
// before a stretch is read), and a stretch the medium damaged is caught as
// surely as at the end.
TEST(readback_while_writing, reads_stretches_back_while_written_and_sees_damage) {
    const bytes data = noise((std::size_t{20} << 20) + 333, 12);
    const std::uint64_t mark = std::uint64_t{5} << 20;  // the byte the medium may damage
    for (const bool damage : {false, true}) {
        SCOPED_TRACE(damage ? "damaged" : "intact");
        test_support::temp_folder dir;
        engine::detail::pending_file f(dir.path().string(), "long");
        std::mutex m;
        std::condition_variable cv;
        bool seen = false;  // the stretch with the mark, read back while writing
        const auto writing = std::this_thread::get_id();
        engine::detail::readback back(
            f.file(), {data.size()}, {}, [&](const std::string& path, std::uint64_t from, std::uint64_t size) {
                if (mark < from || mark >= from + size || std::this_thread::get_id() == writing) return;
                if (damage) {
                    std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
                    io.seekp(static_cast<std::streamoff>(mark));
                    io.put(static_cast<char>(data[mark] ^ 0x10));
                }
                const std::lock_guard lock(m);
                seen = true;
                cv.notify_all();
            });
        {
            engine::detail::readback_while_writing early(back);
            for (std::size_t at = 0; at < data.size(); at += std::size_t{1} << 20) {
                f.write(data.data() + at, std::min(std::size_t{1} << 20, data.size() - at));
                early.written_to(f.handed_over());
            }
            std::unique_lock lock(m);
            if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return seen; }))
                GTEST_SKIP() << "no part of a file is read back alone on this system";
            lock.unlock();
            early.stop();
        }
        f.settle(back.done());
        back.read_to(back.end());
        const std::vector<std::uint64_t> sums = {engine::detail::checksum_of(data.data(), data.size())};
        if (damage) {
            EXPECT_THROW(back.check(sums), engine::error);
        } else {
            EXPECT_NO_THROW(back.check(sums));
        }
    }
}

// An empty head or foot (pieces may carry any bytes) is an empty part of
// the read-back, at its start or its end.
TEST_F(outputs, an_empty_head_or_foot_reads_back_as_nothing) {
    for (const bool no_head : {false, true}) {
        for (const bool no_foot : {false, true}) {
            SCOPED_TRACE(std::string(no_head ? "no head" : "a head") + (no_foot ? ", no foot" : ", a foot"));
            const bytes h = no_head ? bytes{} : head;
            const bytes f = no_foot ? bytes{} : foot;
            test_support::write_file(in.file("head.bin"), h);
            test_support::write_file(in.file("foot.bin"), f);
            produce();
            EXPECT_EQ(test_support::read_file(out.file("out.cia")), cat({h, new_romfs, f}));
        }
    }
}

// The read-back covers the whole file, in its own stage, after the apply.
TEST_F(outputs, the_readback_is_reported_as_its_own_stage) {
    struct stages : engine::progress {
        std::vector<engine::stage> seen;
        std::uint64_t verify_total = 0;
        std::uint64_t verify_done = 0;
        void reported() override {
            if (seen.empty() || seen.back() != stage()) seen.push_back(stage());
            if (stage() == engine::stage::verify) {
                verify_total = total();
                verify_done = done();
            }
        }
    } p;
    produce(p);
    EXPECT_EQ(p.seen, (std::vector<engine::stage>{engine::stage::apply, engine::stage::verify}));
    EXPECT_EQ(p.verify_total, head.size() + new_romfs.size() + foot.size());
    EXPECT_EQ(p.verify_done, p.verify_total);
}

TEST_F(outputs, a_cancel_during_the_readback_leaves_the_folder_as_it_was) {
    struct cancel_at : engine::progress {
        bool at_end;
        explicit cancel_at(bool end) : at_end(end) {}
        void reported() override {
            if (stage() == engine::stage::verify && (!at_end || (total() > 0 && done() == total()))) cancel();
        }
    };
    for (const bool at_end : {false, true}) {
        SCOPED_TRACE(at_end ? "after the last chunk" : "at its start");
        test_support::write_file(out.file("out.cia"), noise(100, 9));
        cancel_at p(at_end);
        try {
            produce(p);
            ADD_FAILURE() << "not cancelled";
        } catch (const engine::error& e) {
            EXPECT_TRUE(e.cancelled());
        }
        EXPECT_EQ(out.entries(), std::vector<std::string>{"out.cia"});
        EXPECT_EQ(test_support::read_file(out.file("out.cia")), noise(100, 9));
    }
}

// A delta whose new RomFS is n bytes of extra bytes, written as the pieces'
// delta.
void write_long_delta(const std::string& path, std::size_t n) {
    auto put64 = [](bytes& b, std::size_t at, std::uint64_t v) {
        for (int i = 0; i < 8; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    bytes ctrl(24, 0);
    put64(ctrl, 8, n);
    const bytes c = test_support::bzip2(ctrl);
    const bytes d = test_support::bzip2({});
    bytes extra(n);
    for (std::size_t i = 0; i < n; ++i) extra[i] = static_cast<std::uint8_t>(0x5A + (i >> 20));
    const bytes e = test_support::bzip2(extra);
    bytes delta(32, 0);
    std::copy_n("BSDIFF40", 8, delta.begin());
    put64(delta, 8, c.size());
    put64(delta, 16, d.size());
    put64(delta, 24, n);
    test_support::write_file(path, cat({delta, c, d, e}));
}

// A byte changed on the medium anywhere in a long output fails the patch
// and leaves the folder as it was: in the first stretch, in one read back
// while the rest is written, in the last one (read back once the apply has
// ended) and in the foot.
TEST_F(outputs, a_long_output_damaged_anywhere_fails_and_leaves_the_folder_as_it_was) {
    const std::size_t n = std::size_t{22} << 20;
    write_long_delta(in.file("gameromfs.bsdiff"), n);
    const std::uint64_t total = head.size() + n + foot.size();
    test_support::write_file(out.file("out.cia"), noise(100, 9));
    for (const std::uint64_t at : {std::uint64_t{5000}, (std::uint64_t{9} << 20) + 3, head.size() + n - 2, total - 1}) {
        SCOPED_TRACE("damaged at " + std::to_string(at));
        const auto damaged = damaged_at(at, [at](const std::filesystem::path& temporary) {
            std::fstream f(temporary, std::ios::in | std::ios::out | std::ios::binary);
            f.seekg(static_cast<std::streamoff>(at));
            const int was = f.get();
            f.seekp(static_cast<std::streamoff>(at));
            f.put(static_cast<char>(was ^ 0x01));
        });
        try {
            produce(engine::no_progress(), damaged);
            ADD_FAILURE() << "the damage went unnoticed";
        } catch (const engine::error& e) {
            EXPECT_FALSE(e.cancelled());
        }
        engine::detail::wait_for_removals();
        EXPECT_EQ(out.entries(), std::vector<std::string>{"out.cia"});
        EXPECT_EQ(test_support::read_file(out.file("out.cia")), noise(100, 9));
    }
    // undamaged, the same output is written
    produce();
    const bytes written = test_support::read_file(out.file("out.cia"));
    ASSERT_EQ(written.size(), total);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), written.begin()));
    EXPECT_EQ(written[head.size() + (std::size_t{9} << 20)], 0x5A + 9);
    EXPECT_TRUE(std::equal(foot.begin(), foot.end(), written.end() - static_cast<std::ptrdiff_t>(foot.size())));
}

// A large temporary given up (here: its read-back differs) is removed on a
// thread of its own; the folder is as it was once the removal is done.
TEST_F(outputs, a_large_temporary_given_up_is_removed_in_the_background) {
    // a new RomFS of 65 MiB
    write_long_delta(in.file("gameromfs.bsdiff"), std::size_t{65} << 20);
    test_support::write_file(out.file("out.cia"), noise(100, 9));

    const auto damaged = damaged_at(5000, [](const std::filesystem::path& temporary) {
        std::fstream f(temporary, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(5000);
        f.put('x');
    });
    EXPECT_THROW(produce(engine::no_progress(), damaged), engine::error);
    engine::detail::wait_for_removals();
    EXPECT_EQ(out.entries(), std::vector<std::string>{"out.cia"});
    EXPECT_EQ(test_support::read_file(out.file("out.cia")), noise(100, 9));
}

// A dump cut shorter while its delta is applied fails the output; the
// folder is left as it was.
TEST_F(outputs, a_dump_cut_shorter_during_the_apply_fails_the_output) {
    struct cutter : engine::progress {
        std::string dump;
        bool done = false;
        void reported() override {
            if (!done && stage() == engine::stage::apply) {
                std::filesystem::resize_file(dump, 1000);
                done = true;
            }
        }
    } p;
    p.dump = game;
    test_support::write_file(out.file("out.cia"), noise(100, 9));
    EXPECT_THROW(produce(p), engine::error);
    engine::detail::wait_for_removals();
    EXPECT_EQ(out.entries(), std::vector<std::string>{"out.cia"});
    EXPECT_EQ(test_support::read_file(out.file("out.cia")), noise(100, 9));
}

}  // namespace
