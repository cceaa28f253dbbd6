#include "testkit/codelz.hpp"

#include <stdexcept>
#include <unordered_map>

namespace testkit {
namespace {

constexpr std::size_t min_length = 3, max_length = 18;
constexpr std::size_t min_distance = 3, max_distance = 0x1002;
constexpr std::size_t candidates = 256;

struct token {
    bool copy = false;
    std::uint8_t low = 0, high = 0;  // a copy's u16; a literal's byte in low
    std::size_t length = 1;          // bytes of code it gives
};

std::uint32_t key(const bytes& b, std::size_t at) { return b[at] | b[at - 1] << 8u | b[at - 2] << 16u; }

// The bytes of the first count tokens in the order the decompressor reads
// them (from the end of the compressed part toward its start).
bytes stream(const std::vector<token>& tokens, std::size_t count) {
    bytes out;
    std::size_t flags = 0;
    for (std::size_t t = 0; t < count; ++t) {
        if (t % 8 == 0) {
            flags = out.size();
            out.push_back(0);
        }
        if (tokens[t].copy) {
            out[flags] = static_cast<std::uint8_t>(out[flags] | 0x80u >> (t % 8));
            out.push_back(tokens[t].high);
        }
        out.push_back(tokens[t].low);
    }
    return out;
}

}  // namespace

bytes compress_code(const bytes& code) {
    const std::size_t n = code.size();
    // Greedy from the end: each token gives the bytes just below those given
    // so far, a copy from at least min_distance above.
    std::vector<token> tokens;
    std::unordered_map<std::uint32_t, std::vector<std::size_t>> seen;  // 3 bytes ending at a position, going down
    for (std::size_t top = n; top > 0;) {
        const std::size_t p = top - 1;
        std::size_t best = 0, best_distance = 0;
        if (p >= 2) {
            const auto found = seen.find(key(code, p));
            if (found != seen.end()) {
                const std::vector<std::size_t>& at = found->second;
                for (std::size_t i = at.size(), tried = 0; i > 0 && tried < candidates; --i, ++tried) {
                    const std::size_t d = at[i - 1] - p;
                    if (d < min_distance) continue;
                    if (d > max_distance) break;
                    std::size_t length = 0;
                    while (length < max_length && length < top && code[p - length] == code[p - length + d]) ++length;
                    if (length > best) {
                        best = length;
                        best_distance = d;
                    }
                }
            }
        }
        token t;
        if (best >= min_length) {
            const std::size_t v = (best - min_length) << 12 | (best_distance - min_distance);
            t = {true, static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), best};
        } else {
            t = {false, code[p], 0, 1};
        }
        tokens.push_back(t);
        for (std::size_t k = 0; k < t.length; ++k)
            if (p - k >= 2) seen[key(code, p - k)].push_back(p - k);
        top -= t.length;
    }

    // Stop after the token where the bytes given most exceed the bytes read:
    // decompressing in place, the writing then never reaches unread bytes.
    std::size_t given = 0, read = 0, best_count = 0;
    std::int64_t best_gain = 0;
    for (std::size_t t = 0; t < tokens.size(); ++t) {
        given += tokens[t].length;
        read += (t % 8 == 0 ? 1 : 0) + (tokens[t].copy ? 2 : 1);
        const auto gain = static_cast<std::int64_t>(given) - static_cast<std::int64_t>(read);
        if (gain >= best_gain) {
            best_gain = gain;
            best_count = t + 1;
        }
    }
    std::size_t kept = n;  // the bytes left as they are
    for (std::size_t t = 0; t < best_count; ++t) kept -= tokens[t].length;
    const bytes s = stream(tokens, best_count);
    const std::size_t padding = (4 - (kept + s.size()) % 4) % 4;
    const std::size_t bottom = padding + 8;
    const std::size_t stored = kept + s.size() + bottom;
    if (best_count == 0 || stored >= n) throw std::invalid_argument("testkit: the code does not shrink");
    const std::size_t top = s.size() + bottom;
    if (top >= (std::size_t{1} << 24)) throw std::invalid_argument("testkit: the code is too large");

    bytes out(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(kept));
    for (std::size_t j = s.size(); j > 0; --j) out.push_back(s[j - 1]);
    out.insert(out.end(), padding, 0xFF);
    const std::uint32_t footer[2] = {static_cast<std::uint32_t>(bottom << 24 | top),
                                     static_cast<std::uint32_t>(n - stored)};
    for (const std::uint32_t v : footer)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
}

}  // namespace testkit
