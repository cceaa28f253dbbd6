// Threads that run the tasks handed to them, in the order handed in: the
// parallel bzip2 reader's decoding threads (which the applier's adds share)
// and the delta maker's; and work split into parts that a pool's threads
// and the one who waits for it run side by side.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace engine::detail {

class worker_pool {
public:
    // A pool of threads threads; throws what starting a thread throws (the
    // threads already started are stopped first).
    explicit worker_pool(unsigned threads = 0);
    // Stops the threads once their current tasks end; tasks not started are
    // dropped.
    ~worker_pool();
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;

    // Adds threads up to threads in all, as many as the system gives (a
    // task then waits longer for a thread).
    void grow(unsigned threads);

    // Runs task on the first free thread.
    void submit(std::function<void()> task);
    // The same, ahead of the tasks waiting: for short work someone waits on.
    void submit_first(std::function<void()> task);

private:
    void run();
    void stop();

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    bool stop_ = false;
};

// One piece of work cut into parts (0 to parts - 1), run by a few of a
// pool's threads and by whoever calls finish(): that one runs the parts no
// thread has taken yet, so a pool busy with other tasks delays nothing. The
// parts must not share what they change.
class split_work {
public:
    // Hands helpers tasks to pool, ahead of those waiting there, each running
    // parts until none is left (none with 0 helpers: finish() runs them all).
    split_work(worker_pool& pool, std::size_t parts, std::function<void(std::size_t part)> run, unsigned helpers);
    // Waits for the parts running now; those not started never run.
    ~split_work();
    split_work(const split_work&) = delete;
    split_work& operator=(const split_work&) = delete;

    // Runs the parts left, waits until every part is done and throws what
    // the first part that failed threw (the part of the lowest number).
    void finish();

private:
    struct state;
    std::shared_ptr<state> st_;
};

}  // namespace engine::detail
