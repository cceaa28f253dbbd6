/*
 * Builds and throws the engine's errors, and tells a cancellation from other failures by the flag
 * cancellation() sets.
 */
#include "engine/error.hpp"

#include <exception>

namespace engine {

error error::cancellation() {
    error e("cancelled");
    e.cancelled_ = true;
    return e;
}

void fail(const std::string& what) { throw error(what); }

void fail(fault f, const std::string& what) { throw error(f, what); }

void fail(fault f, std::error_code code, const std::string& what) { throw error(f, code, what); }

void fail_cancelled() { throw error::cancellation(); }

bool is_cancel(const std::exception_ptr& failure) noexcept {
    if (!failure) return false;
    // Rethrown to reach its type; the catch-all keeps foreign exceptions from escaping noexcept,
    // and they count as no cancel.
    try {
        std::rethrow_exception(failure);
    } catch (const error& e) {
        return e.cancelled();
    } catch (...) {
    }
    return false;
}

}  // namespace engine
