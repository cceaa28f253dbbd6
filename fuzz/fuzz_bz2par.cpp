// The parallel bzip2 reader against the plain one: how it splits a stream at
// its block markers, joins segments cut by false markers, keeps or hands over
// large blocks and hands the rest of a bad stream to the plain reader. Both
// readers are read by the same sequence of calls; every call must return the
// same bytes, or fail with the same message, as the plain reader's. The input
// (reader settings, false markers, a stream or the description of one) is
// laid out in testkit/bz2parcase.hpp.
#include <cstdlib>

#include "bzip2/bz2memory.hpp"
#include "testkit/bz2parcase.hpp"

namespace {

// the decoders' and the compressor's memory, kept from one input to the next
// (under AddressSanitizer every large allocation is a fresh mapping)
const engine::detail::bz2_memory_hold kept;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::bz2par_case c;
    if (!fuzz::bz2par_input(data, size, c)) return 0;
    const fuzz::bz2par_outcome plain = fuzz::read_plain(c);
    if (fuzz::read_parallel(c) != plain) std::abort();
    return 0;
}
