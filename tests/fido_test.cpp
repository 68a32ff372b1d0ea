/*
 * Tests the FIDO2 layer from the bottom up: the helpers that backends share, the fake backend that
 * other tests rely on, and the libfido2 backend run against a software authenticator. fido_enroll
 * makes a credential and then asks for its first output under a new salt; fido_hmac_secret repeats
 * that request with the stored values and must get the same bytes. The libfido2 tests swap the
 * device opener, PIN prompt and timeout through LibfidoOptions, then read the requests the
 * authenticator recorded. The last test is the exception: it looks for real devices and is skipped
 * when one is attached.
 */
#include "core/container/fido.h"

#include <fido.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "tests/support/fake_fido.h"
#include "tests/support/seams.h"
#include "tests/support/soft_authenticator.h"

namespace varlo {
namespace {

using test::FakeFidoBackend;
using test::SoftAuthenticator;

constexpr std::string_view NO_HMAC_SECRET =
    "ten klucz FIDO2 nie obsluguje rozszerzenia hmac-secret";
constexpr std::string_view NO_CREDENTIALS = "klucz FIDO2: FIDO_ERR_NO_CREDENTIALS (0x0000002E)";

// Gives a fixed salt, so that outputs can be compared between calls and between keys.
FidoSalt salt_of(std::uint8_t fill) {
    FidoSalt s;
    s.fill(fill);
    return s;
}

// Ranges of different length compare unequal, so a truncated output is not taken for a match.
bool same(const SecretBuffer& a, const SecretBuffer& b) {
    return std::ranges::equal(a.span(), b.span());
}

// ---- pieces every backend shares ----

TEST(FidoClientDataTest, FormAndLength) {
    for (std::string_view type : {"webauthn.create", "webauthn.get"}) {
        auto a = client_data_json(type);
        auto b = client_data_json(type);
        ASSERT_TRUE(a && b);
        const std::string prefix = "{\"type\":\"" + std::string(type) + "\",\"challenge\":\"";
        const std::string suffix = "\",\"origin\":\"https://" + std::string(FIDO_RP_ID) + "\"}";
        // The challenge is written as 64 lower-case hex digits, which stand for 32 bytes, so the
        // length is the same on each call and only the digits change.
        ASSERT_EQ(a->size(), prefix.size() + 64 + suffix.size());
        EXPECT_EQ(a->substr(0, prefix.size()), prefix);
        EXPECT_EQ(a->substr(a->size() - suffix.size()), suffix);
        const std::string challenge = a->substr(prefix.size(), 64);
        EXPECT_TRUE(std::ranges::all_of(challenge, [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        })) << challenge;
        EXPECT_NE(*a, *b);  // a fresh challenge each time
    }
    // 122 is all but the relying-party id: 9 characters up to the type, 12 for webauthn.get, 15 up
    // to the challenge, 64 digits, 20 up to the host and 2 to close. webauthn.create is three
    // letters longer, hence 125.
    EXPECT_EQ(client_data_json("webauthn.get")->size(), FIDO_RP_ID.size() + 122);
    EXPECT_EQ(client_data_json("webauthn.create")->size(), FIDO_RP_ID.size() + 125);

    set_random_failure_for_tests(0x80090020u);
    auto failed = client_data_json("webauthn.get");
    // The forced failure is lifted before the assertions, because an ASSERT that returns early
    // would leave it active for later tests.
    set_random_failure_for_tests(std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(failed.error().detail_text(), "Systemowy generator losowy zwrocil blad 0x80090020.");
}

TEST(FidoErrorTest, CancelAndTimeoutsAreCancelledOthersNameTheCode) {
    struct Case {
        int code;
        ErrorKind kind;
        std::string_view text;
    };
    // Timeouts are treated like a cancel and carry no text. Other codes are printed as 32-bit hex,
    // so libfido2's own negative codes wrap around: FIDO_ERR_NOTFOUND is -10 and appears as
    // 0xFFFFFFF6, while the authenticator's 0x31 appears as 0x00000031.
    const Case cases[] = {
        {FIDO_ERR_KEEPALIVE_CANCEL, ErrorKind::cancelled, ""},
        {FIDO_ERR_TIMEOUT, ErrorKind::cancelled, ""},
        {FIDO_ERR_USER_ACTION_TIMEOUT, ErrorKind::cancelled, ""},
        {FIDO_ERR_ACTION_TIMEOUT, ErrorKind::cancelled, ""},
        {FIDO_ERR_NO_CREDENTIALS, ErrorKind::factor_required, NO_CREDENTIALS},
        {FIDO_ERR_PIN_INVALID, ErrorKind::factor_required,
         "klucz FIDO2: FIDO_ERR_PIN_INVALID (0x00000031)"},
        {FIDO_ERR_NOTFOUND, ErrorKind::factor_required,
         "klucz FIDO2: FIDO_ERR_NOTFOUND (0xFFFFFFF6)"},
    };
    for (const Case& c : cases) {
        CoreError e = fido_error(c.code);
        EXPECT_EQ(e.kind(), c.kind) << c.code;
        EXPECT_EQ(e.detail_text(), c.text) << c.code;
    }
}

// ---- the fake backend ----

TEST(FakeFidoTest, KeyedHashOfSecretAndSalt) {
    // Two fakes made with the same name behave as one device: they share the credential id and
    // give the same output. Tests can therefore recreate a key from its name.
    FakeFidoBackend key("A");
    FakeFidoBackend same_key("A");
    FakeFidoBackend other_key("B");
    const auto id = key.credential_id();
    EXPECT_EQ(id, same_key.credential_id());
    EXPECT_NE(id, other_key.credential_id());

    // Against the first call, the second changes only the object and the third only the salt, so a
    // difference can be traced to a single cause.
    auto one = fido_hmac_secret(key, 0, FIDO_RP_ID, id, salt_of(1));
    auto again = fido_hmac_secret(same_key, 0, FIDO_RP_ID, id, salt_of(1));
    auto other_salt = fido_hmac_secret(key, 0, FIDO_RP_ID, id, salt_of(2));
    ASSERT_TRUE(one && again && other_salt);
    EXPECT_EQ(one->size(), FIDO_OUTPUT_LEN);
    EXPECT_TRUE(same(*one, *again));
    EXPECT_FALSE(same(*one, *other_salt));

    // Another key does not know the credential, as a real one would refuse it.
    auto refused = fido_hmac_secret(other_key, 0, FIDO_RP_ID, id, salt_of(1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail_text(), NO_CREDENTIALS);
}

TEST(FakeFidoTest, EnrolmentAsksCredentialThenOutputAndRecordsOrder) {
    FakeFidoBackend key;
    std::vector<FakeFidoBackend::Op> seen;
    // The hook runs for each request and must see the same order as the list kept in calls().
    key.on_call = [&](FakeFidoBackend::Op op) { seen.push_back(op); };

    auto e = fido_enroll(key, 0);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->rp_id, FIDO_RP_ID);
    EXPECT_EQ(e->credential_id, key.credential_id());
    // output_for computes the expected output without counting as a request; the check for exactly
    // two calls below depends on that.
    EXPECT_TRUE(same(e->output, key.output_for(e->salt)));
    // An all-zero salt would mean that the random bytes were never filled in.
    EXPECT_NE(e->salt, FidoSalt{});

    ASSERT_EQ(key.calls().size(), 2u);
    EXPECT_EQ(key.calls()[0].op, FakeFidoBackend::Op::make_credential);
    EXPECT_EQ(key.calls()[0].rp_id, FIDO_RP_ID);
    EXPECT_EQ(key.calls()[1].op, FakeFidoBackend::Op::hmac_secret);
    EXPECT_EQ(key.calls()[1].salt, e->salt);
    EXPECT_EQ(key.calls()[1].credential_id, e->credential_id);
    EXPECT_EQ(seen, (std::vector{FakeFidoBackend::Op::make_credential,
                                 FakeFidoBackend::Op::hmac_secret}));

    // A second enrolment draws a new salt.
    auto e2 = fido_enroll(key, 0);
    ASSERT_TRUE(e2);
    EXPECT_NE(e2->salt, e->salt);
}

TEST(FakeFidoTest, InjectedFailures) {
    using F = FakeFidoBackend::Failure;
    struct Case {
        F failure;
        ErrorKind kind;
        std::string_view text;
    };
    const Case cases[] = {
        {F::no_device, ErrorKind::factor_required, "klucz FIDO2: FIDO_ERR_NOTFOUND (0xFFFFFFF6)"},
        {F::cancelled, ErrorKind::cancelled, ""},
        {F::wrong_credential, ErrorKind::factor_required, NO_CREDENTIALS},
        {F::no_hmac_secret, ErrorKind::factor_required, NO_HMAC_SECRET},
    };
    for (const Case& c : cases) {
        // A new key per row keeps an injected failure from reaching the next one and lets calls()
        // start from zero.
        FakeFidoBackend key;
        key.fail_with(c.failure);
        auto r = fido_hmac_secret(key, 0, FIDO_RP_ID, key.credential_id(), salt_of(7));
        ASSERT_FALSE(r) << static_cast<int>(c.failure);
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().detail_text(), c.text);
        EXPECT_EQ(key.calls().size(), 1u);  // the failed request is recorded too
    }
}

// ---- libfido2 against the software authenticator ----

// A PIN prompt that answers from a list and remembers what it was told.
struct ScriptedPin {
    std::deque<std::string> answers;  // "" = the user cancels
    std::vector<bool> retries;

