/*
 * Reserves, hints, then zero-fills: resize() must come last, as it touches the pages.
 */
#include "platform/largebuffer.hpp"

#include "platform/platform.hpp"

namespace engine::detail {

bytes large_buffer(std::size_t n) {
    bytes b;
    b.reserve(n);
    platform::huge_pages(b.data(), n);
    b.resize(n);
    return b;
}

}  // namespace engine::detail
