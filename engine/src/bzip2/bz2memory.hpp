// The memory bzip2 decoders allocate (libbz2's, and the tables of the
// engine's own block decoder), kept for the next decoder.
//
// Every decoder allocates its state and, at the first block, a table of up to
// 3.6 MB (level 9), and frees both when it ends; the parallel reader starts a
// decoder for every block. Windows' heap maps blocks that large afresh each
// time, and so do the sanitizers' allocators. While at least one hold lives,
// freed buffers are kept (a few, matched by their exact size) and handed to
// the next decoder that asks for that size; when the last hold ends they are
// freed, so an idle program keeps nothing.
#pragma once

#include <bzlib.h>

#include <cstddef>

namespace engine::detail {

class bz2_memory_hold {
public:
    bz2_memory_hold();
    ~bz2_memory_hold();
    bz2_memory_hold(const bz2_memory_hold&) = delete;
    bz2_memory_hold& operator=(const bz2_memory_hold&) = delete;
};

// Makes z allocate through the kept memory; call it before
// BZ2_bzDecompressInit (or BZ2_bzCompressInit: a compressor's buffers are
// kept the same way).
void use_kept_memory(bz_stream& z);

// n bytes from the kept memory (nothing when there is no memory left);
// given back with kept_free.
void* kept_alloc(std::size_t n);
void kept_free(void* p) noexcept;

// Bytes kept now, for tests.
std::size_t bz2_kept_bytes();

}  // namespace engine::detail
