#include "bzip2/bz2blockdecoder.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "bzip2/bz2memory.hpp"

namespace engine::detail {
namespace {

// One bzip2 block, bit by bit after the stream's 32-bit header ("BZh" and
// the level), as libbz2 reads it:
//
//   bits        contents
//   48          block marker 0x314159265359
//   32          CRC of the block's output
//   1           randomised (never written since 2000: declined here)
//   24          origin pointer: the row of the original string in the
//               sorted rotations
//   16 + 16*k   symbol map: which of 16 ranges of byte values are used,
//               then for each used range which of its 16 values
//   3           tables: 2 to 6 Huffman tables
//   15          selectors: at least 1; past 18002 they are read and dropped
//   ...         each selector: the index of its table, move-to-front coded,
//               in unary (a 1 per step, then a 0)
//   ...         each table: a 5-bit start length, then for each symbol its
//               length as steps from the one before (1 then 0: longer, 1 then
//               1: shorter, 0: this one), lengths of 1 to 20
//   ...         the symbols, 50 per selector, each in its selector's table:
//               RUNA and RUNB (a run of the front byte, its length in
//               bijective base 2), move-to-front positions 1.., the
//               end-of-block symbol
//
// The symbols give at most level * 100000 bytes, whose inverse
// Burrows-Wheeler transform from the origin pointer gives the block's bytes
// before its last stage: four equal bytes followed by a count byte stand for
// four plus count of them.
//
// Every check libbz2 makes before producing bytes is made here too, and some
// more; a failed one declines the block, so that libbz2 decodes it and fails
// as it does. Producing the bytes follows libbz2's own steps, so that the
// bytes and the point of failure are the same.

constexpr std::uint64_t block_magic = 0x314159265359;
constexpr std::uint64_t end_magic = 0x177245385090;
constexpr int run_a = 0;
constexpr int run_b = 1;
constexpr int group_size = 50;
constexpr int max_groups = 6;
constexpr int max_alpha = 258;
constexpr int max_code_len = 23;
constexpr int max_selectors = 18002;

using crc_table = std::array<std::array<std::uint32_t, 256>, 8>;

const crc_table& crc_tables() {
    static const crc_table t = [] {
        crc_table c{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t r = i << 24;
            for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) != 0 ? (r << 1) ^ 0x04C11DB7u : r << 1;
            c[0][i] = r;
        }
        for (std::size_t k = 1; k < 8; ++k)
            for (std::size_t i = 0; i < 256; ++i) c[k][i] = (c[k - 1][i] << 8) ^ c[0][c[k - 1][i] >> 24];
        return c;
    }();
    return t;
}

// Bits of a byte string, most significant first.
class bit_reader {
public:
    explicit bit_reader(std::span<const std::uint8_t> d) : d_(d), bits_(std::uint64_t{d.size()} * 8) {}
    // count: 1 to 32; false past the end
    bool get(unsigned count, std::uint32_t& value) {
        if (pos_ + count > bits_) return false;
        const auto at = static_cast<std::size_t>(pos_ >> 3);
        std::uint64_t w = 0;
        if (at + 8 <= d_.size()) {
            std::memcpy(&w, d_.data() + at, 8);
            if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
        } else {
            for (std::size_t i = 0; i < 8; ++i) w = (w << 8) | (at + i < d_.size() ? d_[at + i] : 0);
        }
        value = static_cast<std::uint32_t>((w << (pos_ & 7)) >> (64 - count));
        pos_ += count;
        return true;
    }
    bool bit(std::uint32_t& value) { return get(1, value); }
    std::uint64_t pos() const { return pos_; }
    void seek(std::uint64_t pos) { pos_ = pos; }

private:
    std::span<const std::uint8_t> d_;
    std::uint64_t bits_;
    std::uint64_t pos_ = 0;
};

}  // namespace

