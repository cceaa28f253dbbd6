/*
 * Computes MD5 and SHA-256 through OpenSSL's EVP interface, with one template serving both. The
 * digest type selects the algorithm and the name used in error messages. A newly built object is
 * ready for update(); after finish() it needs restart() before it takes more data. md5_of and
 * sha256_of run that sequence over a single buffer.
 */
#include "core/digest.hpp"

#include <openssl/evp.h>

#include "engine/error.hpp"

namespace engine::detail {
namespace {

// Each algorithm is fetched once: an implicit fetch at every start costs
// more than a 4 KiB block's hash.
template <class Digest>
const EVP_MD* algorithm();

template <>
const EVP_MD* algorithm<md5_digest>() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    if (md == nullptr) fail("md5: not available");
    return md;
}

template <>
const EVP_MD* algorithm<sha256_digest>() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (md == nullptr) fail("sha-256: not available");
    return md;
}

template <class Digest>
const char* name() {
    // Told apart by size, 16 bytes against 32, so another digest type of 16 bytes would be
    // reported as md5.
    return sizeof(Digest) == sizeof(md5_digest) ? "md5" : "sha-256";
}

EVP_MD_CTX* context(void* ctx) { return static_cast<EVP_MD_CTX*>(ctx); }

}  // namespace

template <class Digest>
running_digest<Digest>::running_digest() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) fail(std::string(name<Digest>()) + ": cannot start digest");
    // The destructor does not run when a constructor throws, so the context is freed here.
    try {
        restart();
    } catch (...) {
        EVP_MD_CTX_free(context(ctx_));
        throw;
    }
}

template <class Digest>
running_digest<Digest>::~running_digest() {
    // The context is null after a move; EVP_MD_CTX_free accepts that.
    EVP_MD_CTX_free(context(ctx_));
}

template <class Digest>
void running_digest<Digest>::restart() {
    if (EVP_DigestInit_ex2(context(ctx_), algorithm<Digest>(), nullptr) != 1)
        fail(std::string(name<Digest>()) + ": cannot start digest");
}

template <class Digest>
void running_digest<Digest>::update(const std::uint8_t* data, std::size_t n) {
    // An empty piece never reaches the library, so data may be null when n is 0.
    if (n != 0 && EVP_DigestUpdate(context(ctx_), data, n) != 1) fail(std::string(name<Digest>()) + ": digest failed");
}

template <class Digest>
Digest running_digest<Digest>::finish() {
    Digest out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(context(ctx_), out.data(), &len) != 1 || len != out.size())
        fail(std::string(name<Digest>()) + ": digest failed");
    return out;
}

template class running_digest<md5_digest>;
template class running_digest<sha256_digest>;

md5_digest md5_of(const std::uint8_t* data, std::size_t n) {
    md5 h;
    h.update(data, n);
    return h.finish();
}

sha256_digest sha256_of(const std::uint8_t* data, std::size_t n) {
    sha256 h;
    h.update(data, n);
    return h.finish();
}

std::string to_hex(std::span<const std::uint8_t> data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * data.size());
    for (const std::uint8_t b : data) {
        // High half first: 0x3f becomes "3", then "f".
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

}  // namespace engine::detail
