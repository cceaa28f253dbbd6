#include "engine/progress.hpp"

#include "engine/error.hpp"

namespace engine {

void progress::begin(engine::stage s, std::uint64_t total) {
    done_.store(0, std::memory_order_relaxed);
    total_.store(total, std::memory_order_relaxed);
    stage_.store(s, std::memory_order_relaxed);
    checkpoint();
}

void progress::set_total(std::uint64_t total) { total_.store(total, std::memory_order_relaxed); }

void progress::advance(std::uint64_t n) {
    done_.store(done_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    checkpoint();
}

void progress::checkpoint() {
    reported();
    if (cancel_requested()) fail_cancelled();
}

progress& no_progress() {
    // shared by every caller that watches nothing; nobody cancels it
    static progress none;
    return none;
}

}  // namespace engine
