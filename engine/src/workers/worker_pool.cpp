#include "workers/worker_pool.hpp"

#include <algorithm>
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

void worker_pool::submit_first(std::function<void()> task) {
    {
        const std::lock_guard lock(m_);
        tasks_.push_front(std::move(task));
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

// What a split_work shares with the tasks it hands out, which may start
// after it has ended (and then find no part left).
struct split_work::state {
    std::function<void(std::size_t)> run;
    std::size_t parts = 0;
    std::atomic<std::size_t> next{0};  // the next part to take
    std::mutex m;
    std::condition_variable cv;
    std::size_t done = 0;  // parts ended, failed or not
    std::size_t failed = 0;
    std::exception_ptr failure;  // of the part numbered failed

    // Runs parts until none is left.
    void take() {
        for (;;) {
            const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
            if (k >= parts) return;
            std::exception_ptr e;
            try {
                run(k);
            } catch (...) {
                e = std::current_exception();
            }
            const std::lock_guard lock(m);
            if (e && (!failure || k < failed)) {
                failure = e;
                failed = k;
            }
            ++done;
            cv.notify_all();
        }
    }
};

split_work::split_work(worker_pool& pool, std::size_t parts, std::function<void(std::size_t)> run, unsigned helpers)
    : st_(std::make_shared<state>()) {
    st_->run = std::move(run);
    st_->parts = parts;
    for (unsigned i = 0; i < helpers && i + 1 < parts; ++i) pool.submit_first([st = st_] { st->take(); });
}

split_work::~split_work() {
    // the parts taken so far are those below what next was
    const std::size_t taken = std::min(st_->next.exchange(st_->parts), st_->parts);
    std::unique_lock lock(st_->m);
    st_->cv.wait(lock, [&] { return st_->done >= taken; });
}

void split_work::finish() {
    st_->take();
    std::unique_lock lock(st_->m);
    st_->cv.wait(lock, [&] { return st_->done == st_->parts; });
    if (st_->failure) std::rethrow_exception(st_->failure);
}

}  // namespace engine::detail
