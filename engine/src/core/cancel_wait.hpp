// A condition variable whose waits also end at a cancel of a progress, at
// the cancel itself: no timed wait, no look every few milliseconds. Its own
// mutex orders the cancel's wake-up with the wait's last look at the cancel,
// so that neither is lost (the way the standard's condition_variable_any
// hears a stop token, which not every platform's library has).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "engine/progress.hpp"

namespace engine::detail {

class condition_with_cancel {
public:
    void notify_all() {
        const std::lock_guard<std::mutex> hold(*inner_);
        cv_.notify_all();
    }

    // Waits, lock held, until ready() or a cancel of p; the value of ready()
    // at the end (false: cancelled).
    template <class Ready>
    bool wait(std::unique_lock<std::mutex>& lock, const progress& p, Ready ready) {
        if (p.cancel_requested()) return ready();
        const std::shared_ptr<std::mutex> inner = inner_;
        const progress::listener heard(p, [inner, this] {
            const std::lock_guard<std::mutex> hold(*inner);
            cv_.notify_all();
        });
        while (!ready()) {
            std::unique_lock<std::mutex> mine(*inner);
            if (p.cancel_requested()) return false;
            lock.unlock();
            cv_.wait(mine);
            mine.unlock();
            lock.lock();
        }
        return true;
    }

    // Waits, lock held, until ready().
    template <class Ready>
    void wait(std::unique_lock<std::mutex>& lock, Ready ready) {
        while (!ready()) wait(lock);
    }

    // Waits, lock held, for the next notify.
    void wait(std::unique_lock<std::mutex>& lock) {
        std::unique_lock<std::mutex> mine(*inner_);
        lock.unlock();
        cv_.wait(mine);
        mine.unlock();
        lock.lock();
    }

private:
    std::shared_ptr<std::mutex> inner_ = std::make_shared<std::mutex>();
    std::condition_variable cv_;
};

}  // namespace engine::detail
