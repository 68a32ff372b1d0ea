// Digests: one-shot and streaming SHA-256 and SHA-512 (OpenSSL), used by the
// container, the key derivation and the checksums.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace varlo {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha512Digest sha512(std::span<const std::uint8_t> data);

// Streaming digest over OpenSSL's EVP interface. `Size` is 32 (SHA-256) or 64 (SHA-512).
class StreamDigest {
public:
    enum class Algo { sha256, sha512 };
    explicit StreamDigest(Algo algo);
    ~StreamDigest();
    StreamDigest(StreamDigest&&) noexcept;
    StreamDigest& operator=(StreamDigest&&) noexcept;

    void update(std::span<const std::uint8_t> data);
    // Writes the digest (32 or 64 bytes) and resets for another use.
    void finish(std::span<std::uint8_t> out);
    std::size_t size() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace varlo