    // The returned function points back to this object, so a ScriptedPin must outlive the backend
    // that is given its prompt.
    FidoPinPrompt prompt() {
        return [this](const FidoPinRequest& request) -> Result<SecretBuffer> {
            // Recorded before the answer is chosen, so a prompt that the user cancels leaves an
            // entry too.
            retries.push_back(request.retry);
            // Running out of answers also cancels. A backend that asks more often than the script
            // expects therefore comes to an end instead of prompting forever.
            if (answers.empty() || answers.front().empty()) return CoreError::cancelled();
            std::string pin = answers.front();
            answers.pop_front();
            return SecretBuffer::from_slice(std::string_view(pin));
        };
    }
};

// The opener makes the backend talk to the software key instead of a plugged-in device. An empty
// prompt leaves it no way to ask for a PIN, which ends in FIDO_ERR_PIN_REQUIRED when the key needs
// one.
Libfido2Backend backend_for(SoftAuthenticator& key, FidoPinPrompt prompt = {},
                            int timeout_ms = FIDO_TIMEOUT_MS) {
    LibfidoOptions options;
    options.pin_prompt = std::move(prompt);
    options.open_device = key.opener();
    options.timeout_ms = timeout_ms;
    return Libfido2Backend(std::move(options));
}

// Both values must match. With the default of 0, a request that carries a subcommand is not
// counted, so such requests need it named.
std::size_t count_commands(const SoftAuthenticator& key, std::uint8_t command,
                           std::uint8_t subcommand = 0) {
    return static_cast<std::size_t>(std::ranges::count_if(key.requests(), [&](const auto& r) {
        return r.command == command && r.subcommand == subcommand;
    }));
}

TEST(Libfido2BackendTest, EnrolThenUnlockGivesTheSameOutput) {
    // Built-in verification and no PIN let the requests be verified without a prompt.
    SoftAuthenticator key({.pin = std::nullopt, .builtin_uv = true});
    Libfido2Backend backend = backend_for(key);

    auto e = fido_enroll(backend, 0);
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->rp_id, FIDO_RP_ID);
    EXPECT_FALSE(e->credential_id.empty());
    EXPECT_EQ(e->output.size(), FIDO_OUTPUT_LEN);
    EXPECT_EQ(key.credential_count(), 1u);

