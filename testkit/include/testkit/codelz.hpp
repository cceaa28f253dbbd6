// The console's backward LZ form of an ExeFS .code, written for test dumps
// (the form engine::decompress_code reads, described there).
#pragma once

#include <cstdint>
#include <vector>

namespace testkit {

using bytes = std::vector<std::uint8_t>;

// code in the backward LZ form: a greedy compression from the end of code,
// stopped where decompressing in place stays safest (no write ever reaches
// bytes not read yet), the bytes before it left as they are, the footer's
// padding 0xFF up to a multiple of 4. Throws std::invalid_argument when code
// does not shrink.
bytes compress_code(const bytes& code);

}  // namespace testkit
