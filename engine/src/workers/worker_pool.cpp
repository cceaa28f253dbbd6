/*
 * Workers share one queue under a mutex: submit appends a task and wakes one worker, which takes
 * the oldest and runs it unlocked, until stop sets the flag and joins them.
 */
#include "workers/worker_pool.hpp"

#include <system_error>

namespace engine::detail {

worker_pool::worker_pool(unsigned threads) {
    try {
        while (threads_.size() < threads) threads_.emplace_back([this] { run(); });
    } catch (...) {
        // A joinable std::thread destroyed in threads_ would end the program, so those already
        // started are joined before rethrowing.
        stop();
        throw;
    }
}

worker_pool::~worker_pool() { stop(); }

void worker_pool::stop() {
    {
        const std::lock_guard lock(m_);
        stop_ = true;
    }
    // Joining happens with m_ released, since each worker must retake it to see stop_.
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void worker_pool::grow(unsigned threads) {
    const std::lock_guard lock(m_);
    try {
        while (threads_.size() < threads) threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
        // fewer threads: the tasks wait longer for one
    }
}

void worker_pool::submit(std::function<void()> task) {
    {
        const std::lock_guard lock(m_);
        tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
}

void worker_pool::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_);
            cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
            // Tested before the queue, so waiting tasks are left unrun.
            if (stop_) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // An exception leaving task would call std::terminate.
        task();
    }
}

}  // namespace engine::detail
