/*
 * Obtains a second factor from a FIDO2 key through libfido2: it creates a credential when an
 * archive is made and later asks the key for the hmac-secret output belonging to that credential
 * and salt. The free functions check what a backend returns, while Libfido2Backend packs each
 * request into a callback. run_request opens the device, collects the PIN and runs that callback,
 * again after a wrong PIN. The library has to be initialised before anything else calls it, so
 * both the backend's constructor and the device search see to that.
 */
#include "core/container/fido.h"

#include <fido.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/base/util.h"

namespace varlo {

namespace {

constexpr std::string_view NO_HMAC_SECRET =
    "ten klucz FIDO2 nie obsluguje rozszerzenia hmac-secret";
constexpr std::string_view NO_CREDENTIAL_ID = "klucz FIDO2 nie zwrocil identyfikatora";
// A key blocks its PIN after a few wrong tries anyway; this only bounds the loop.
constexpr int MAX_PIN_ATTEMPTS = 8;

// Can be called from several places and threads: call_once runs fido_init a single time and makes
// concurrent callers wait until it is done.
void init_libfido2() {
    static std::once_flag once;
    std::call_once(once, [] { fido_init(0); });
}

// The library's free functions take the address of a pointer and null it, so the deleters hand
// over their own parameter.
struct CredFree {
    void operator()(fido_cred_t* c) const { fido_cred_free(&c); }
};
struct AssertFree {
    void operator()(fido_assert_t* a) const { fido_assert_free(&a); }
};
// n must be the capacity given to fido_dev_info_new, not the number of devices found.
struct InfoListFree {
    std::size_t n;
    void operator()(fido_dev_info_t* l) const { fido_dev_info_free(&l, n); }
};

// Sends one request (`attempt`, given the PIN or null) on a freshly opened
// device, asking the PIN first when the key verifies users by PIN.
using Attempt = std::function<int(fido_dev_t*, const char* pin)>;

// The device is opened once and kept across PIN retries, but the callback may run several times,
// so it must build its libfido2 request afresh on each call.
Status run_request(const LibfidoOptions& options, const Attempt& attempt) {
    VARLO_TRY(FidoDevicePtr dev,
              options.open_device ? options.open_device() : open_first_fido_device());
    fido_dev_set_timeout(dev.get(), options.timeout_ms);

    // Keys with built-in verification (fingerprint) are asked for it; keys that
    // verify by PIN need the PIN; a key that can do neither cannot satisfy
    // the verification every request demands.
    const bool builtin_uv = fido_dev_has_uv(dev.get());
    // Built-in verification wins: a key with both a fingerprint reader and a PIN gets a null PIN
    // and no prompt.
    const bool by_pin = !builtin_uv && fido_dev_has_pin(dev.get());
    if (!builtin_uv && !by_pin) return fido_error(FIDO_ERR_PIN_NOT_SET);

    FidoPinRequest request;
    // Counts from 1, so a wrong PIN on tries 1 to 7 prompts again and the eighth is returned as an
    // error.
    for (int attempts = 1;; ++attempts) {
        SecretBuffer pin;
        if (by_pin) {
            if (!options.pin_prompt) return fido_error(FIDO_ERR_PIN_REQUIRED);
            // A prompt that fails ends the request here, before anything is sent to the key for
            // this try.
            VARLO_TRY(SecretBuffer entered, options.pin_prompt(request));
            pin = SecretBuffer::zeroed(entered.size() + 1);  // zero-terminated for libfido2
            if (!entered.empty()) std::memcpy(pin.data(), entered.data(), entered.size());
        }
        // Started after the prompt, so time spent typing the PIN does not count towards the
        // timeout.
        const auto start = std::chrono::steady_clock::now();
        const int r =
            attempt(dev.get(), by_pin ? reinterpret_cast<const char*>(pin.data()) : nullptr);
        if (r == FIDO_OK) return {};
        if (r == FIDO_ERR_PIN_INVALID && by_pin && attempts < MAX_PIN_ATTEMPTS) {
            request.retry = true;
            continue;
        }
        // libfido2 reports its own read deadline as a failed receive.
        const auto waited = std::chrono::steady_clock::now() - start;
        // Elapsed time tells a deadline from a broken connection: with a timeout of 30000 ms, a
        // failed receive after 2000 ms is reported as a device error, after 30000 ms as cancelled.
        // A negative timeout sets no deadline, so it skips this case.
        if (r == FIDO_ERR_RX && options.timeout_ms >= 0 &&
            waited >= std::chrono::milliseconds(options.timeout_ms)) {
            fido_dev_cancel(dev.get());  // stop the key waiting for a touch
            return CoreError::cancelled();
        }
        return fido_error(r);
    }
}

// libfido2 takes the relying party ID as a C string, which would end at an embedded NUL and
// silently name a different party.
bool has_nul(std::string_view s) {
    return s.find('\0') != std::string_view::npos;
}

}  // namespace

void FidoDeviceCloser::operator()(fido_dev* dev) const {
    fido_dev_close(dev);  // refused harmlessly when it was never opened
    fido_dev_free(&dev);
}

// Not for FIDO_OK, which would also come out as an error. Negative library codes print in two's
// complement, so -2 shows as 0xFFFFFFFE.
CoreError fido_error(int code) {
    switch (code) {
        case FIDO_ERR_KEEPALIVE_CANCEL:
        case FIDO_ERR_TIMEOUT:
        case FIDO_ERR_USER_ACTION_TIMEOUT:
        case FIDO_ERR_ACTION_TIMEOUT:
            return CoreError::cancelled();
        default:
            return CoreError::factor_required(fmt::format(
                "klucz FIDO2: {} (0x{:08X})", fido_strerr(code), static_cast<std::uint32_t>(code)));
    }
}

// The challenge is new on each call, which does no harm to unlocking: the hmac-secret output
// depends on the credential and the salt, not on the client data. `type` is inserted without JSON
// escaping, so pass plain literals only.
Result<std::string> client_data_json(std::string_view type) {
    std::array<std::uint8_t, 32> challenge{};
    VARLO_CHECK(fill_random(challenge));
    return fmt::format(R"({{"type":"{}","challenge":"{}","origin":"https://{}"}})", type,
                       hex_lower(challenge), FIDO_RP_ID);
}

// The length check stops an empty or odd-sized output here, before it could be mixed into the key
// derivation.
Result<SecretBuffer> fido_hmac_secret(FidoBackend& backend, std::uintptr_t window,
                                      std::string_view rp_id,
                                      std::span<const std::uint8_t> credential_id,
                                      const FidoSalt& salt) {
    VARLO_TRY(SecretBuffer output, backend.hmac_secret(window, rp_id, credential_id, salt));
    if (output.size() != FIDO_OUTPUT_LEN)
        return CoreError::factor_required(std::string(NO_HMAC_SECRET));
    return output;
}

// Asking for the output right after creating the credential shows that the key supports
// hmac-secret before an archive depends on it.
Result<FidoEnrolment> fido_enroll(FidoBackend& backend, std::uintptr_t window) {
    FidoEnrolment e;
    e.rp_id = FIDO_RP_ID;
    VARLO_TRY(e.credential_id, backend.make_credential(window, e.rp_id));
    if (e.credential_id.empty()) return CoreError::factor_required(std::string(NO_CREDENTIAL_ID));
    // A fresh salt for each enrolment gives each archive its own output, even from the same key.
    VARLO_CHECK(fill_random(e.salt));
    VARLO_TRY(e.output, fido_hmac_secret(backend, window, e.rp_id, e.credential_id, e.salt));
    return e;
}

Result<FidoDevicePtr> open_first_fido_device() {
    init_libfido2();
    constexpr std::size_t MAX_DEVICES = 64;
    std::unique_ptr<fido_dev_info_t, InfoListFree> list(fido_dev_info_new(MAX_DEVICES),
                                                        InfoListFree{MAX_DEVICES});
    if (!list) internal_error("fido_dev_info_new");
    std::size_t found = 0;
    if (int r = fido_dev_info_manifest(list.get(), MAX_DEVICES, &found); r != FIDO_OK)
        return fido_error(r);
    // Reported when no device is listed. A later open failure replaces it, but a U2F-only key does
    // not: if the first key cannot be opened and the second is U2F-only, the caller sees the first
    // one's error.
    int last = FIDO_ERR_NOTFOUND;
    for (std::size_t i = 0; i < found; ++i) {
        const fido_dev_info_t* info = fido_dev_info_ptr(list.get(), i);
        FidoDevicePtr dev(fido_dev_new());
        if (!dev) internal_error("fido_dev_new");
        if (int r = fido_dev_open(dev.get(), fido_dev_info_path(info)); r != FIDO_OK) {
            last = r;  // e.g. no permission on the device node: worth telling
            continue;
        }
        // U2F-only keys know no hmac-secret.
        if (fido_dev_is_fido2(dev.get())) return dev;
    }
    return fido_error(last);
}

// Needed here as well because a caller's own open_device bypasses open_first_fido_device.
Libfido2Backend::Libfido2Backend(LibfidoOptions options) : options_(std::move(options)) {
    init_libfido2();
}

Result<std::vector<std::uint8_t>> Libfido2Backend::make_credential(std::uintptr_t /*window*/,
                                                                   std::string_view rp_id) {
    if (has_nul(rp_id)) return fido_error(FIDO_ERR_INVALID_ARGUMENT);
    std::array<std::uint8_t, FIDO_USER_ID_LEN> user_id{};
    VARLO_CHECK(fill_random(user_id));
    VARLO_TRY(std::string client_data, client_data_json("webauthn.create"));
    const std::string rp(rp_id);

    std::vector<std::uint8_t> id;
    // The user ID and client data are made once outside and reused on a PIN retry; the chain stops
    // at the first failing call and r keeps its code.
    VARLO_CHECK(run_request(options_, [&](fido_dev_t* dev, const char* pin) {
        std::unique_ptr<fido_cred_t, CredFree> cred(fido_cred_new());
        if (!cred) return FIDO_ERR_INTERNAL;
        fido_cred_t* c = cred.get();
        int r = FIDO_OK;
        if ((r = fido_cred_set_type(c, COSE_ES256)) != FIDO_OK ||
            (r = fido_cred_set_rp(c, rp.c_str(), "Varlo")) != FIDO_OK ||
            (r = fido_cred_set_user(c, user_id.data(), user_id.size(), "archiwum-varlo",
                                    "Archiwum Varlo", nullptr)) != FIDO_OK ||
            (r = fido_cred_set_clientdata(
                 c, reinterpret_cast<const unsigned char*>(client_data.data()),
                 client_data.size())) != FIDO_OK ||
            (r = fido_cred_set_extensions(c, FIDO_EXT_HMAC_SECRET)) != FIDO_OK ||
            (r = fido_cred_set_uv(c, FIDO_OPT_TRUE)) != FIDO_OK ||
            (r = fido_dev_make_cred(dev, c, pin)) != FIDO_OK)
            return r;
        const unsigned char* p = fido_cred_id_ptr(c);
        // Copied out because the credential object owns these bytes and is freed when the callback
        // returns.
        id.assign(p, p + fido_cred_id_len(c));
        return FIDO_OK;
    }));
    return id;
}

Result<SecretBuffer> Libfido2Backend::hmac_secret(std::uintptr_t /*window*/, std::string_view rp_id,
                                                  std::span<const std::uint8_t> credential_id,
                                                  const FidoSalt& salt) {
    if (has_nul(rp_id)) return fido_error(FIDO_ERR_INVALID_ARGUMENT);
    VARLO_TRY(std::string client_data, client_data_json("webauthn.get"));
    const std::string rp(rp_id);

    SecretBuffer output;
    VARLO_CHECK(run_request(options_, [&](fido_dev_t* dev, const char* pin) {
        std::unique_ptr<fido_assert_t, AssertFree> assertion(fido_assert_new());
        if (!assertion) return FIDO_ERR_INTERNAL;
        fido_assert_t* a = assertion.get();
        int r = FIDO_OK;
        // Only the enrolled credential is allowed, so a different key cannot answer. User
        // verification must stay demanded as at enrolment: CTAP 2.1 keys hold separate hmac-secret
        // seeds for verified and unverified requests, and the other one would give a different
        // output.
        if ((r = fido_assert_set_rp(a, rp.c_str())) != FIDO_OK ||
            (r = fido_assert_set_clientdata(
                 a, reinterpret_cast<const unsigned char*>(client_data.data()),
                 client_data.size())) != FIDO_OK ||
            (r = fido_assert_allow_cred(a, credential_id.data(), credential_id.size())) !=
                FIDO_OK ||
            (r = fido_assert_set_extensions(a, FIDO_EXT_HMAC_SECRET)) != FIDO_OK ||
            (r = fido_assert_set_hmac_salt(a, salt.data(), salt.size())) != FIDO_OK ||
            (r = fido_assert_set_uv(a, FIDO_OPT_TRUE)) != FIDO_OK ||
            (r = fido_dev_get_assert(dev, a, pin)) != FIDO_OK)
            return r;
        // A key without hmac-secret answers with no output; the caller refuses it.
        if (fido_assert_count(a) >= 1) {
            const unsigned char* p = fido_assert_hmac_secret_ptr(a, 0);
            if (p) output = SecretBuffer::from_slice({p, fido_assert_hmac_secret_len(a, 0)});
        }
        return FIDO_OK;
    }));
    return output;
}

// An empty prompt is accepted: keys with built-in verification still work, while those needing a
// PIN fail with FIDO_ERR_PIN_REQUIRED.
std::unique_ptr<FidoBackend> make_fido_backend(FidoPinPrompt pin_prompt) {
    LibfidoOptions options;
    options.pin_prompt = std::move(pin_prompt);
    return std::make_unique<Libfido2Backend>(std::move(options));
}

}  // namespace varlo
