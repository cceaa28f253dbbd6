// Verified writes and the dump's RomFS as the delta applier reads it: the
// checksum the read-back is compared with, an output whose copy on the
// medium differs from what was written (simulated: the file is damaged
// between the flush and the read-back), and the RomFS read from the dump as
// the delta asks for it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "output/checksum.hpp"
#include "testkit/ciafixture.hpp"
#include "dump/dump_romfs.hpp"
#include "engine/bspatch.hpp"
#include "engine/cia.hpp"
#include "engine/error.hpp"
#include "engine/output.hpp"
#include "output/output_options.hpp"
#include "output/pending_file.hpp"
#include "output/readback.hpp"
#include "output/write_behind.hpp"
#include "tempfolder.hpp"
#include "tools.hpp"

namespace {

using engine::bytes;
using engine::target;
using test_support::cat;
using test_support::noise;

TEST(checksum, pieces_of_any_size_give_the_sum_of_the_whole) {
    EXPECT_EQ(engine::detail::checksum_of(nullptr, 0), 0xEF46DB3751D8E999ULL);  // XXH64 of nothing
    const bytes data = noise(1000, 1);
    const std::uint64_t whole = engine::detail::checksum_of(data.data(), data.size());
    for (const std::size_t piece : {1u, 3u, 31u, 32u, 33u, 64u, 999u}) {
        engine::detail::checksum c;
        for (std::size_t at = 0; at < data.size(); at += piece)
            c.update(data.data() + at, std::min(piece, data.size() - at));
        EXPECT_EQ(c.value(), whole) << piece;
    }
}

TEST(checksum, any_changed_byte_or_a_different_length_changes_the_sum) {
    // every length around the stripe and tail boundaries, every byte flipped
    for (std::size_t n = 1; n <= 70; ++n) {
        bytes data = noise(n, static_cast<std::uint32_t>(n));
        const std::uint64_t sum = engine::detail::checksum_of(data.data(), n);
        EXPECT_NE(engine::detail::checksum_of(data.data(), n - 1), sum) << n;
        for (std::size_t i = 0; i < n; ++i) {
            data[i] ^= 0x01;
            EXPECT_NE(engine::detail::checksum_of(data.data(), n), sum) << n << " " << i;
            data[i] ^= 0x01;
        }
    }
    // zeros of different lengths (a card that returns zeros) differ too
    const bytes zeros(100, 0);
    EXPECT_NE(engine::detail::checksum_of(zeros.data(), 64), engine::detail::checksum_of(zeros.data(), 96));
}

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
        o.before_readback = [offset, damage](const std::string& temporary, std::uint64_t from, std::uint64_t size) {
            if (offset >= from && offset - from <= size &&
                (offset - from < size || offset == std::filesystem::file_size(temporary)))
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

// The bytes handed over reach each function in order with their offsets,
// however they are cut, and a buffer comes back only once every function is
// done with it; what fails there fails the putting side; a cancel stops a
// put that waits for room.
TEST(write_behind, hands_on_in_order_passes_failures_back_and_hears_a_cancel) {
    const bytes data = noise((std::size_t{5} << 20) + 77, 9);
    struct seen {
        bytes got;
        std::uint64_t next = 1000;
    };
    seen fast;
    seen slow;
    auto taking = [](seen& s, bool slowly) {
        return [&s, slowly](std::uint64_t offset, const std::uint8_t* d, std::size_t n) {
            EXPECT_EQ(offset, s.next);
            s.next += n;
            // the slow one reads its bytes late: a buffer handed back too
            // soon would have been filled again by then
            if (slowly) std::this_thread::sleep_for(std::chrono::microseconds(200));
            s.got.insert(s.got.end(), d, d + n);
        };
    };
    engine::detail::write_behind w(1000, {taking(fast, false), taking(slow, true)}, engine::no_progress());
    // handed over in a buffer that comes back as another, of whatever size
    const std::size_t cuts[] = {1, 4096, (std::size_t{3} << 20) + 5, 100, std::size_t{1} << 20};
    bytes buffer(64 << 10);
    for (std::size_t at = 0, i = 0; at < data.size(); ++i) {
        const std::size_t n = std::min({cuts[i % std::size(cuts)], data.size() - at, buffer.size()});
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), n, buffer.begin());
        w.hand_over(buffer, n);
        ASSERT_FALSE(buffer.empty());
        at += n;
    }
    w.finish();
    EXPECT_TRUE(fast.got == data);
    EXPECT_TRUE(slow.got == data);

