// Emscripten 3.1.6's C++ library predates std::jthread, which the engine
// uses as a thread joined on destruction. Put in front of every file of the
// web build (cmake/Web.cmake) only while the library lacks it; stop tokens
// are left out: the engine asks none of its threads to stop this way.
#pragma once

#include <version>

#if !defined(__cpp_lib_jthread)
#include <thread>
#include <utility>

namespace std {

class jthread {
public:
    jthread() noexcept = default;
    template <class F, class... Args>
    explicit jthread(F&& f, Args&&... args) : thread_(std::forward<F>(f), std::forward<Args>(args)...) {}
    ~jthread() {
        if (thread_.joinable()) thread_.join();
    }
    jthread(jthread&&) noexcept = default;
    jthread& operator=(jthread&& other) noexcept {
        if (thread_.joinable()) thread_.join();
        thread_ = std::move(other.thread_);
        return *this;
    }
    bool joinable() const noexcept { return thread_.joinable(); }
    void join() { thread_.join(); }
    void detach() { thread_.detach(); }

private:
    std::thread thread_;
};

}  // namespace std
#endif
