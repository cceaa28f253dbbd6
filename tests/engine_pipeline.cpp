// The pipeline the apply's threads are built on, and write_behind, which
// hands the new RomFS's bytes through it; work split over a pool's threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/error.hpp"
#include "output/write_behind.hpp"
#include "platform/platform.hpp"
#include "tempfolder.hpp"
#include "workers/pipeline.hpp"
#include "workers/worker_pool.hpp"

namespace {

using engine::bytes;
using engine::detail::pipeline;
using test_support::noise;

using stage = pipeline<int>::stage;

// Each stage sees every item in the order handed in, and only once the
// stage before it is done with it; items come back to be used again.
TEST(pipeline, every_stage_sees_every_item_in_order_after_the_stage_before) {
    std::mutex m;
    std::vector<std::pair<int, int>> seen;  // (stage, item), as they happen
    auto recording = [&](int k) -> stage {
        return [&, k](int& item, const std::atomic<bool>&) {
            if (k == 1) std::this_thread::sleep_for(std::chrono::microseconds(50));  // a slower middle
            const std::lock_guard lock(m);
            seen.emplace_back(k, item);
            return true;
        };
    };
    pipeline<int> p({recording(0), recording(1), recording(2)}, 3, engine::no_progress(),
                    engine::detail::stage_work::waiting_on_device);
    ASSERT_TRUE(p.threaded());
    int reclaimed = 0;
    for (int i = 0; i < 200; ++i) {
        p.push(i);
        if (p.reclaim()) ++reclaimed;
    }
    p.finish();
    ASSERT_EQ(seen.size(), 600u);
    for (int k = 0; k < 3; ++k) {
        std::vector<int> order;
        for (const auto& [stage_seen, item] : seen)
            if (stage_seen == k) order.push_back(item);
        ASSERT_EQ(order.size(), 200u);
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << k;
    }
    // stage k + 1 meets an item only after stage k has
    for (int item = 0; item < 200; ++item) {
        std::vector<int> stages;
        for (const auto& [k, i] : seen)
            if (i == item) stages.push_back(k);
        EXPECT_EQ(stages, (std::vector<int>{0, 1, 2})) << item;
    }
    EXPECT_GT(reclaimed, 0);
}

// The first failure reaches whoever hands items in, at push() or at
// finish(); a stage that drops an item closes: it and the stages after it see
// no later item, and that is no failure.
TEST(pipeline, the_first_failure_comes_back_and_a_closed_stage_passes_nothing_on) {
    pipeline<int> failing({[](int& item, const std::atomic<bool>&) {
                               if (item == 5) engine::fail(engine::fault::disk_full, "no room");
                               return true;
                           },
                           [](int& item, const std::atomic<bool>&) {
                               if (item >= 5) engine::fail("a later failure");
                               return true;
                           }},
                          2);
    try {
        for (int i = 0; i < 100; ++i) failing.push(i);
        failing.finish();
        ADD_FAILURE() << "the failure went unnoticed";
    } catch (const engine::error& e) {
        EXPECT_EQ(e.fault(), engine::fault::disk_full);
    }

    std::vector<int> first, second;
    pipeline<int> closing({[&](int& item, const std::atomic<bool>&) {
                               first.push_back(item);
                               return item < 3;
                           },
                           [&](int& item, const std::atomic<bool>&) {
                               second.push_back(item);
                               return true;
                           }},
                          4);
    for (int i = 0; i < 10; ++i) closing.push(i);
    EXPECT_NO_THROW(closing.finish());
    EXPECT_EQ(first, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(second, (std::vector<int>{0, 1, 2}));
}

// Computing stages get threads only where the process may use more than
// one core; on one, each push does every stage's work at once, in order.
TEST(pipeline, computing_stages_run_on_the_callers_thread_on_one_core) {
    std::vector<std::thread::id> seen;
    pipeline<int> p({[&](int&, const std::atomic<bool>&) {
                        seen.push_back(std::this_thread::get_id());
                        return true;
                    }},
                    2);
    EXPECT_EQ(p.threaded(), engine::platform::usable_cores() > 1);
    for (int i = 0; i < 5; ++i) p.push(i);
    p.finish();
    ASSERT_EQ(seen.size(), 5u);
    if (!p.threaded()) {
        EXPECT_EQ(seen[0], std::this_thread::get_id());
    }
}

// A push that waits for room hears a cancel; stop() ends a long stage, which
// sees stopping become true.
TEST(pipeline, a_wait_for_room_hears_a_cancel_and_stop_ends_a_long_stage) {
    engine::progress progress;
    std::atomic<bool> started{false};
    std::atomic<bool> stopped_early{false};
    pipeline<int> held({[&](int&, const std::atomic<bool>& stopping) {
                           started = true;
                           while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                           stopped_early = true;
                           return true;
                       }},
                       2, progress, engine::detail::stage_work::waiting_on_device);
    progress.cancel();
    try {
        for (int i = 0; i < 10; ++i) held.push(i);
        ADD_FAILURE() << "the cancel went unheard";
    } catch (const engine::error& e) {
        EXPECT_TRUE(e.cancelled());
    }
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    held.stop();
    EXPECT_TRUE(stopped_early);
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

    // a thread held up: the hand-overs take every buffer, then wait until
    // cancelled (where the functions have threads: on one core they run on
    // the giving thread)
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    engine::progress p;
    engine::detail::write_behind held(0, {[&](std::uint64_t, const std::uint8_t*, std::size_t) {
                                          std::unique_lock lock(m);
                                          cv.wait(lock, [&] { return release; });
                                      }},
                                      p);
    if (!held.threaded()) GTEST_SKIP() << "one core: the functions run on the giving thread";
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

}  // namespace

namespace {

using engine::detail::split_work;
using engine::detail::worker_pool;

// A gate the test opens: whoever waits at it goes on once it is open.
struct gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock lock(m);
        cv.wait(lock, [this] { return open; });
    }
    // notifies under the lock: a waiter may end the gate once through
    void let_through() {
        const std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
};

// Every part runs once, on the pool's threads or the caller's; what
// finish() throws is the failure of the lowest part that failed, whatever
// the order the parts ended in.
TEST(split_work, every_part_runs_once_and_the_first_failure_is_thrown) {
    worker_pool pool(3);
    for (int round = 0; round < 20; ++round) {
        std::mutex m;
        std::vector<int> runs(40, 0);
        split_work work(
            pool, runs.size(),
            [&](std::size_t k) {
                {
                    const std::lock_guard lock(m);
                    ++runs[k];
                }
                if (k == 7 || k == 23 || k == 31) throw std::runtime_error("part " + std::to_string(k));
            },
            3);
        try {
            work.finish();
            ADD_FAILURE() << "no failure thrown";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "part 7");
        }
        EXPECT_EQ(std::count(runs.begin(), runs.end(), 1), static_cast<long>(runs.size()));
    }
}

// A pool whose threads are all busy delays nothing: the caller runs every
// part itself. Destroyed unfinished, a split_work waits for the part that
// runs, and the parts not started never run.
TEST(split_work, a_busy_pool_delays_nothing_and_an_unfinished_split_waits_for_its_parts) {
    worker_pool pool(1);
    gate busy, taken;
    {
        pool.submit([&] {
            taken.let_through();
            busy.wait();
        });
        taken.wait();  // the pool's one thread is busy now
        std::mutex m;
        std::set<std::thread::id> threads;
        split_work work(
            pool, 8,
            [&](std::size_t) {
                const std::lock_guard lock(m);
                threads.insert(std::this_thread::get_id());
            },
            1);
        work.finish();
        EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
        busy.let_through();
    }

    gate started, release;
    std::atomic<int> ran{0};
    std::atomic<bool> first_ended{false};
    std::thread opener;
    {
        split_work work(
            pool, 8,
            [&](std::size_t) {
                if (ran.fetch_add(1) == 0) {
                    started.let_through();
                    release.wait();
                    first_ended = true;
                }
            },
            1);
        started.wait();
        opener = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            release.let_through();
        });
    }
    EXPECT_TRUE(first_ended);
    const int ran_then = ran.load();
    gate drained;  // once the pool's thread gets here, it has left the parts
    pool.submit([&] { drained.let_through(); });
    drained.wait();
    EXPECT_EQ(ran.load(), ran_then);
    opener.join();
}

}  // namespace