    // Repeating the request with the stored id and salt is what an unlock does later, so equal
    // output here is what keeps an archive openable.
    auto again = fido_hmac_secret(backend, 0, e->rp_id, e->credential_id, e->salt);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(same(*again, e->output));

    FidoSalt other = e->salt;
    // One flipped bit in the salt must be enough to change the output.
    other[0] ^= 1;
    auto different = fido_hmac_secret(backend, 0, e->rp_id, e->credential_id, other);
    ASSERT_TRUE(different);
    EXPECT_FALSE(same(*different, e->output));

    // Every request was user-verified: outputs with and without verification differ.
    std::size_t requests = 0;
    for (const auto& r : key.requests()) {
        if (r.command != CTAP_CBOR_MAKECRED && r.command != CTAP_CBOR_ASSERT) continue;
        ++requests;
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.user_verified);
    }
    // Enrolment accounts for two requests, the new credential and its first output; the two
    // fido_hmac_secret calls add one assertion each.
    EXPECT_EQ(requests, 4u);
}

TEST(Libfido2BackendTest, RefusesACredentialTheKeyDoesNotHold) {
    SoftAuthenticator key({.pin = std::nullopt, .builtin_uv = true});
    SoftAuthenticator other_key({.pin = std::nullopt, .builtin_uv = true});
    Libfido2Backend backend = backend_for(key);
    Libfido2Backend other_backend = backend_for(other_key);
    auto e = fido_enroll(backend, 0);
    ASSERT_TRUE(e);
    // As long as a real id, so the refusal cannot be put down to a wrong length.
    const std::vector<std::uint8_t> bogus(e->credential_id.size(), 0x5A);

    struct Case {
        const char* what;
        Libfido2Backend* backend;
        std::string rp_id;
        std::vector<std::uint8_t> credential_id;
    };
    // Each row changes one part of a request that would otherwise succeed: the device, the
    // credential id or the relying party. The error is the same for all three.
    const Case cases[] = {
        {"another key", &other_backend, e->rp_id, e->credential_id},
        {"unknown credential", &backend, e->rp_id, bogus},
        {"another relying party", &backend, "example.org", e->credential_id},
    };
    for (const Case& c : cases) {
        auto r = fido_hmac_secret(*c.backend, 0, c.rp_id, c.credential_id, e->salt);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind(), ErrorKind::factor_required) << c.what;
        EXPECT_EQ(r.error().detail_text(), NO_CREDENTIALS) << c.what;
    }
}

