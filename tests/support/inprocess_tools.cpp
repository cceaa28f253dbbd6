/*
 * Makes and applies BSDIFF40 deltas, packs and unpacks bzip2, and encrypts with AES-128-CBC, all
 * in memory. The delta writer first finds runs of the new data that resemble the old, then turns
 * them into control triples, byte differences and literal bytes, each packed by the bzip2 function
 * below. The applier reads those three blocks side by side through one decompressor each, so it
 * need not unpack a whole block first. Input that is refused gives an empty optional, while a
 * library that cannot be set up, or input too large for its length type, throws.
 */
#include "inprocess_tools.hpp"

#include <bzlib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

namespace test_support::in_process {
namespace {

// ---------------------------------------------------------------- BSDIFF40 numbers

// 8-byte little-endian sign and magnitude, as BSDIFF40 stores its numbers.
void putofft(bytes& out, std::int64_t v) {
    // Adding 1 before the negation keeps the smallest 64-bit value from overflowing: -5 becomes 4,
    // then 5.
    std::uint64_t m = v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
    if (v < 0) m |= std::uint64_t{1} << 63;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(m >> (8 * i)));
}

// The number at p; "minus zero" reads as zero.
std::int64_t getofft(const std::uint8_t* p) {
    std::uint64_t m = 0;
    for (int i = 7; i >= 0; --i) m = (m << 8) | p[i];
    // With the sign bit cleared the magnitude fits a signed 64-bit number, and negating it cannot
    // overflow.
    const auto magnitude = static_cast<std::int64_t>(m & ~(std::uint64_t{1} << 63));
    return (m >> 63) != 0 ? -magnitude : magnitude;
}

// ---------------------------------------------------------------- delta writer

// new[new_at, new_at + length) is made from old[old_at, old_at + length).
struct run {
    std::size_t new_at, old_at, length;
};

// load64 reads exactly 16 bytes, so a smaller window would let it read past the end of the data.
constexpr std::size_t window = 16;  // bytes hashed, and the shortest match taken

// Mixes the 16 bytes at p into one number; memcpy because p may have any alignment. Different
// windows can share a slot, so a hit in the table is only a candidate until the bytes are
// compared.
std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t a = 0, b = 0;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    return a * 0x9E3779B97F4A7C15u ^ (b + 0x632BE59BD9B4E019u) * 0xC2B2AE3D27D4EB4Fu;
}

