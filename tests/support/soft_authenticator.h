// A CTAP2 security key in software, for running the libfido2 backend without
// hardware. It plugs into libfido2 through its transport hooks (whole CTAP
// messages, no HID framing) and answers what the backend asks: getInfo,
// clientPin with PIN protocol 1 (key agreement, retries, PIN token),
// makeCredential and getAssertion with hmac-secret. Credentials live in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/container/fido.h"

namespace varlo::test {

class SoftAuthenticator {
public:
    struct Options {
        std::optional<std::string> pin;  // a PIN is set (clientPin true)
        bool builtin_uv = false;         // verifies users itself, like a fingerprint reader
        bool hmac_secret = true;         // knows the hmac-secret extension
    };
    // One CTAP2 command as the authenticator answered it.
    struct Request {
        std::uint8_t command = 0;     // 0x01 makeCredential, 0x02 getAssertion, 0x04, 0x06
        std::uint8_t subcommand = 0;  // of clientPin, else 0
        std::uint8_t status = 0;      // the CTAP status answered
        bool user_verified = false;   // makeCredential / getAssertion only
    };

    explicit SoftAuthenticator(Options options);
    SoftAuthenticator() : SoftAuthenticator(Options{}) {}
    ~SoftAuthenticator();
    SoftAuthenticator(const SoftAuthenticator&) = delete;
    SoftAuthenticator& operator=(const SoftAuthenticator&) = delete;

    // A libfido2 device opened on this authenticator (INIT and getInfo done).
    Result<FidoDevicePtr> open();
    // open() as a device opener for LibfidoOptions.
    FidoDeviceOpener opener();

    // The next makeCredential or getAssertion answers with this CTAP status
    // after its checks, as when the user cancels or the key times out.
    void fail_next(std::uint8_t status);
    // makeCredential and getAssertion get no answer any more (the read fails).
    void go_silent();

    const std::vector<Request>& requests() const;
    std::size_t credential_count() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace varlo::test
