// Threads that run the tasks handed to them, in the order handed in: the
// parallel bzip2 reader's decoding threads and the delta maker's.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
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

private:
    void run();
    void stop();

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    bool stop_ = false;
};

}  // namespace engine::detail