// Exact matches of at least one window, in the order of the new data, none
// overlapping; neighbours at the same distance between old and new are
// joined into one run (the bytes between them differ, the diff block says
// by how much).
std::vector<run> matches(std::span<const std::uint8_t> old, std::span<const std::uint8_t> updated) {
    std::vector<run> runs;
    if (old.size() < window || updated.size() < window) return runs;
    // The table keeps position + 1 in 32 bits, which has to fit.
    if (old.size() >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("bsdiff: old data too large");
    // The table gets at least twice as many slots as old has bytes, within 2^10 to 2^28: 3000
    // bytes need 6000 slots and get 8192.
    unsigned bits = 10;
    while ((std::size_t{1} << bits) < old.size() * 2 && bits < 28) ++bits;
    std::vector<std::uint32_t> table(std::size_t{1} << bits, 0);  // old position + 1; 0 for none
    const auto slot = [bits](const std::uint8_t* p) { return static_cast<std::size_t>(load64(p) >> (64 - bits)); };
    // A later position overwrites an earlier one in the same slot. A match lost that way makes the
    // delta larger, not wrong.
    for (std::size_t i = 0; i + window <= old.size(); ++i)
        table[slot(old.data() + i)] = static_cast<std::uint32_t>(i + 1);

    // Checks the bounds of old only; the loop below keeps p + window inside the new data.
    const auto same = [&](std::size_t new_at, std::size_t old_at) {
        return old_at + window <= old.size() && std::memcmp(updated.data() + new_at, old.data() + old_at, window) == 0;
    };
    for (std::size_t p = 0; p + window <= updated.size();) {
        // With a previous run from new 100 and old 40, p = 150 is tried against old 90 first.
        // Staying at that distance lets the runs be joined and saves a control triple.
        std::optional<std::size_t> found;
        // first where the previous run would go on, then anywhere
        if (!runs.empty() && runs.back().old_at + (p - runs.back().new_at) + window <= old.size() &&
            same(p, runs.back().old_at + (p - runs.back().new_at)))
            found = runs.back().old_at + (p - runs.back().new_at);
        else if (const std::uint32_t at = table[slot(updated.data() + p)]; at != 0 && same(p, at - 1))
            found = at - 1;
        if (!found) {
            ++p;
            continue;
        }
        // Grows forwards only, until the bytes differ or either side ends.
        std::size_t length = window;
        while (p + length < updated.size() && *found + length < old.size() &&
               updated[p + length] == old[*found + length])
            ++length;
        // Joining stretches the previous run over the differing bytes as well: a run of 20 from 0
        // and a match of 16 at 21 on both sides become one run of 37.
        if (!runs.empty() && runs.back().old_at + (p - runs.back().new_at) == *found)
            runs.back().length = p + length - runs.back().new_at;
        else
            runs.push_back({p, *found, length});
        p += length;
    }
    return runs;
}

// ---------------------------------------------------------------- delta reader

// One bzip2 block of a delta, from where the header puts it to the end of the
// delta (bspatch does not bound it by the lengths in the header): reads that
// the stream cannot fill, or that meet damage, fail.
class block_reader {
public:
    // Keeps a pointer into from, so the delta must outlive the reader.
    explicit block_reader(std::span<const std::uint8_t> from) {
        if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) throw std::runtime_error("BZ2_bzDecompressInit failed");
        stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(from.data()));
        stream_.avail_in =
            static_cast<unsigned>(std::min<std::size_t>(from.size(), std::numeric_limits<unsigned>::max()));
    }
    ~block_reader() { BZ2_bzDecompressEnd(&stream_); }
    // libbz2's state points back at its bz_stream, so a copy could not go on reading, and both
    // objects would release the same state.
    block_reader(const block_reader&) = delete;
    block_reader& operator=(const block_reader&) = delete;

    // n bytes into out (chunked by the caller to what an unsigned holds).
    bool read(std::uint8_t* out, std::size_t n) {
        if (n == 0) return true;
        // Past the end of the stream only reads of zero bytes succeed.
        if (ended_) return false;
        stream_.next_out = reinterpret_cast<char*>(out);
        stream_.avail_out = static_cast<unsigned>(n);
        for (;;) {
            const int r = BZ2_bzDecompress(&stream_);
            // The end may be reported by the same call that delivers the last byte wanted; that
            // read still succeeds.
            if (r == BZ_STREAM_END) {
                ended_ = true;
                return stream_.avail_out == 0;
            }
            if (r != BZ_OK) return false;
            if (stream_.avail_out == 0) return true;
            // Without this check the loop would spin: with no input left, libbz2 makes no progress
            // yet returns BZ_OK.
            if (stream_.avail_in == 0) return false;  // the delta ends inside the stream
        }
    }

private:
    bz_stream stream_{};
    bool ended_ = false;
};

// On overflow a holds the wrapped sum, so the callers give up at once.
bool add(std::int64_t& a, std::int64_t b) { return !__builtin_add_overflow(a, b, &a); }

}  // namespace

