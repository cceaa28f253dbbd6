// The inputs of the parallel bzip2 reader's fuzz target (fuzz_bz2par), shared
// with the test that replays its regression corpus (tests/corpus/bz2par).
//
// Input:
//   byte 0   bits 0-1 threads - 1, bits 2-4 blocks decoded ahead - 1,
//            bits 5-6 read sizes (table below), bit 7 built stream
//   byte 1   largest block kept whole: 16 << (b % 10) bytes (the blocks are
//            small: some fit, some are handed over part decoded)
//   byte 2   bits 0-1 number of false markers, each a u32 (little-endian):
//            bit 31 an end-of-stream marker, bits 0-30 its bit position
//            modulo the stream's length in bits
//   then     the stream itself, or, for a built stream:
//              byte  level 1 + (b & 1), number of blocks b >> 4
//              per block: a u8 length and that many bytes of decoded data,
//                compressed by libbz2, which ends a block after each
//                (BZ_FLUSH): small blocks, many to a stream
//              the rest: u16 (little-endian) bit positions, modulo the
//                stream's length, whose bit is flipped; a last odd byte
//                cuts that many bytes off the end
// Each reader hands out at most 1 MiB: a block made of runs decodes to tens
// of MB, and the reader is then closed mid-stream. Levels stay low: a given
// stream's header level 3 to 9 is read as 1 (odd) or 2 (even). A decoder's
// state grows with the level, under AddressSanitizer every large allocation
// costs its whole size, and a segment the parallel reader does not know to be
// one whole block (a damaged end marker, a false marker) is decoded to its
// end before any of it is handed out: up to 46 MB at level 9, 5 MB at 1.
#pragma once

#include <bzlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bzip2/bz2memory.hpp"
#include "bzip2/bz2par.hpp"
#include "bzip2/bz2reader.hpp"
#include "engine/error.hpp"

namespace fuzz {

using bytes = std::vector<std::uint8_t>;

// The size of each read call, the last one repeated.
using read_sizes = std::array<std::size_t, 3>;

struct bz2par_case {
    engine::detail::bz2par_tuning tuning;
    read_sizes reads{};
    bytes stream;
};

// Everything a reader handed out until a short read, a failure or the cap.
struct bz2par_outcome {
    std::vector<std::size_t> reads;  // what each call returned
    bytes data;
    bool failed = false;
    std::string message;
    friend bool operator==(const bz2par_outcome&, const bz2par_outcome&) = default;
};

namespace detail {

constexpr std::size_t handout_cap = std::size_t{1} << 20;

constexpr std::array<read_sizes, 4> read_patterns = {{
    {65536, 65536, 65536},
    {1, 7, 4099},
    {200, 1, 199},
    {4096, 300, 1},
}};

// A multi-block stream made by libbz2: each piece ends its block (BZ_FLUSH).
inline bytes build(const std::uint8_t* p, std::size_t n) {
    if (n == 0) return {};
    const int level = 1 + (p[0] & 1);
    const std::size_t count = p[0] >> 4;
    ++p;
    --n;
    bz_stream z{};
    engine::detail::use_kept_memory(z);
    if (BZ2_bzCompressInit(&z, level, 0, 0) != BZ_OK) std::abort();
    bytes stream;
    std::array<char, 4096> out{};
    auto drive = [&](int action, int done) {
        for (;;) {
            z.next_out = out.data();
            z.avail_out = out.size();
            const int rc = BZ2_bzCompress(&z, action);
            stream.insert(stream.end(), out.data(), out.data() + (out.size() - z.avail_out));
            if (rc == done) return;
            if (rc < 0) std::abort();
        }
    };
    for (std::size_t i = 0; i < count && n > 0; ++i) {
        const std::size_t len = std::min<std::size_t>(p[0], n - 1);
        z.next_in = const_cast<char*>(reinterpret_cast<const char*>(p + 1));
        z.avail_in = static_cast<unsigned>(len);
        drive(BZ_FLUSH, BZ_RUN_OK);
        p += 1 + len;
        n -= 1 + len;
    }
    drive(BZ_FINISH, BZ_STREAM_END);
    BZ2_bzCompressEnd(&z);
    for (; n >= 2; p += 2, n -= 2) {
        const std::uint64_t bit = (std::uint64_t{p[0]} | std::uint64_t{p[1]} << 8) % (stream.size() * 8);
        stream[bit / 8] = static_cast<std::uint8_t>(stream[bit / 8] ^ (0x80u >> (bit % 8)));
    }
    if (n == 1) stream.resize(stream.size() - std::min<std::size_t>(p[0], stream.size()));
    return stream;
}

}  // namespace detail

// The case an input describes; none for fewer than 3 bytes.
inline bool bz2par_input(const std::uint8_t* data, std::size_t size, bz2par_case& c) {
    if (size < 3) return false;
    c.tuning.threads = 1 + (data[0] & 3u);
    c.tuning.window = 1 + (data[0] >> 2 & 7u);
    c.tuning.keep = std::size_t{16} << (data[1] % 10);
    c.reads = detail::read_patterns[data[0] >> 5 & 3u];
    const bool built = (data[0] & 0x80) != 0;
    const std::size_t ndecoys = data[2] & 3u;
    std::size_t at = 3;
    std::vector<std::uint32_t> decoys;
    for (std::size_t i = 0; i < ndecoys && at + 4 <= size; ++i, at += 4)
        decoys.push_back(static_cast<std::uint32_t>(data[at] | data[at + 1] << 8 | data[at + 2] << 16 |
                                                    static_cast<std::uint32_t>(data[at + 3]) << 24));
    c.stream = built ? detail::build(data + at, size - at) : bytes(data + at, data + size);
    if (!built && c.stream.size() >= 4 && c.stream[0] == 'B' && c.stream[1] == 'Z' && c.stream[2] == 'h' &&
        c.stream[3] >= '3' && c.stream[3] <= '9')
        c.stream[3] = (c.stream[3] & 1) != 0 ? '1' : '2';
    if (!c.stream.empty())
        for (const std::uint32_t d : decoys)
            c.tuning.decoys.push_back(
                engine::detail::bz2_marker{(d & 0x7FFFFFFFu) % (c.stream.size() * 8), (d >> 31) != 0});
    return true;
}

inline bz2par_outcome drain(engine::detail::bz2_reader& r, const read_sizes& sizes) {
    bz2par_outcome o;
    bytes buf;
    try {
        for (std::size_t i = 0; o.data.size() < detail::handout_cap; ++i) {
            const std::size_t chunk = sizes[std::min<std::size_t>(i, sizes.size() - 1)];
            buf.resize(chunk);
            const std::size_t got = r.read(buf.data(), chunk);
            o.reads.push_back(got);
            o.data.insert(o.data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
            if (got < chunk) break;
        }
    } catch (const engine::error& e) {
        o.failed = true;
        o.message = e.what();
    }
    return o;
}

inline bz2par_outcome read_plain(const bz2par_case& c) {
    const auto r = engine::detail::open_bz2(c.stream);
    return drain(*r, c.reads);
}

inline bz2par_outcome read_parallel(const bz2par_case& c) {
    const auto r = engine::detail::open_bz2_parallel(c.stream, c.tuning);
    return drain(*r, c.reads);
}

}  // namespace fuzz