    // a full disk on the second thread
    int calls = 0;
    engine::detail::write_behind failing(0,
                                         {[](std::uint64_t, const std::uint8_t*, std::size_t) {},
                                          [&](std::uint64_t, const std::uint8_t*, std::size_t) {
                                              if (++calls == 3) engine::fail(engine::fault::disk_full, "no room");
                                          }},
                                         engine::no_progress());
    try {
        for (int i = 0; i < 50; ++i) {
            bytes piece(data.begin(), data.begin() + 1000);
            failing.hand_over(piece, piece.size());
        }
        failing.finish();
        ADD_FAILURE() << "the failure went unnoticed";
    } catch (const engine::error& e) {
        EXPECT_EQ(e.fault(), engine::fault::disk_full);
    }

    // a thread held up: the hand-overs take every buffer, then wait until cancelled
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    engine::progress p;
    engine::detail::write_behind held(0, {[&](std::uint64_t, const std::uint8_t*, std::size_t) {
                                          std::unique_lock lock(m);
                                          cv.wait(lock, [&] { return release; });
                                      }},
                                      p);
    p.cancel();
    try {
        for (int i = 0; i < 50; ++i) {
            bytes piece(data.begin(), data.begin() + 1000);
            held.hand_over(piece, piece.size());
        }
        ADD_FAILURE() << "the cancel went unheard";
    } catch (const engine::error& e) {
        EXPECT_TRUE(e.cancelled());
    }
    {
        const std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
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

// A large temporary given up (here: its read-back differs) is removed on a
// thread of its own; the folder is as it was once the removal is done.
TEST_F(outputs, a_large_temporary_given_up_is_removed_in_the_background) {
    auto put64 = [](bytes& b, std::size_t at, std::uint64_t v) {
        for (int i = 0; i < 8; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    // a delta whose new RomFS is 65 MiB of extra bytes
    const std::size_t n = std::size_t{65} << 20;
    bytes ctrl(24, 0);
    put64(ctrl, 8, n);
    const bytes c = test_support::bzip2(ctrl);
    const bytes d = test_support::bzip2({});
    const bytes e = test_support::bzip2(bytes(n, 0x5A));
    bytes delta(32, 0);
    std::copy_n("BSDIFF40", 8, delta.begin());
    put64(delta, 8, c.size());
    put64(delta, 16, d.size());
    put64(delta, 24, n);
    test_support::write_file(in.file("gameromfs.bsdiff"), cat({delta, c, d, e}));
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
    std::int64_t oldpos = 0;
    std::uint64_t used = 0;
    for (int i = 0; i < 4000; ++i) {
        const std::size_t x = 16 + random() % 32;
        const auto from = static_cast<std::int64_t>(random() % (romfs.size() - x));
        bytes t(24, 0);
        if (i == 0) {  // to the first run's place
            put64(t, 16, from);
            ctrl.insert(ctrl.end(), t.begin(), t.end());
            std::fill(t.begin(), t.end(), 0);
            oldpos = from;
        }
        bytes d(x, 0);
        d[random() % x] = 1;
        const auto next = static_cast<std::int64_t>(random() % (romfs.size() - 64));
        put64(t, 0, static_cast<std::int64_t>(x));
        put64(t, 16, next - (oldpos + static_cast<std::int64_t>(x)));
        ctrl.insert(ctrl.end(), t.begin(), t.end());
        diff.insert(diff.end(), d.begin(), d.end());
        for (std::size_t k = 0; k < x; ++k)
            updated.push_back(static_cast<std::uint8_t>(romfs[static_cast<std::size_t>(oldpos) + k] + d[k]));
        used += x;
        oldpos = next;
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
