// The digests of core/digest.hpp: the published values, whatever the pieces
// the bytes come in, and their text form.
#include <gtest/gtest.h>

#include <string>

#include "core/digest.hpp"
#include "tempfolder.hpp"

namespace {

using engine::bytes;
using engine::detail::to_hex;

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

TEST(digest, published_values) {
    const bytes abc = text("abc");
    EXPECT_EQ(to_hex(engine::detail::md5_of(abc.data(), abc.size())), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(to_hex(engine::detail::sha256_of(nullptr, 0)),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(to_hex(engine::detail::sha256_of(abc.data(), abc.size())),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Pieces of any size, empty ones included, give the digest of the whole;
// restart() forgets what came before.
TEST(digest, pieces_give_the_digest_of_the_whole_and_restart_forgets) {
    const bytes data = test_support::noise(10000, 7);
    const auto whole = engine::detail::sha256_of(data.data(), data.size());
    engine::detail::sha256 h;
    h.update(data.data(), 100);
    h.restart();
    for (std::size_t at = 0, piece = 0; at < data.size(); at += piece, piece = piece * 2 + 1) {
        piece = std::min(piece, data.size() - at);
        h.update(data.data() + at, piece);
    }
    EXPECT_EQ(h.finish(), whole);
    engine::detail::md5 m;
    m.update(data.data(), 5000);
    m.update(data.data() + 5000, 5000);
    EXPECT_EQ(m.finish(), engine::detail::md5_of(data.data(), data.size()));
}

TEST(digest, hex_is_two_lowercase_digits_a_byte) {
    const bytes b = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(to_hex(b), "000fa0ff");
    EXPECT_EQ(to_hex({}), "");
}

}  // namespace
