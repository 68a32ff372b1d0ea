/*
 * Key unlocking, key-file reading and factor enrolment fail with an unsupported error naming the
 * operation; the other functions ignore their arguments and report nothing.
 */
#include "core/factors.h"

#include "core/crypto.h"
#include "core/pack.h"

namespace varlo {

Result<CipherSet> Header::unlock(const SecretBuffer*, const Credentials&) const {
    return CoreError::unsupported("Header::unlock");
}

Result<SecretBuffer> read_key_file(const std::filesystem::path&) {
    return CoreError::unsupported("read_key_file");
}

// The result is the same default-constructed buffer whether the pointers are null or not.
SecretBuffer factor_blob(const SecretBuffer*, const SecretBuffer*) {
    return {};
}

Result<FactorEnrolment> enroll_factors(const PackOptions&) {
    return CoreError::unsupported("enroll_factors");
}

// A default Status means success, so any parameters pass.
Status check_kdf_memory(const KdfParams&) {
    return {};
}

void set_available_memory_for_tests(std::optional<std::uint64_t>) {}

}  // namespace varlo
