#include "largebuffer.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace engine::detail {

bytes largebuffer(std::size_t n) {
    bytes b;
    b.reserve(n);
#if defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    if (n >= 2 * huge) {
        // Only whole huge pages inside the allocation; the advice is a hint
        // and its failure changes nothing but speed.
        const auto start = reinterpret_cast<std::uintptr_t>(b.data());
        const std::uintptr_t first = (start + huge - 1) & ~(huge - 1);
        const std::uintptr_t last = (start + n) & ~(huge - 1);
        if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#endif
    b.resize(n);
    return b;
}

}  // namespace engine::detail
