#include "bzip2/bz2memory.hpp"

#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace engine::detail {
namespace {

// Enough for the decoders of a reader and of the blocks decoded ahead at
// once on a few threads (a state and a table each).
constexpr std::size_t kept_limit = 6;

// Each buffer starts with its size, since libbz2's free call does not say it.
constexpr std::size_t prefix = alignof(std::max_align_t);

struct memory {
    std::mutex m;
    std::size_t holds = 0;
    std::vector<void*> kept;  // whole buffers, prefix included
};

memory& shared() {
    // never destroyed: a decoder on a pool thread may end while the program exits
    static memory* const mem = new memory;
    return *mem;
}

std::size_t size_of_buffer(void* buffer) { return *static_cast<std::size_t*>(buffer); }

}  // namespace

void* kept_alloc(std::size_t n) {
    memory& mem = shared();
    {
        const std::lock_guard lock(mem.m);
        for (auto it = mem.kept.begin(); it != mem.kept.end(); ++it) {
            if (size_of_buffer(*it) == n) {
                void* const buffer = *it;
                mem.kept.erase(it);
                return static_cast<std::byte*>(buffer) + prefix;
            }
        }
    }
    void* const buffer = std::malloc(prefix + n);
    if (buffer == nullptr) return nullptr;
    *static_cast<std::size_t*>(buffer) = n;
    return static_cast<std::byte*>(buffer) + prefix;
}

void kept_free(void* p) noexcept {
    if (p == nullptr) return;
    void* const buffer = static_cast<std::byte*>(p) - prefix;
    memory& mem = shared();
    {
        const std::lock_guard lock(mem.m);
        if (mem.holds > 0 && mem.kept.size() < kept_limit) {
            mem.kept.push_back(buffer);
            return;
        }
    }
    std::free(buffer);
}

namespace {

void* allocate(void*, int items, int size) {
    if (items < 0 || size < 0) return nullptr;
    return kept_alloc(static_cast<std::size_t>(items) * static_cast<std::size_t>(size));
}

void release(void*, void* p) { kept_free(p); }

}  // namespace

bz2_memory_hold::bz2_memory_hold() {
    memory& mem = shared();
    const std::lock_guard lock(mem.m);
    ++mem.holds;
}

bz2_memory_hold::~bz2_memory_hold() {
    memory& mem = shared();
    std::vector<void*> freed;
    {
        const std::lock_guard lock(mem.m);
        if (--mem.holds == 0) freed.swap(mem.kept);
    }
    for (void* const buffer : freed) std::free(buffer);
}

void use_kept_memory(bz_stream& z) {
    z.bzalloc = allocate;
    z.bzfree = release;
    z.opaque = nullptr;
}

std::size_t bz2_kept_bytes() {
    memory& mem = shared();
    const std::lock_guard lock(mem.m);
    std::size_t total = 0;
    for (void* const buffer : mem.kept) total += size_of_buffer(buffer);
    return total;
}

}  // namespace engine::detail