// A triple says how many diff bytes to add to old, how many extra bytes to copy, and how far to
// move in old afterwards. For runs {new 5, old 40, length 30} and {new 50, old 10, length 20} of
// 70 new bytes, the triples are (0, 5, 40), (30, 15, -60) and (20, 0, 0).
bytes bsdiff(std::span<const std::uint8_t> old, std::span<const std::uint8_t> updated) {
    const std::vector<run> runs = matches(old, updated);
    bytes ctrl, diff, extra;
    std::size_t old_pos = 0;  // where the next triple starts reading old
    const auto triple = [&](std::size_t diff_length, std::size_t extra_length, std::int64_t seek) {
        putofft(ctrl, static_cast<std::int64_t>(diff_length));
        putofft(ctrl, static_cast<std::int64_t>(extra_length));
        putofft(ctrl, seek);
    };
    const auto seek_to = [&old_pos](std::size_t to) {
        return static_cast<std::int64_t>(to) - static_cast<std::int64_t>(old_pos);
    };
    // the bytes before the first run come from the extra block
    const std::size_t first = runs.empty() ? updated.size() : runs.front().new_at;
    // The applier starts at old position 0, so this triple is needed to move elsewhere or to bring
    // bytes before the first run. Without runs it carries all of the new data; for empty new data
    // there is no triple.
    if (first > 0 || (!runs.empty() && runs.front().old_at != 0)) {
        triple(0, first, runs.empty() ? 0 : seek_to(runs.front().old_at));
        extra.insert(extra.end(), updated.begin(), updated.begin() + static_cast<std::ptrdiff_t>(first));
        if (!runs.empty()) old_pos = runs.front().old_at;
    }
    for (std::size_t k = 0; k < runs.size(); ++k) {
        const run& r = runs[k];
        // The difference wraps at 256 and the applier's sum wraps back: new 3 and old 250 store 9,
        // and 250 + 9 gives 3 again.
        for (std::size_t i = 0; i < r.length; ++i)
            diff.push_back(static_cast<std::uint8_t>(updated[r.new_at + i] - old[r.old_at + i]));
        const std::size_t gap_end = k + 1 < runs.size() ? runs[k + 1].new_at : updated.size();
        extra.insert(extra.end(), updated.begin() + static_cast<std::ptrdiff_t>(r.new_at + r.length),
                     updated.begin() + static_cast<std::ptrdiff_t>(gap_end));
        // The applier moves on in old by the diff length only, so the seek counts from the end of
        // the run.
        old_pos = r.old_at + r.length;
        triple(r.length, gap_end - r.new_at - r.length, k + 1 < runs.size() ? seek_to(runs[k + 1].old_at) : 0);
        if (k + 1 < runs.size()) old_pos = runs[k + 1].old_at;
    }

    const bytes zctrl = bzip2(ctrl), zdiff = bzip2(diff), zextra = bzip2(extra);
    bytes out = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    // The header gives the packed lengths of the control and diff blocks, then the unpacked size
    // of the result. The extra block needs no length, being the last.
    putofft(out, static_cast<std::int64_t>(zctrl.size()));
    putofft(out, static_cast<std::int64_t>(zdiff.size()));
    putofft(out, static_cast<std::int64_t>(updated.size()));
    for (const bytes* b : {&zctrl, &zdiff, &zextra}) out.insert(out.end(), b->begin(), b->end());
    return out;
}

std::optional<bytes> bspatch(std::span<const std::uint8_t> old, std::span<const std::uint8_t> patch) {
    if (patch.size() < 32 || std::memcmp(patch.data(), "BSDIFF40", 8) != 0) return std::nullopt;
    const std::int64_t ctrllength = getofft(patch.data() + 8), diff_length = getofft(patch.data() + 16),
                       new_size = getofft(patch.data() + 24);
    if (ctrllength < 0 || diff_length < 0 || new_size < 0) return std::nullopt;
    std::int64_t diff_at = 32, extra_at = 32;
    // The lengths come from the header and can be near the 64-bit maximum, so the sums are checked
    // before use.
    if (!add(diff_at, ctrllength) || !add(extra_at, ctrllength) || !add(extra_at, diff_length)) return std::nullopt;
    // each block runs from where the header puts it to the end of the delta
    const auto from = [&patch](std::int64_t at) {
        // A start past the end gives an empty span, so the refusal comes only when bytes are
        // wanted from that block.
        return patch.subspan(std::min(patch.size(), static_cast<std::size_t>(at)));
    };
    block_reader ctrl(from(32)), diffs(from(diff_at)), extras(from(extra_at));

    const auto old_size = static_cast<std::int64_t>(old.size());
    // Output grows by at most 1 MiB before its bytes are read, so a header claiming a huge size
    // does not cause one huge allocation. It also keeps each read within an unsigned.
    constexpr std::int64_t chunk = 1 << 20;
    bytes out;
    std::int64_t new_pos = 0, old_pos = 0;
    // A new size of 0 succeeds without reading a triple. A triple of two zero lengths adds
    // nothing, but uses up 24 control bytes.
    while (new_pos < new_size) {
        std::uint8_t buf[24];
        if (!ctrl.read(buf, sizeof buf)) return std::nullopt;
        const std::int64_t x = getofft(buf), y = getofft(buf + 8), z = getofft(buf + 16);

        // x bytes of the diff block, each added to the old byte across from it
        if (x < 0 || y < 0 || x > new_size - new_pos) return std::nullopt;
        std::int64_t end = old_pos;
        if (!add(end, x)) return std::nullopt;
        for (std::int64_t done = 0; done < x;) {
            const std::int64_t n = std::min(chunk, x - done);
            const std::size_t at = out.size();
            out.resize(at + static_cast<std::size_t>(n));
            if (!diffs.read(out.data() + at, static_cast<std::size_t>(n))) return std::nullopt;
            for (std::int64_t i = 0; i < n; ++i) {
                const std::int64_t o = old_pos + done + i;
                std::uint8_t& b = out[at + static_cast<std::size_t>(i)];
                // A seek can lead before or behind old; there the diff byte is kept as it is, as
                // if old held zeros.
                if (o >= 0 && o < old_size) b = static_cast<std::uint8_t>(b + old[static_cast<std::size_t>(o)]);
            }
            done += n;
        }
        new_pos += x;
        old_pos = end;

        // y bytes of the extra block as they are
        if (y > new_size - new_pos) return std::nullopt;
        for (std::int64_t done = 0; done < y;) {
            const std::int64_t n = std::min(chunk, y - done);
            const std::size_t at = out.size();
            out.resize(at + static_cast<std::size_t>(n));
            if (!extras.read(out.data() + at, static_cast<std::size_t>(n))) return std::nullopt;
            done += n;
        }
        new_pos += y;
        // Only an overflow is refused here, not a position outside old.
        if (!add(old_pos, z)) return std::nullopt;
    }
    return out;
}