namespace {

// The CRC after 64 zero bytes, from any state c: the state's bytes looked up
// in turn, as the eight-byte step does for eight (the CRC is linear in its
// state). A diff block's output is mostly runs of zeros.
using zeros_table = std::array<std::array<std::uint32_t, 256>, 4>;

const zeros_table& zeros_tables() {
    static const zeros_table z = [] {
        const crc_table& t = crc_tables();
        auto eight_zeros = [&t](std::uint32_t c) {
            return t[7][c >> 24] ^ t[6][(c >> 16) & 0xFF] ^ t[5][(c >> 8) & 0xFF] ^ t[4][c & 0xFF];
        };
        zeros_table out{};
        for (std::size_t k = 0; k < 4; ++k)
            for (std::uint32_t v = 0; v < 256; ++v) {
                std::uint32_t c = v << (24 - 8 * k);
                for (int i = 0; i < 8; ++i) c = eight_zeros(c);
                out[k][v] = c;
            }
        return out;
    }();
    return z;
}

bool all_zero(const std::uint8_t* p) {
    std::uint64_t any = 0;
    for (std::size_t i = 0; i < 64; i += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, p + i, 8);
        any |= w;
    }
    return any == 0;
}

}  // namespace

std::uint32_t bz2_crc(std::uint32_t crc, const std::uint8_t* p, std::size_t n) noexcept {
    const crc_table& t = crc_tables();
    const zeros_table& z = zeros_tables();
    auto eight = [&t](std::uint32_t c, const std::uint8_t* q) {
        const std::uint32_t one = c ^ (std::uint32_t{q[0]} << 24 | std::uint32_t{q[1]} << 16 |
                                       std::uint32_t{q[2]} << 8 | std::uint32_t{q[3]});
        return t[7][one >> 24] ^ t[6][(one >> 16) & 0xFF] ^ t[5][(one >> 8) & 0xFF] ^ t[4][one & 0xFF] ^ t[3][q[4]] ^
               t[2][q[5]] ^ t[1][q[6]] ^ t[0][q[7]];
    };
    for (; n >= 64; p += 64, n -= 64) {
        if (all_zero(p)) {
            crc = z[0][crc >> 24] ^ z[1][(crc >> 16) & 0xFF] ^ z[2][(crc >> 8) & 0xFF] ^ z[3][crc & 0xFF];
            continue;
        }
        for (std::size_t i = 0; i < 64; i += 8) crc = eight(crc, p + i);
    }
    for (; n >= 8; p += 8, n -= 8) crc = eight(crc, p);
    for (; n > 0; ++p, --n) crc = (crc << 8) ^ t[0][(crc >> 24) ^ *p];
    return crc;
}

struct bz2_block_decoder::state {
    std::span<const std::uint8_t> stream;
    std::uint32_t stored = 0;     // the block's CRC
    std::uint64_t eobbit = 0;     // first bit after the end-of-block symbol
    std::uint32_t bound = 0;      // level * 100000
    std::uint32_t* tt = nullptr;  // from the kept memory
    std::size_t ttsize = 0;
    // the last stage's state, as libbz2 keeps it
    std::uint32_t tpos = 0;
    std::int32_t nblock_used = 0;
    std::int32_t save_nblock = 0;
    std::int32_t k0 = 0;
    std::uint8_t outch = 0;
    std::int32_t out_len = 0;
    std::uint32_t crc = 0xFFFFFFFFu;
    bool finished = false;
    outcome last = outcome::more;

    state() = default;
    ~state() { kept_free(tt); }
    state(const state&) = delete;
    state& operator=(const state&) = delete;

    bool decode();
    bool trailer_follows() const;
};

