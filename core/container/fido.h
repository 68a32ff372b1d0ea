// FIDO2 second factor: a security key's hmac-secret output for a stored salt.
//
// How it is meant to be called:
//
// - The front end builds one backend for the whole operation with
//   make_fido_backend (the libfido2 backend with the front end's PIN prompt) and
//   hands it to the core; tests hand a fake or a libfido2 backend wired to a
//   software authenticator instead. Nothing in the core picks a backend by itself.
// - Packing: when the user asks for a FIDO2 key, fido_enroll makes a new
//   credential for FIDO_RP_ID, draws a fresh 32-byte salt and asks for its
//   hmac-secret output (the user touches the key twice). The header stores
//   the relying-party id, credential id and salt of the result; its output
//   becomes the FIDO2 entry of the factor blob and is never stored.
// - Opening: when the header holds a FIDO2 descriptor, fido_hmac_secret with
//   the descriptor's relying-party id (not FIDO_RP_ID), credential id and salt
//   gives the same 32 bytes again. It is asked after the key file is read and
//   before the slow key derivation starts.
// - Only the 32-byte output goes on from here, so every backend follows the
//   same path above this interface.
//
// Every request asks for user verification (the PIN or the key's own
// biometrics), because a key answers hmac-secret differently with and without
// it and an archive has to open on every platform.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/secret.h"

struct fido_dev;  // libfido2's device handle (fido_dev_t)

namespace varlo {

#ifndef VARLO_FIDO_RP_ID
#define VARLO_FIDO_RP_ID "varlo.pl"
#endif
// Relying-party id of every new credential; a host name of the program's maker.
inline constexpr std::string_view FIDO_RP_ID = VARLO_FIDO_RP_ID;

inline constexpr std::size_t FIDO_SALT_LEN = 32;
inline constexpr std::size_t FIDO_OUTPUT_LEN = 32;
inline constexpr std::size_t FIDO_USER_ID_LEN = 16;
// How long one request may wait for the user.
inline constexpr int FIDO_TIMEOUT_MS = 120000;

using FidoSalt = std::array<std::uint8_t, FIDO_SALT_LEN>;

// The few FIDO2 operations the second factor needs. Implementations block
// until the user acts, the key gives up or the timeout passes; the caller's
// cancel flag is not read meanwhile.
class FidoBackend {
public:
    virtual ~FidoBackend() = default;

    // Makes a new credential for `rp_id` with the hmac-secret extension and
    // user verification; returns the credential id as the key gave it.
    virtual Result<std::vector<std::uint8_t>> make_credential(std::uintptr_t window,
                                                              std::string_view rp_id) = 0;

    // The hmac-secret output of the credential for one salt, with user
    // verification. An empty or short result means the key gave none.
    virtual Result<SecretBuffer> hmac_secret(std::uintptr_t window, std::string_view rp_id,
                                             std::span<const std::uint8_t> credential_id,
                                             const FidoSalt& salt) = 0;
};

// A new credential with its first output, as packing needs it.
struct FidoEnrolment {
    std::string rp_id;
    std::vector<std::uint8_t> credential_id;
    FidoSalt salt{};
    SecretBuffer output;  // 32 bytes, never stored
};

// The hmac-secret output of a stored credential for its salt: exactly 32
// bytes, or factor_required "ten klucz FIDO2 nie obsluguje rozszerzenia hmac-secret".
Result<SecretBuffer> fido_hmac_secret(FidoBackend& backend, std::uintptr_t window,
                                      std::string_view rp_id,
                                      std::span<const std::uint8_t> credential_id,
                                      const FidoSalt& salt);

// Enrols a security key: a credential for FIDO_RP_ID, then a fresh random
// salt and its output, which also proves the credential can do hmac-secret
// before anything is written.
Result<FidoEnrolment> fido_enroll(FidoBackend& backend, std::uintptr_t window);

// The client data of one request: {"type":..,"challenge":..,"origin":..}
// with 64 hexadecimal digits of a fresh random challenge and the origin
// "https://" + FIDO_RP_ID. `type` is "webauthn.create" or "webauthn.get".
Result<std::string> client_data_json(std::string_view type);

// A libfido2 result code as a CoreError: the user's cancel and the timeouts
// become cancelled; anything else factor_required "klucz FIDO2: {} (0x{:08X})"
// with libfido2's text and the code as 32 bits.
CoreError fido_error(int code);

// What the PIN prompt is told.
struct FidoPinRequest {
    bool retry = false;  // the previous PIN was wrong
};
// Asks the user for the security key's PIN (UTF-8). An error (usually
// cancelled) ends the request with that error.
using FidoPinPrompt = std::function<Result<SecretBuffer>(const FidoPinRequest&)>;

// Owns an opened libfido2 device: closes and frees it.
struct FidoDeviceCloser {
    void operator()(fido_dev* dev) const;
};
using FidoDevicePtr = std::unique_ptr<fido_dev, FidoDeviceCloser>;
// Opens the device one request talks to.
using FidoDeviceOpener = std::function<Result<FidoDevicePtr>()>;

// The first FIDO2 security key attached to the machine, opened; without one
// the error of FIDO_ERR_NOTFOUND.
Result<FidoDevicePtr> open_first_fido_device();

struct LibfidoOptions {
    // Asked when the key verifies its user by PIN; without one such a key is refused.
    FidoPinPrompt pin_prompt;
    // Where devices come from; empty means open_first_fido_device.
    FidoDeviceOpener open_device;
    int timeout_ms = FIDO_TIMEOUT_MS;
};

// The backend over libfido2 (USB HID security keys). Each request opens the
// device, asks the PIN when the key verifies users by PIN (again after a
// wrong one), and closes the device.
class Libfido2Backend final : public FidoBackend {
public:
    explicit Libfido2Backend(LibfidoOptions options);

    Result<std::vector<std::uint8_t>> make_credential(std::uintptr_t window,
                                                      std::string_view rp_id) override;
    Result<SecretBuffer> hmac_secret(std::uintptr_t window, std::string_view rp_id,
                                     std::span<const std::uint8_t> credential_id,
                                     const FidoSalt& salt) override;

private:
    LibfidoOptions options_;
};

// The backend the programs use: libfido2 with the front end's PIN prompt.
std::unique_ptr<FidoBackend> make_fido_backend(FidoPinPrompt pin_prompt);

}  // namespace varlo
