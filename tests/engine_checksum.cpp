// The checksum an output's read-back is compared with.
#include <gtest/gtest.h>

#include <algorithm>

#include "output/checksum.hpp"
#include "tempfolder.hpp"

namespace {

using engine::bytes;
using test_support::noise;

TEST(checksum, pieces_of_any_size_give_the_sum_of_the_whole) {
    EXPECT_EQ(engine::detail::checksum_of(nullptr, 0), 0xEF46DB3751D8E999ULL);  // XXH64 of nothing
    const bytes data = noise(1000, 1);
    const std::uint64_t whole = engine::detail::checksum_of(data.data(), data.size());
    for (const std::size_t piece : {1u, 3u, 31u, 32u, 33u, 64u, 999u}) {
        engine::detail::checksum c;
        for (std::size_t at = 0; at < data.size(); at += piece)
            c.update(data.data() + at, std::min(piece, data.size() - at));
        EXPECT_EQ(c.value(), whole) << piece;
    }
}

TEST(checksum, any_changed_byte_or_a_different_length_changes_the_sum) {
    // every length around the stripe and tail boundaries, every byte flipped
    for (std::size_t n = 1; n <= 70; ++n) {
        bytes data = noise(n, static_cast<std::uint32_t>(n));
        const std::uint64_t sum = engine::detail::checksum_of(data.data(), n);
        EXPECT_NE(engine::detail::checksum_of(data.data(), n - 1), sum) << n;
        for (std::size_t i = 0; i < n; ++i) {
            data[i] ^= 0x01;
            EXPECT_NE(engine::detail::checksum_of(data.data(), n), sum) << n << " " << i;
            data[i] ^= 0x01;
        }
    }
    // zeros of different lengths (a card that returns zeros) differ too
    const bytes zeros(100, 0);
    EXPECT_NE(engine::detail::checksum_of(zeros.data(), 64), engine::detail::checksum_of(zeros.data(), 96));
}

}  // namespace