TEST(Libfido2BackendTest, PinIsAskedThroughThePrompt) {
    struct Case {
        const char* what;
        std::deque<std::string> answers;
        bool with_prompt;
        ErrorKind kind;  // io = success
        std::string_view text;
        std::vector<bool> retries;  // what the prompt was told, for both requests
    };
    // Enrolment needs the PIN twice, once per request. In the second row the first request asks
    // again after "0000" with the retry flag set, and the next request starts afresh, which gives
    // {false, true, false}.
    const Case cases[] = {
        {"right PIN", {"1234", "1234"}, true, ErrorKind::io, "", {false, false}},
        {"wrong PIN, then right",
         {"0000", "1234", "1234"},
         true,
         ErrorKind::io,
         "",
         {false, true, false}},
        {"user cancels", {""}, true, ErrorKind::cancelled, "", {false}},
        {"no prompt",
         {},
         false,
         ErrorKind::factor_required,
         "klucz FIDO2: FIDO_ERR_PIN_REQUIRED (0x00000036)",
         {}},
    };
    for (const Case& c : cases) {
        SoftAuthenticator key({.pin = "1234"});
        ScriptedPin pin{c.answers, {}};
        Libfido2Backend backend = backend_for(key, c.with_prompt ? pin.prompt() : FidoPinPrompt{});
        auto e = fido_enroll(backend, 0);
        // Checked for failures as well as successes, since a cancelled prompt must have been shown
        // once and the row without a prompt must record nothing.
        EXPECT_EQ(pin.retries, c.retries) << c.what;
        if (c.kind == ErrorKind::io) {
            ASSERT_TRUE(e) << c.what << ": " << e.error().message();
            EXPECT_EQ(e->output.size(), FIDO_OUTPUT_LEN);
            for (const auto& r : key.requests()) {
                if (r.command == CTAP_CBOR_MAKECRED || r.command == CTAP_CBOR_ASSERT) {
                    EXPECT_TRUE(r.user_verified) << c.what;
                }
            }
            // Each PIN that was answered costs one such request, wrong ones included: three in the
            // wrong-PIN row, two in the row that is right at once.
            EXPECT_EQ(count_commands(key, CTAP_CBOR_CLIENT_PIN, 5), c.answers.size()) << c.what;
        } else {
            ASSERT_FALSE(e) << c.what;
            EXPECT_EQ(e.error().kind(), c.kind) << c.what;
            EXPECT_EQ(e.error().detail_text(), c.text) << c.what;
            // A refusal over the PIN must come before the credential is made, so that a failed
            // enrolment leaves nothing behind on the key.
            EXPECT_EQ(count_commands(key, CTAP_CBOR_MAKECRED), 0u) << c.what;
        }
    }
}

TEST(Libfido2BackendTest, VerificationMethodFollowsTheKey) {
    // Built-in verification wins over the PIN: no prompt.
    SoftAuthenticator fingerprint({.pin = "1234", .builtin_uv = true});
    // An answer is ready, so an unwanted prompt would not make the enrolment fail; only the empty
    // retries list proves that none was shown.
    ScriptedPin pin{{"1234"}, {}};
    Libfido2Backend backend = backend_for(fingerprint, pin.prompt());
    ASSERT_TRUE(fido_enroll(backend, 0));
    EXPECT_TRUE(pin.retries.empty());

    // A key that can verify nobody is refused before anything is made.
    SoftAuthenticator bare;
    Libfido2Backend bare_backend = backend_for(bare, pin.prompt());
    auto r = fido_enroll(bare_backend, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail_text(), "klucz FIDO2: FIDO_ERR_PIN_NOT_SET (0x00000035)");
    EXPECT_EQ(count_commands(bare, CTAP_CBOR_MAKECRED), 0u);
    // The same script served both keys, so the list is still empty after the second enrolment as
    // well.
    EXPECT_TRUE(pin.retries.empty());
}

