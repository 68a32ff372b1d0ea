/*
 * Holds secret bytes in heap memory that is wiped before it is freed, and fills buffers from the
 * system's random generator. Memory is locked where the system allows it, and a length of 0 stands
 * for a buffer that owns nothing. Tests can make the generator fail through a shared atomic value.
 */
#include "core/secret.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/platform/memory.h"
#include "core/platform/random.h"

namespace varlo {

namespace {
// 0 = no injected failure; otherwise the status with the top bit marking "set".
std::atomic<std::uint64_t> g_random_failure{0};
}  // namespace

SecretBuffer SecretBuffer::zeroed(std::size_t len) {
    SecretBuffer b;
    if (len == 0) return b;
    if (len > static_cast<std::size_t>(INT64_MAX)) internal_error("bufor sekretu za duzy");
    b.ptr_ = static_cast<std::uint8_t*>(std::calloc(len, 1));
    if (!b.ptr_) internal_error("brak pamieci");
    b.len_ = len;
    // A refused lock is no error; locked_ records the outcome so that wipe() unlocks just what was
    // locked.
    b.locked_ = platform::lock_memory(b.ptr_, len);
    return b;
}

SecretBuffer SecretBuffer::from_slice(std::span<const std::uint8_t> bytes) {
    SecretBuffer b = zeroed(bytes.size());
    if (!bytes.empty()) std::memcpy(b.ptr_, bytes.data(), bytes.size());
    return b;
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& o) noexcept {
    if (this != &o) {
        release();
        ptr_ = o.ptr_;
        len_ = o.len_;
        locked_ = o.locked_;
        o.ptr_ = nullptr;
        o.len_ = 0;
        o.locked_ = false;
    }
    return *this;
}

void SecretBuffer::wipe() {
    if (len_ == 0) return;
    // Zeroed before unlocking, so the pages cannot reach swap with the secret still in them.
    platform::secure_zero(ptr_, len_);
    if (locked_) {
        platform::unlock_memory(ptr_, len_);
        locked_ = false;
    }
}

void SecretBuffer::release() {
    if (len_ == 0) return;
    wipe();
    std::free(ptr_);
    ptr_ = nullptr;
    len_ = 0;
}

CoreError random_error(std::uint32_t status) {
    return CoreError::invalid_input(
        fmt::format("Systemowy generator losowy zwrocil blad 0x{:08X}.", status));
}

Status fill_random(std::span<std::uint8_t> buf) {
    if (auto f = g_random_failure.load(); f != 0) return random_error(static_cast<std::uint32_t>(f));
    if (std::uint32_t st = platform::system_random(buf.data(), buf.size()); st != 0)
        return random_error(st);
    return {};
}

void set_random_failure_for_tests(std::optional<std::uint32_t> status) {
    // Bit 32 keeps an injected status of 0 apart from no injection: it is stored as 0x100000000,
    // and the cast in fill_random drops the bit.
    g_random_failure.store(status ? (std::uint64_t{1} << 32) | *status : 0);
}

}  // namespace varlo
