// Items (buffers of bytes, stretches of a file) handed through stages in
// order, each stage on a thread of its own: whoever hands an item in goes on
// at once while the stages work on the items before it. Every stage sees
// every item, in the order handed in, after the stage before it is done with
// it; at most `capacity` items are in the pipeline at once, so that memory
// stays bounded. The first failure of a stage stops every stage and is
// thrown to the one who hands items in (by the next push() or finish()); a
// cancel of the given progress ends a wait for room at once.
//
// The apply's threads, who owns them and how each ends:
//
// | thread                        | owner                                  | ends                                  |
// |-------------------------------|----------------------------------------|---------------------------------------|
// | the interface's               | the program                            | with the program                      |
// | one per patching job          | frontend background_runner::run()      | joined once the job has ended         |
// | the bzip2 reader's decoders   | worker_pool, for the program's life    | with the program                      |
// |   (one per usable core; they  |                                        |                                       |
// |   run the applier's adds too) |                                        |                                       |
// | write, sum and hash the new   | write_behind's pipeline (four stages:  | finish(), or its destructor           |
// |   RomFS                       |   write, sum, each lane of the hashes) |                                       |
// | settle and read back          | readback_while_writing's pipeline      | stop(), or its destructor             |
// | a dump's hashes checked whole | find_hash_faults' pipeline (large      | finish(), when find_hash_faults ends  |
// |   (each lane of the checks)   |   files)                               |                                       |
// | unmapping the dump            | produce_output (one task, a jthread)   | joined when produce_output returns    |
// | removing an abandoned file    | the remover, for the program's life    | wait_for_removals(), program's end    |
//
// The last two run one task each beside the apply rather than a stream of
// items, and the remover's task outlives the call that gave it up.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/cancel_wait.hpp"
#include "engine/error.hpp"
#include "engine/progress.hpp"
#include "platform/platform.hpp"

namespace engine::detail {

// What a pipeline's stages spend their time on, which decides whether they
// get threads of their own where the process may use one core only.
enum class stage_work {
    // the processor's time (hashing, copying into the system's cache): on
    // one core, threads would only take turns, so the stages run at once,
    // in turn, on the caller's thread
    computing,
    // the device's (settling, reading back): threads of their own always,
    // so that the caller goes on meanwhile
    waiting_on_device,
};

template <class Item>
class pipeline {
public:
    // One stage: does its work on an item, and returns true to hand it on.
    // false drops the item and closes the stage: every later item goes no
    // further than it either (the stages after it finish what they hold).
    // stopping becomes true once the pipeline stops: a long stage may end
    // its work early then.
    using stage = std::function<bool(Item& item, const std::atomic<bool>& stopping)>;

    // Starts a thread per stage; where not every thread can be had, or
    // computing stages would have one core for all, none runs, and push()
    // does each stage's work at once, in turn, on the caller's thread
    // (threaded() tells).
    pipeline(std::vector<stage> stages, std::size_t capacity, progress& p = no_progress(),
             stage_work work = stage_work::computing)
        : stages_(std::move(stages)),
          capacity_(std::max<std::size_t>(capacity, 1)),
          progress_(p),
          next_(stages_.size(), 0),
          closed_(stages_.size(), false) {
        if (work == stage_work::computing && platform::usable_cores() == 1) return;
        threads_.reserve(stages_.size());
        try {
            for (std::size_t k = 0; k < stages_.size(); ++k) threads_.emplace_back([this, k] { run(k); });
        } catch (const std::system_error&) {
            stop();
            threads_.clear();
            stopping_ = false;
        }
    }
    // Stops the stages after the items they hold now; the rest is dropped.
    ~pipeline() { stop(); }
    pipeline(const pipeline&) = delete;
    pipeline& operator=(const pipeline&) = delete;

    bool threaded() const { return !threads_.empty(); }

