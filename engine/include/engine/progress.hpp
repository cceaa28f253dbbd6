// How far a long engine step has gone, and the request to stop it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace engine {

// What a long step is doing.
enum class stage { none, digest, apply, verify };

// Shared by the thread that runs an engine step and those that watch it. The
// step reports the bytes it has done out of a known total (a total of 0: not
// known yet) and, once cancel() has been called, stops at its next report with
// an engine::error whose cancelled() is true, leaving nothing behind. Reports
// come between chunks of at most a few MiB. Every member may be called from
// any thread.
class progress {
public:
    progress() = default;
    virtual ~progress() = default;
    progress(const progress&) = delete;
    progress& operator=(const progress&) = delete;

    // Asks the step to stop, and wakes the waits that listen (listener).
    void cancel() noexcept;
    bool cancel_requested() const noexcept { return cancel_.load(std::memory_order_acquire); }

    // Engine side: while it lives, wake runs at cancel(), on the cancelling
    // thread, so that a wait ends at the cancel itself rather than at its
    // next look (engine/src/core/cancel_wait.hpp). wake must not block
    // for long nor cancel; a cancel made before the listener was is not told
    // to it.
    class listener {
    public:
        listener(const progress& p, std::function<void()> wake);
        ~listener();
        listener(const listener&) = delete;
        listener& operator=(const listener&) = delete;

    private:
        friend class progress;
        const progress& progress_;
        std::function<void()> wake_;
    };

    engine::stage stage() const noexcept { return stage_.load(std::memory_order_relaxed); }
    std::uint64_t done() const noexcept { return done_.load(std::memory_order_relaxed); }
    std::uint64_t total() const noexcept { return total_.load(std::memory_order_relaxed); }

    // Engine side. A step begins: nothing done yet of total. Stops here if a
    // cancel is pending.
    void begin(engine::stage s, std::uint64_t total);
    // The total has become known.
    void set_total(std::uint64_t total);
    // n more bytes are done. Stops here if a cancel is pending.
    void advance(std::uint64_t n);
    // Stops here if a cancel is pending.
    void checkpoint();

protected:
    // Called on the step's thread at each report, before the cancel test.
    virtual void reported() {}

private:
    std::atomic<bool> cancel_{false};
    // who listens is no state of the step's: a watcher may listen too
    mutable std::mutex listeners_mutex_;
    mutable std::vector<listener*> listeners_;
    std::atomic<engine::stage> stage_{engine::stage::none};
    std::atomic<std::uint64_t> done_{0};
    std::atomic<std::uint64_t> total_{0};
};

// For callers that watch nothing: reports go nowhere, and no cancel comes.
progress& no_progress();

}  // namespace engine
