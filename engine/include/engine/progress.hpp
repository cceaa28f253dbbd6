// How far a long engine step has gone, and the request to stop it.
#pragma once

#include <atomic>
#include <cstdint>
#include <stop_token>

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

    void cancel() noexcept {
        cancel_.store(true, std::memory_order_relaxed);
        cancelling_.request_stop();
    }
    bool cancel_requested() const noexcept { return cancel_.load(std::memory_order_relaxed); }
    // Engine side: stopped once cancel() is called, so that a wait on a
    // std::condition_variable_any ends at the cancel itself rather than at
    // its next look.
    std::stop_token cancel_token() const noexcept { return cancelling_.get_token(); }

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
    std::stop_source cancelling_;
    std::atomic<engine::stage> stage_{engine::stage::none};
    std::atomic<std::uint64_t> done_{0};
    std::atomic<std::uint64_t> total_{0};
};

// For callers that watch nothing: reports go nowhere, and no cancel comes.
progress& no_progress();

}  // namespace engine
