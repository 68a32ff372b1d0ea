// A stand-in security key for tests: its hmac-secret output is HMAC-SHA256
// of its own secret and the salt. Only tests construct it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/container/fido.h"

namespace varlo::test {

class FakeFidoBackend final : public FidoBackend {
public:
    enum class Op { make_credential, hmac_secret };
    struct Call {
        Op op;
        std::string rp_id;
        std::vector<std::uint8_t> credential_id;  // empty for make_credential
        FidoSalt salt{};                          // zero for make_credential
    };
    // What every later request does instead of answering.
    enum class Failure { none, no_device, cancelled, wrong_credential, no_hmac_secret };

    // Fakes with the same secret behave as the same key: they know the same
    // credential and give the same outputs.
    explicit FakeFidoBackend(std::string secret = "klucz testowy");

    void fail_with(Failure failure) { failure_ = failure; }
    // Every request in order, also the failed ones.
    const std::vector<Call>& calls() const { return calls_; }
    // Called at the start of each request, to interleave with other events.
    std::function<void(Op)> on_call;

    // The credential id this key makes and recognises.
    std::vector<std::uint8_t> credential_id() const;
    // The output for a salt, as hmac_secret gives it.
    SecretBuffer output_for(const FidoSalt& salt) const;

    Result<std::vector<std::uint8_t>> make_credential(std::uintptr_t window,
                                                      std::string_view rp_id) override;
    Result<SecretBuffer> hmac_secret(std::uintptr_t window, std::string_view rp_id,
                                     std::span<const std::uint8_t> credential_id,
                                     const FidoSalt& salt) override;

private:
    Result<void> record(Call call);

    std::string secret_;
    Failure failure_ = Failure::none;
    std::vector<Call> calls_;
};

}  // namespace varlo::test
