/*
 * Computes SHA-2 digests through OpenSSL's EVP interface, in one call or piece by piece.
 * StreamDigest keeps its context and algorithm in Impl, and finish() needs the algorithm again to
 * restart the context. A failed OpenSSL call goes to internal_error, not to a returned status.
 */
#include "core/hashing.h"

#include <openssl/evp.h>

#include "core/error.h"

namespace varlo {

namespace {
template <std::size_t N>
std::array<std::uint8_t, N> one_shot(const EVP_MD* md, std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N)
        internal_error("skrot");
    return out;
}
}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> data) { return one_shot<32>(EVP_sha256(), data); }
Sha512Digest sha512(std::span<const std::uint8_t> data) { return one_shot<64>(EVP_sha512(), data); }

struct StreamDigest::Impl {
    EVP_MD_CTX* ctx = nullptr;
    const EVP_MD* md = nullptr;
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

StreamDigest::StreamDigest(Algo algo) : impl_(std::make_unique<Impl>()) {
    impl_->md = algo == Algo::sha256 ? EVP_sha256() : EVP_sha512();
    impl_->ctx = EVP_MD_CTX_new();
    if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, impl_->md, nullptr) != 1) internal_error("skrot");
}
StreamDigest::~StreamDigest() = default;
// A moved-from digest has no Impl left and may only be destroyed or assigned to.
StreamDigest::StreamDigest(StreamDigest&&) noexcept = default;
StreamDigest& StreamDigest::operator=(StreamDigest&&) noexcept = default;

void StreamDigest::update(std::span<const std::uint8_t> data) {
    // Empty input changes no digest and its pointer may be null, so OpenSSL is not called for it.
    if (!data.empty() && EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1)
        internal_error("skrot");
}

void StreamDigest::finish(std::span<std::uint8_t> out) {
    unsigned int len = 0;
    // `out` may be larger than the digest; only its first size() bytes are written.
    if (out.size() < size() || EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) != 1 ||
        EVP_DigestInit_ex(impl_->ctx, impl_->md, nullptr) != 1)
        internal_error("skrot");
}

std::size_t StreamDigest::size() const { return static_cast<std::size_t>(EVP_MD_get_size(impl_->md)); }

}  // namespace varlo
