#include "engine/progress.hpp"

#include "engine/error.hpp"

#include <algorithm>

namespace engine {

void progress::cancel() noexcept {
    // The flag first: a wait looks at it under its own lock after it has
    // listened, so it either sees it or is woken here.
    const std::lock_guard<std::mutex> hold(listeners_mutex_);
    cancel_.store(true, std::memory_order_release);
    for (listener* l : listeners_) l->wake_();
}

progress::listener::listener(const progress& p, std::function<void()> wake) : progress_(p), wake_(std::move(wake)) {
    const std::lock_guard<std::mutex> hold(progress_.listeners_mutex_);
    progress_.listeners_.push_back(this);
}

progress::listener::~listener() {
    const std::lock_guard<std::mutex> hold(progress_.listeners_mutex_);
    std::erase(progress_.listeners_, this);
}

void progress::begin(engine::stage s, std::uint64_t total) {
    done_.store(0, std::memory_order_relaxed);
    total_.store(total, std::memory_order_relaxed);
    stage_.store(s, std::memory_order_relaxed);
    checkpoint();
}

void progress::set_total(std::uint64_t total) { total_.store(total, std::memory_order_relaxed); }

void progress::advance(std::uint64_t n) {
    // Separate load and store, not one atomic add: the count stays exact only while one thread at
    // a time advances.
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