// The symbols up to the end of block, into tt; false when declined.
bool bz2_block_decoder::state::decode() {
    bit_reader in(stream);
    std::uint32_t v = 0;
    if (!in.get(24, v) || v != 0x425A68u) return false;  // "BZh"
    if (!in.get(8, v) || v < '1' || v > '9') return false;
    bound = (v - '0') * 100000u;
    std::uint32_t hi = 0, lo = 0;
    if (!in.get(24, hi) || !in.get(24, lo) || ((std::uint64_t{hi} << 24) | lo) != block_magic) return false;
    if (!in.get(32, stored)) return false;
    if (!in.bit(v) || v != 0) return false;  // randomised
    std::uint32_t origptr = 0;
    if (!in.get(24, origptr) || origptr > 10 + bound) return false;

    std::uint32_t used16 = 0;
    if (!in.get(16, used16)) return false;
    std::array<std::uint8_t, 256> unseq{};
    int in_use = 0;
    for (int i = 0; i < 16; ++i) {
        if ((used16 >> (15 - i) & 1u) == 0) continue;
        std::uint32_t used = 0;
        if (!in.get(16, used)) return false;
        for (int j = 0; j < 16; ++j)
            if ((used >> (15 - j) & 1u) != 0)
                unseq[static_cast<std::size_t>(in_use++)] = static_cast<std::uint8_t>(i * 16 + j);
    }
    if (in_use == 0) return false;
    const int alpha = in_use + 2;

    std::uint32_t groups = 0, selectors = 0;
    if (!in.get(3, groups) || groups < 2 || groups > max_groups) return false;
    if (!in.get(15, selectors) || selectors < 1) return false;
    std::vector<std::uint8_t> selector(std::min<std::uint32_t>(selectors, max_selectors));
    std::array<std::uint8_t, max_groups> order{0, 1, 2, 3, 4, 5};
    for (std::uint32_t i = 0; i < selectors; ++i) {
        std::uint32_t j = 0;
        for (;;) {
            if (!in.bit(v)) return false;
            if (v == 0) break;
            if (++j >= groups) return false;
        }
        if (i < max_selectors) {  // move to front
            const std::uint8_t g = order[j];
            for (; j > 0; --j) order[j] = order[j - 1];
            order[0] = g;
            selector[i] = g;
        }
    }
    if (selectors > max_selectors) selectors = max_selectors;

    // Huffman tables: canonical codes, decoded as libbz2 does (the shortest
    // length's bits, then one more bit at a time until under the limit).
    struct table {
        std::array<std::int32_t, max_code_len> limit{}, base{};
        std::array<std::int32_t, max_alpha> perm{};
        int min_len = 0, count = 0;
    };
    std::array<table, max_groups> tables;
    for (std::uint32_t t = 0; t < groups; ++t) {
        std::array<std::uint8_t, max_alpha> len{};
        std::uint32_t curr = 0;
        if (!in.get(5, curr)) return false;
        for (int i = 0; i < alpha; ++i) {
            for (;;) {
                if (curr < 1 || curr > 20) return false;
                if (!in.bit(v)) return false;
                if (v == 0) break;
                if (!in.bit(v)) return false;
                curr = v == 0 ? curr + 1 : curr - 1;
            }
            len[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(curr);
        }
        table& tb = tables[t];
        int min_len = 32, max_len = 0;
        for (int i = 0; i < alpha; ++i) {
            min_len = std::min<int>(min_len, len[static_cast<std::size_t>(i)]);
            max_len = std::max<int>(max_len, len[static_cast<std::size_t>(i)]);
        }
        int pp = 0;
        for (int i = min_len; i <= max_len; ++i)
            for (int j = 0; j < alpha; ++j)
                if (len[static_cast<std::size_t>(j)] == i) tb.perm[static_cast<std::size_t>(pp++)] = j;
        for (int i = 0; i < alpha; ++i) ++tb.base[static_cast<std::size_t>(len[static_cast<std::size_t>(i)] + 1)];
        for (std::size_t i = 1; i < max_code_len; ++i) tb.base[i] += tb.base[i - 1];
        std::int32_t vec = 0;
        for (int i = min_len; i <= max_len; ++i) {
            vec += tb.base[static_cast<std::size_t>(i + 1)] - tb.base[static_cast<std::size_t>(i)];
            tb.limit[static_cast<std::size_t>(i)] = vec - 1;
            vec <<= 1;
        }
        for (int i = min_len + 1; i <= max_len; ++i)
            tb.base[static_cast<std::size_t>(i)] =
                ((tb.limit[static_cast<std::size_t>(i - 1)] + 1) << 1) - tb.base[static_cast<std::size_t>(i)];
        tb.min_len = min_len;
        tb.count = pp;
    }

    // The symbols.
    const int eob = in_use + 1;
    std::uint32_t group = 0;
    int left = 0;
    const table* tb = nullptr;
    auto symbol = [&](int& sym) {
        if (left == 0) {
            if (group >= selectors) return false;
            tb = &tables[selector[group++]];
            left = group_size;
        }
        --left;
        int zn = tb->min_len;
        std::uint32_t bits = 0;
        if (!in.get(static_cast<unsigned>(zn), bits)) return false;
        auto zvec = static_cast<std::int32_t>(bits);
        for (;;) {
            if (zn > 20) return false;
            if (zvec <= tb->limit[static_cast<std::size_t>(zn)]) break;
            ++zn;
            if (!in.bit(bits)) return false;
            zvec = (zvec << 1) | static_cast<std::int32_t>(bits);
        }
        const std::int32_t k = zvec - tb->base[static_cast<std::size_t>(zn)];
        if (k < 0 || k >= tb->count) return false;
        sym = tb->perm[static_cast<std::size_t>(k)];
        return true;
    };

    if (tt == nullptr || ttsize < bound) {
        kept_free(tt);
        tt = static_cast<std::uint32_t*>(kept_alloc(std::size_t{bound} * sizeof(std::uint32_t)));
        ttsize = tt != nullptr ? bound : 0;
        if (tt == nullptr) return false;  // libbz2 then fails for want of memory, or finds some
    }
    std::array<std::uint8_t, 256> mtf{};
    for (std::size_t i = 0; i < 256; ++i) mtf[i] = static_cast<std::uint8_t>(i);
    std::array<std::uint32_t, 257> cftab{};
    std::uint32_t nblock = 0;
    int sym = 0;
    if (!symbol(sym)) return false;
    while (sym != eob) {
        if (sym == run_a || sym == run_b) {
            std::int64_t es = -1;
            std::int64_t n = 1;
            do {
                if (n >= 2 * 1024 * 1024) return false;
                es += (sym + 1) * n;
                n *= 2;
                if (!symbol(sym)) return false;
            } while (sym == run_a || sym == run_b);
            ++es;
            const std::uint8_t uc = unseq[mtf[0]];
            if (es > std::int64_t{bound} - nblock) return false;
            std::fill_n(tt + nblock, static_cast<std::size_t>(es), uc);
            cftab[std::size_t{uc} + 1] += static_cast<std::uint32_t>(es);
            nblock += static_cast<std::uint32_t>(es);
            continue;
        }
        if (nblock >= bound) return false;
        const auto nn = static_cast<std::size_t>(sym - 1);
        const std::uint8_t s = mtf[nn];
        std::memmove(mtf.data() + 1, mtf.data(), nn);
        mtf[0] = s;
        const std::uint8_t uc = unseq[s];
        ++cftab[std::size_t{uc} + 1];
        tt[nblock++] = uc;
        if (!symbol(sym)) return false;
    }
    eobbit = in.pos();
    if (origptr >= nblock) return false;

    // the inverse transform: tt[i] >> 8 is the row that follows row i
    for (std::size_t i = 1; i <= 256; ++i) cftab[i] += cftab[i - 1];
    for (std::uint32_t i = 0; i < nblock; ++i) {
        const std::uint8_t uc = static_cast<std::uint8_t>(tt[i] & 0xFF);
        tt[cftab[uc]++] |= i << 8;
    }
    tpos = tt[origptr] >> 8;
    if (tpos >= bound) return false;
    tpos = tt[tpos];
    k0 = static_cast<std::int32_t>(tpos & 0xFF);
    tpos >>= 8;
    nblock_used = 1;
    save_nblock = static_cast<std::int32_t>(nblock);
    return trailer_follows();
}

// Whether the wrapper's end marker follows the end-of-block symbol: libbz2
// reads it there once the block's bytes are out. A block marker there would
// start another block, which this decoder leaves to libbz2.
bool bz2_block_decoder::state::trailer_follows() const {
    bit_reader in(stream);
    in.seek(eobbit);
    std::uint32_t hi = 0, lo = 0;
    if (!in.get(24, hi) || !in.get(24, lo)) return true;  // cut short: a failure, told after the bytes
    return ((std::uint64_t{hi} << 24) | lo) != block_magic;
}

bz2_block_decoder::bz2_block_decoder() : s_(std::make_unique<state>()) {}
bz2_block_decoder::~bz2_block_decoder() = default;

bool bz2_block_decoder::start(std::span<const std::uint8_t> stream) {
    s_->stream = stream;
    s_->finished = false;
    s_->crc = 0xFFFFFFFFu;
    s_->out_len = 0;
    s_->outch = 0;
    return s_->decode();
}

std::uint64_t bz2_block_decoder::consumed() const {
    if (s_->finished) return s_->stream.size();
    return (s_->eobbit + 7) / 8;
}

bz2_block_decoder::outcome bz2_block_decoder::step(std::uint8_t* dst, std::size_t n, std::size_t& produced) {
    state& s = *s_;
    produced = 0;
    if (s.finished) return s.last;
    // libbz2's last stage, step for step; a run goes out at once
    std::uint8_t* out = dst;
    std::size_t avail = n;
    std::uint32_t tpos = s.tpos;
    std::int32_t used = s.nblock_used;
    std::int32_t k0 = s.k0;
    std::int32_t len = s.out_len;
    std::uint8_t ch = s.outch;
    const std::int32_t endpp = s.save_nblock + 1;
    const std::uint32_t* tt = s.tt;
    const std::uint32_t bound = s.bound;
    std::int32_t k1 = 0;
    bool corrupt = false;

#define BZ2BLOCK_GET(c)                           \
    if (tpos >= bound) {                          \
        corrupt = true;                           \
        goto stopped;                             \
    }                                             \
    tpos = tt[tpos];                              \
    (c) = static_cast<std::int32_t>(tpos & 0xFF); \
    tpos >>= 8;

    for (;;) {
        if (len > 0) {
            {
                const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(len - 1), avail);
                std::memset(out, ch, k);
                out += k;
                avail -= k;
                len -= static_cast<std::int32_t>(k);
                if (len > 1) goto stopped;  // no room left
            }
        one:
            if (avail == 0) {
                len = 1;
                goto stopped;
            }
            *out++ = ch;
            --avail;
        }
        if (used > endpp) {
            corrupt = true;
            goto stopped;
        }
        if (used == endpp) {
            len = 0;
            goto stopped;
        }
        ch = static_cast<std::uint8_t>(k0);
        BZ2BLOCK_GET(k1);
        ++used;
        if (k1 != k0) {
            k0 = k1;
            goto one;
        }
        if (used == endpp) goto one;
        len = 2;
        BZ2BLOCK_GET(k1);
        ++used;
        if (used == endpp) continue;
        if (k1 != k0) {
            k0 = k1;
            continue;
        }
        len = 3;
        BZ2BLOCK_GET(k1);
        ++used;
        if (used == endpp) continue;
        if (k1 != k0) {
            k0 = k1;
            continue;
        }
        BZ2BLOCK_GET(k1);
        ++used;
        len = k1 + 4;
        BZ2BLOCK_GET(k0);
        ++used;
    }
#undef BZ2BLOCK_GET

stopped:
    if (corrupt) {  // libbz2 fails without counting this call's bytes
        s.finished = true;
        s.last = outcome::bad;
        return outcome::bad;
    }
    produced = static_cast<std::size_t>(out - dst);
    s.crc = bz2_crc(s.crc, dst, produced);
    s.tpos = tpos;
    s.nblock_used = used;
    s.k0 = k0;
    s.out_len = len;
    s.outch = ch;
    if (used != endpp || len != 0) return outcome::more;

    // the block is out: its CRC, then the end marker and the combined CRC,
    // which for one block is the block's CRC
    s.finished = true;
    s.last = outcome::bad;
    if (~s.crc != s.stored) return outcome::bad;
    bit_reader in(s.stream);
    in.seek(s.eobbit);
    std::uint32_t hi = 0, lo = 0, combined = 0;
    if (!in.get(24, hi) || !in.get(24, lo) || ((std::uint64_t{hi} << 24) | lo) != end_magic) return outcome::bad;
    if (!in.get(32, combined) || combined != s.stored) return outcome::bad;
    s.last = outcome::end;
    return outcome::end;
}

}  // namespace engine::detail