    // Hands item in; waits while capacity items are in the pipeline. Throws
    // what failed in a stage, or the cancel.
    void push(Item item) {
        if (!threaded()) {
            run_here(item);
            keep_finished(std::move(item));
            return;
        }
        std::unique_lock lock(m_);
        wait(lock, [this] { return stopping_ || items_.size() < capacity_; });
        if (stopping_) return;  // stopped: nothing takes it
        enter(lock, std::move(item));
    }
    // Hands item in if there is room now, else returns false and leaves it
    // as it was. Throws what failed in a stage.
    bool try_push(Item& item) {
        if (!threaded()) {
            push(std::move(item));
            return true;
        }
        std::unique_lock lock(m_);
        if (failure_) std::rethrow_exception(failure_);
        if (stopping_ || items_.size() >= capacity_) return false;
        enter(lock, std::move(item));
        return true;
    }
    // An item every stage is done with (or has dropped), to use again; the
    // last few are kept.
    std::optional<Item> reclaim() {
        const std::lock_guard lock(m_);
        if (finished_.empty()) return std::nullopt;
        Item item = std::move(finished_.front());
        finished_.pop_front();
        return item;
    }
    // Waits until every item handed in has passed every stage, ends the
    // threads and throws what failed in a stage, or the cancel.
    void finish() {
        if (threaded()) {
            std::unique_lock lock(m_);
            wait(lock, [this] { return stopping_ || items_.empty(); });
        }
        stop();
        if (failure_) std::rethrow_exception(failure_);
    }
    // Throws what failed in a stage, if anything has.
    void check() const {
        const std::lock_guard lock(m_);
        if (failure_) std::rethrow_exception(failure_);
    }
    // Ends the threads between two items; what waits is dropped. Throws
    // nothing: a failure of a stage is left for check() or finish().
    void stop() noexcept {
        {
            const std::lock_guard lock(m_);  // else a thread may miss the wake
            stopping_ = true;
        }
        cv_.notify_all();
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
    }

private:
    struct slot {
        Item item;
        bool dropped = false;
    };

    // Under the lock: waits until ready(); a cancel ends the wait at once.
    // Throws a stage's failure, or the cancel.
    template <class Ready>
    void wait(std::unique_lock<std::mutex>& lock, Ready ready) {
        cv_.wait(lock, progress_, [&] { return failure_ || ready(); });
        if (failure_) std::rethrow_exception(failure_);
        if (!ready()) {  // cancelled
            lock.unlock();
            fail_cancelled();
        }
    }

    void enter(std::unique_lock<std::mutex>& lock, Item item) {
        items_.push_back(slot{std::move(item)});
        lock.unlock();
        cv_.notify_all();
    }

    void run_here(Item& item) {
        static const std::atomic<bool> never{false};
        for (std::size_t k = 0; k < stages_.size(); ++k) {
            if (closed_[k]) return;
            if (!stages_[k](item, never)) {
                closed_[k] = true;
                return;
            }
        }
    }

    void keep_finished(Item item) {
        const std::lock_guard lock(m_);
        finished_.push_back(std::move(item));
        if (finished_.size() > capacity_) finished_.pop_front();
    }

    // Items with numbers below next_[k] have passed stage k; items_ holds
    // those from first_ on, not yet past the last stage.
    void run(std::size_t k) {
        std::unique_lock lock(m_);
        const auto ready = [&] { return next_[k] < (k == 0 ? first_ + items_.size() : next_[k - 1]); };
        for (;;) {
            cv_.wait(lock, [&] { return stopping_ || ready(); });
            if (stopping_) return;
            slot& s = items_[static_cast<std::size_t>(next_[k] - first_)];
            if (!s.dropped && !closed_[k]) {
                lock.unlock();
                bool on = false;
                try {
                    on = stages_[k](s.item, stopping_);
                } catch (...) {
                    lock.lock();
                    if (!failure_) failure_ = std::current_exception();
                    stopping_ = true;
                    cv_.notify_all();
                    return;
                }
                lock.lock();
                if (!on) s.dropped = closed_[k] = true;
            } else {
                s.dropped = true;
            }
            ++next_[k];
            if (k + 1 == stages_.size()) {
                for (; first_ < next_[k]; ++first_) {
                    finished_.push_back(std::move(items_.front().item));
                    items_.pop_front();
                    if (finished_.size() > capacity_) finished_.pop_front();
                }
            }
            cv_.notify_all();
        }
    }

    std::vector<stage> stages_;
    std::size_t capacity_;
    progress& progress_;
    mutable std::mutex m_;
    condition_with_cancel cv_;  // a wait for room hears a cancel
    std::deque<slot> items_;
    std::uint64_t first_ = 0;          // the number of the item at items_' front
    std::vector<std::uint64_t> next_;  // for each stage, the number of the item it takes next
    std::vector<bool> closed_;         // stages that take no more items
    std::deque<Item> finished_;
    std::atomic<bool> stopping_{false};
    std::exception_ptr failure_;
    std::vector<std::thread> threads_;
};

}  // namespace engine::detail