bytes bzip2(std::span<const std::uint8_t> data, int level) {
    // Half the range leaves space for the margin added next, so room cannot wrap.
    if (data.size() > std::numeric_limits<unsigned>::max() / 2) throw std::length_error("bzip2: input too large");
    // Data that does not compress grows a little: 1000 bytes get room for 1610. The call then sets
    // room to the length written.
    auto room = static_cast<unsigned>(data.size() + data.size() / 100 + 600);
    bytes out(room);
    char none = 0;  // libbz2 takes no null pointer, even for no input
    char* const in = data.empty() ? &none : const_cast<char*>(reinterpret_cast<const char*>(data.data()));
    const int r = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &room, in,
                                           static_cast<unsigned>(data.size()), level, 0, 0);
    if (r != BZ_OK) throw std::runtime_error("BZ2_bzBuffToBuffCompress failed: " + std::to_string(r));
    out.resize(room);
    return out;
}

std::optional<bytes> bunzip2(std::span<const std::uint8_t> stream) {
    bytes out;
    std::size_t at = 0;
    bytes buf(1 << 16);
    // The first round runs even for empty input, which then fails as a stream cut short instead of
    // giving empty output.
    for (bool first = true; first || at < stream.size(); first = false) {
        bz_stream s{};
        if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) throw std::runtime_error("BZ2_bzDecompressInit failed");
        const std::unique_ptr<bz_stream, int (*)(bz_stream*)> closer(&s, BZ2_bzDecompressEnd);
        s.next_in = const_cast<char*>(reinterpret_cast<const char*>(stream.data() + at));
        s.avail_in = static_cast<unsigned>(stream.size() - at);
        for (;;) {
            s.next_out = reinterpret_cast<char*>(buf.data());
            s.avail_out = static_cast<unsigned>(buf.size());
            const int r = BZ2_bzDecompress(&s);
            out.insert(out.end(), buf.begin(), buf.end() - s.avail_out);
            if (r == BZ_STREAM_END) break;
            // what follows a complete stream and is not one is left alone
            if (r == BZ_DATA_ERROR_MAGIC && !first) return out;
            // Input used up with output room to spare means the stream was cut short. A full
            // buffer may only mean that more output is waiting, so the loop goes on.
            if (r != BZ_OK || (s.avail_in == 0 && s.avail_out > 0)) return std::nullopt;
        }
        // What the decompressor did not take belongs to the next stream: 120 of 500 bytes left
        // puts it at 380.
        at = stream.size() - s.avail_in;
    }
    return out;
}

std::optional<bytes> aes128_cbc(std::span<const std::uint8_t> plain, const std::array<std::uint8_t, 16>& key,
                                const std::array<std::uint8_t, 16>& iv, bool pad) {
    const std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0) != 1)
        throw std::runtime_error("cannot set up AES-128-CBC");
    // Padding adds 1 to 16 bytes, so 16 more are enough: 20 bytes of plaintext become 32.
    bytes out(plain.size() + 16);
    int n = 0, last = 0;
    // OpenSSL takes the length as an int, and the padded total n + last must fit one too.
    if (plain.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() - 16))
        throw std::length_error("aes128cbc: input too large");
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())) != 1)
        return std::nullopt;
    // Writes the padded last block behind the first n bytes. Without padding it writes nothing and
    // fails when a partial block is left over.
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &last) != 1) return std::nullopt;
    out.resize(static_cast<std::size_t>(n + last));
    return out;
}

}  // namespace test_support::in_process
