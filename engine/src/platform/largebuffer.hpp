// Buffers for whole files of a hundred megabytes and more.
#pragma once

#include <cstddef>

#include "engine/types.hpp"

namespace engine::detail {

// A zero-filled byte string of n bytes. A large one is marked for transparent
// huge pages before it is first touched, so that filling it costs one page
// fault per 2 MiB instead of one per 4 KiB (on a virtual machine the faults
// otherwise cost more than reading and decrypting the data). Throws
// std::bad_alloc or std::length_error like any vector.
bytes large_buffer(std::size_t n);

}  // namespace engine::detail
