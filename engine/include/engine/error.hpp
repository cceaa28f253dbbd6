// The one error type of the engine. Every failure of an engine operation is
// raised through fail(); callers catch engine::error (or std::exception). A
// step stopped on request (engine::progress::cancel) raises it as well, marked
// as cancelled.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace engine {

class error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;

    // The step was asked to stop: nothing went wrong, and nothing is left behind.
    bool cancelled() const noexcept { return cancelled_; }
    static error cancellation();

private:
    bool cancelled_ = false;
};

[[noreturn]] void fail(const std::string& what);
[[noreturn]] void failcancelled();

// True only for an engine::error that reports a cancel.
bool iscancel(const std::exception_ptr& failure) noexcept;

}  // namespace engine
