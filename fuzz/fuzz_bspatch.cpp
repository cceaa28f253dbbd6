// BSDIFF40 application. Input: a u16 (little-endian) old length, that many
// old bytes (fewer if the input ends), then the delta. The new data go to a
// sink that only counts them and stops the run past a cap, so a delta that
// asks for gigabytes costs no more than the cap.
//
// The three streams are decoded by the plain sequential reader: the delta's
// parsing is what is measured here, not the decoding threads, which have a
// target of their own (fuzz_bz2par) and must give the same bytes and failures.
#include <algorithm>
#include <cstdlib>
#include <span>

#include "bzip2/bz2memory.hpp"
#include "delta/bspatchstreams.hpp"
#include "engine/error.hpp"

namespace {

constexpr std::uint64_t cap = std::uint64_t{8} << 20;

struct capped {};

// the decoders' memory, kept from one input to the next (under
// AddressSanitizer every large allocation is a fresh mapping)
const engine::detail::bz2_memory_hold kept;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t old_len = std::min<std::size_t>(data[0] | data[1] << 8, size - 2);
    const std::span<const std::uint8_t> old(data + 2, old_len);
    const std::span<const std::uint8_t> patch(data + 2 + old_len, size - 2 - old_len);
    // the new size the header fixes: nothing may be produced beyond it
    std::uint64_t fixed = ~std::uint64_t{0};
    if (patch.size() >= 32) {
        fixed = 0;
        for (int i = 7; i >= 0; --i) fixed = fixed << 8 | patch[24 + static_cast<std::size_t>(i)];
        if (fixed >> 63) fixed = 0;  // negative: nothing may be produced
    }
    std::uint64_t produced = 0;
    try {
        const std::uint64_t new_size = engine::detail::apply_bsdiff(
            old, patch,
            [&](const std::uint8_t*, std::size_t n) {
                produced += n;
                if (produced > fixed) std::abort();
                if (produced > cap) throw capped{};
            },
            engine::detail::stream_decoding::sequential);
        if (new_size != produced) std::abort();
    } catch (const engine::error&) {
    } catch (const capped&) {
    }
    return 0;
}