// This has to surface at enrolment. Without an hmac-secret output there is nothing to put into the
// factor blob, and a later unlock could not make up for it.
TEST(Libfido2BackendTest, KeyWithoutHmacSecretIsRefusedAtEnrolment) {
    SoftAuthenticator key({.pin = std::nullopt, .builtin_uv = true, .hmac_secret = false});
    Libfido2Backend backend = backend_for(key);
    auto e = fido_enroll(backend, 0);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), ErrorKind::factor_required);
    EXPECT_EQ(e.error().detail_text(), NO_HMAC_SECRET);
}

TEST(Libfido2BackendTest, AuthenticatorFailuresMapToKinds) {
    struct Case {
        std::uint8_t status;
        bool at_assertion;
        ErrorKind kind;
        std::string_view text;
    };
    const Case cases[] = {
        {FIDO_ERR_KEEPALIVE_CANCEL, false, ErrorKind::cancelled, ""},
        {FIDO_ERR_KEEPALIVE_CANCEL, true, ErrorKind::cancelled, ""},
        {FIDO_ERR_USER_ACTION_TIMEOUT, true, ErrorKind::cancelled, ""},
        {FIDO_ERR_ACTION_TIMEOUT, false, ErrorKind::cancelled, ""},
        {FIDO_ERR_OPERATION_DENIED, true, ErrorKind::factor_required,
         "klucz FIDO2: FIDO_ERR_OPERATION_DENIED (0x00000027)"},
    };
    for (const Case& c : cases) {
        SoftAuthenticator key({.pin = std::nullopt, .builtin_uv = true});
        Libfido2Backend backend = backend_for(key);
        // A Result needs a starting value; both branches replace it before it is checked.
        Result<SecretBuffer> r = CoreError::cancelled();
        if (c.at_assertion) {
            auto e = fido_enroll(backend, 0);
            ASSERT_TRUE(e);
            // Set after the enrolment has gone through, so that the failure meets the assertion
            // and not the making of the credential.
            key.fail_next(c.status);
            r = fido_hmac_secret(backend, 0, e->rp_id, e->credential_id, e->salt);
        } else {
            key.fail_next(c.status);
            auto e = fido_enroll(backend, 0);
            ASSERT_FALSE(e);
            // Enrolment and assertion return different result types, so only the error is carried
            // over to the shared checks below.
            r = std::move(e).error();
        }
        ASSERT_FALSE(r) << int(c.status);
        EXPECT_EQ(r.error().kind(), c.kind) << int(c.status);
        EXPECT_EQ(r.error().detail_text(), c.text) << int(c.status);
    }
}

TEST(Libfido2BackendTest, SilentKeyIsCancelledOnlyAfterTheDeadline) {
    SoftAuthenticator key({.pin = std::nullopt, .builtin_uv = true});
    key.go_silent();
    // With the default timeout, the silent key's receive error comes back long before the deadline
    // and is reported as a device error. FIDO_ERR_RX is -2, hence 0xFFFFFFFE.
    Libfido2Backend patient = backend_for(key);
    auto failed = patient.make_credential(0, FIDO_RP_ID);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().detail_text(), "klucz FIDO2: FIDO_ERR_RX (0xFFFFFFFE)");

    // With a timeout of 0 the deadline has already passed when the request fails, so the same
    // silence now counts as a timeout and becomes cancelled.
    Libfido2Backend expired = backend_for(key, {}, 0);
    auto timed_out = expired.make_credential(0, FIDO_RP_ID);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind(), ErrorKind::cancelled);
}

TEST(Libfido2BackendTest, NoAttachedKeyIsReported) {
    // Only where no security key is plugged in: a real one would wait for a touch.
    fido_dev_info_t* list = fido_dev_info_new(8);
    std::size_t found = 0;
    const int r = fido_dev_info_manifest(list, 8, &found);
    // libfido2 expects the same count here as was given to fido_dev_info_new.
    fido_dev_info_free(&list, 8);
    // A failed listing skips the test too, because it cannot show that no key is attached.
    if (r != FIDO_OK || found != 0) GTEST_SKIP() << "a FIDO device is attached";

    // No opener is given, so the backend searches for real devices itself.
    auto backend = make_fido_backend({});
    auto e = backend->make_credential(0, FIDO_RP_ID);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), ErrorKind::factor_required);
    // The fake's no_device failure uses this same text, which keeps tests built on the fake in
    // line with the real backend.
    EXPECT_EQ(e.error().detail_text(), "klucz FIDO2: FIDO_ERR_NOTFOUND (0xFFFFFFF6)");
}

}  // namespace
}  // namespace varlo
