/*
 * Answers FIDO requests in memory from a secret string, with no device. Both request methods go
 * through record first, which logs the call, runs the hook and turns the failure set by fail_with
 * into a libfido2 error code. Answers are then derived afresh with HMAC-SHA256, so no made
 * credential needs to be stored.
 */
#include "tests/support/fake_fido.h"

#include <fido.h>

#include <algorithm>

#include "tests/support/hmac.h"

namespace varlo::test {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

FakeFidoBackend::FakeFidoBackend(std::string secret) : secret_(std::move(secret)) {}

std::vector<std::uint8_t> FakeFidoBackend::credential_id() const {
    auto mac = hmac_sha256(bytes_of(secret_), bytes_of("credential"));
    // The id is the first 16 of the MAC's 32 bytes.
    return {mac.begin(), mac.begin() + 16};
}

SecretBuffer FakeFidoBackend::output_for(const FidoSalt& salt) const {
    auto mac = hmac_sha256(bytes_of(secret_), salt);
    SecretBuffer out = SecretBuffer::from_slice(mac);
    std::fill(mac.begin(), mac.end(), 0);
    return out;
}

Result<void> FakeFidoBackend::record(Call call) {
    // Read before the call is moved into the log, as the hook and its argument come after that.
    const Op op = call.op;
    calls_.push_back(std::move(call));
    if (on_call) on_call(op);
    switch (failure_) {
        case Failure::none:
        // The request itself succeeds here; hmac_secret later answers this failure with an empty
        // buffer.
        case Failure::no_hmac_secret:
            return {};
        case Failure::no_device:
            return fido_error(FIDO_ERR_NOTFOUND);
        case Failure::cancelled:
            return fido_error(FIDO_ERR_KEEPALIVE_CANCEL);
        case Failure::wrong_credential:
            return fido_error(FIDO_ERR_NO_CREDENTIALS);
    }
    return {};
}

Result<std::vector<std::uint8_t>> FakeFidoBackend::make_credential(std::uintptr_t,
                                                                   std::string_view rp_id) {
    VARLO_CHECK(record({Op::make_credential, std::string(rp_id), {}, {}}));
    return credential_id();
}

Result<SecretBuffer> FakeFidoBackend::hmac_secret(std::uintptr_t, std::string_view rp_id,
                                                  std::span<const std::uint8_t> credential_id,
                                                  const FidoSalt& salt) {
    VARLO_CHECK(record(
        {Op::hmac_secret, std::string(rp_id), {credential_id.begin(), credential_id.end()}, salt}));
    // An id made from another secret is refused, though the request is already logged.
    if (!std::ranges::equal(credential_id, this->credential_id()))
        return fido_error(FIDO_ERR_NO_CREDENTIALS);
    if (failure_ == Failure::no_hmac_secret) return SecretBuffer();
    return output_for(salt);
}

}  // namespace varlo::test
