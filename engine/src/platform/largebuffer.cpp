/*
 * Reserving allocates without writing, so the page hint precedes the zero fill.
 */
#include "platform/largebuffer.hpp"

#include "platform/platform.hpp"

namespace engine::detail {

bytes largebuffer(std::size_t n) {
    bytes b;
    b.reserve(n);
    platform::hugepages(b.data(), n);
    b.resize(n);
    return b;
}

}  // namespace engine::detail
